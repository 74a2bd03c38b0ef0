// The bundled service's request handling on arbitrary bytes: taking a
// request off the wire, parsing its line, and answering it with the real
// service object on a settings file of its own. Every answer must be exactly
// one well-formed reply in the form of the request.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzzcheck.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/serviceprotocol.h"
#include "licenseservice.h"
#include "servicerequest.h"

namespace {

namespace Core = KivoLicenseCore;

using KivoFuzz::check;

// A framed reply is the header word, the payload length and a JSON payload.
void checkReply(const std::string& bytes, Kivolicd::ReplyForm form) {
  std::string payload = bytes;
  if (form == Kivolicd::ReplyForm::Framed) {
    check(bytes.size() >= 8, "frame has a header");
    check(Core::readBigEndian(bytes.data()) == Core::kProtocolHeader, "frame header word");
    check(Core::readBigEndian(bytes.data() + 4) == bytes.size() - 8, "frame length");
    payload = bytes.substr(8);
  } else {
    check(payload.size() <= Core::kMaxUnframedPayload, "unframed reply within bounds");
  }
  const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  check(!json.is_discarded(), "reply is JSON");
  check(json["service_response"]["status"]["success"].is_boolean(), "reply has a status");
  check(json["service_response"]["status"]["message"].is_string(), "reply has a message");
}

std::unique_ptr<Kivolicd::LicenseService> current;
std::unique_ptr<Kivolicd::LicenseService> older;

std::unique_ptr<Kivolicd::LicenseService> makeService(const std::string& directory,
                                                      const std::string& emulatedVersion) {
  Kivolicd::ServiceOptions options;
  options.emulatedVersion = emulatedVersion;
  auto service = std::make_unique<Kivolicd::LicenseService>(options, directory);
  std::string error;
  check(service->loadSettings(error), "settings load");
  return service;
}

// libFuzzer ends without running exit handlers, so each run removes the
// directories of earlier runs whose process is gone.
std::string freshDirectory() {
  const std::filesystem::path base = std::filesystem::temp_directory_path() /
                                     ("kivo-servicerequest-fuzz-" + std::to_string(::getuid()));
  std::error_code ignored;
  std::filesystem::create_directories(base, ignored);
  for (const auto& entry : std::filesystem::directory_iterator(base, ignored)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
  const std::filesystem::path own = base / std::to_string(::getpid());
  std::filesystem::remove_all(own, ignored);
  return own.string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Core::Logger::instance().disableOutputs();
  const std::string directory = freshDirectory();
  current = makeService(directory + "/current/", "");
  older = makeService(directory + "/older/", "3.3.0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the service's version, the rest is the request.
  Kivolicd::LicenseService& service = (data[0] & 1) != 0 ? *current : *older;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const Kivolicd::ReceivedRequest received = Kivolicd::receiveRequest(bytes, service.version());
  Core::RequestLine request;
  std::string error;
  if (received.accepted && Core::parseRequestLine(received.text, request, error)) {
    // Asking the license server would leave this machine.
    if (request.operation == "serverversion") {
      return 0;
    }
  }
  checkReply(service.answer(bytes), received.replyForm);
  Core::printableForLog(received.text);
  return 0;
}
