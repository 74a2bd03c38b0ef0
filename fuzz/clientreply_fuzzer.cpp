// The client's reading of a service reply: arbitrary bytes as the reply
// text, parsed and their status normalised as a request would. Nothing may
// crash, the stored code must be one the client knows, and success must mean
// a complete reply reporting success with no error code.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzzcheck.h"
#include "kivolicenseclient/licenseclient_p.h"
#include "kivolicensecore/logger.h"

namespace {

using KivoFuzz::check;

std::unique_ptr<KivoLicenseClient::LicenseClientPrivate> client;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The client object reads its environment once and touches no file.
  ::setenv("HOME", "/nonexistent-kivo-fuzz-home", 1);
  client = std::make_unique<KivoLicenseClient::LicenseClientPrivate>();
  KivoLicenseCore::Logger::instance().disableOutputs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const KivoLicenseClient::ServiceResponse response = client->parseServiceResponse(text);
  const bool succeeded = client->applyStatus(response);
  const int32_t code = client->statusRecord->statusCode;
  check(KivoLicenseClient::LicenseClientPrivate::isKnownStatusCode(code), "a known code");
  check(client->statusRecord->statusMessage == response.statusMessage, "the message kept");
  check(succeeded == (response.success && code == 0), "success means no error code");
  if (response.complete) {
    check(nlohmann::json::accept(text), "a complete reply is JSON");
  }
  return 0;
}
