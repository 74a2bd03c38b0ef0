// Reply parsing: arbitrary bytes through JsonHandler as the client reads a
// service reply and the login reads the server's answer. Nothing may throw
// or crash, and a text read back must survive a dump and parse unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzzcheck.h"
#include "kivolicensecore/jsonhandler.h"
#include "kivolicensecore/logger.h"

namespace {

namespace Json = KivoLicenseCore::JsonHandler;

using KivoFuzz::check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivoLicenseCore::Logger::instance().disableOutputs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json reply = Json::parse(text);

  std::string version;
  std::string message;
  std::string jwt;
  bool success = false;
  int32_t code = 0;
  Json::getEntry(reply, "service_response.service_version", version);
  Json::getEntry(reply, "service_response.status.success", success);
  Json::getEntry(reply, "service_response.status.code", code);
  Json::getEntry(reply, "jwt", jwt);
  if (Json::getEntry(reply, "service_response.status.message", message)) {
    // The compact dump replaces invalid UTF-8; a valid text comes back equal.
    nlohmann::json copy;
    Json::setEntry(copy, "m", message);
    std::string back;
    check(Json::getEntry(Json::parse(Json::dump(copy, 0)), "m", back), "dumped text parses");
    const std::string pretty = Json::dump(copy, 4);
    if (!pretty.empty()) {
      check(back == message, "a valid text survives dump and parse");
    }
  }
  Json::dump(reply, 0);
  Json::dump(reply, 4);
  return 0;
}
