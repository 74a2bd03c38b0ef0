// The bundled service's request handling on arbitrary bytes: taking a
// request off the wire, parsing its line, and answering it with the real
// service object on a settings file of its own. Every answer must be exactly
// one well-formed reply carrying the service's version, in the form the
// service's version speaks (framed from 3.4.0, unframed before), and a
// request behind a header word the service does not speak must get the
// refusal code. Both expectations come from the version and the first bytes
// alone, not from the service's own reading of the request.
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

// The word in front of a request and of a framed reply, written out here:
// the top bit and protocol version 1.
const std::string kHeaderWord("\x80\x00\x00\x01", 4);
// Status code of a refused header word.
constexpr int kRefusedHeader = 101;

struct Expected {
  bool framed;
  bool refused;
  const char* version;
};

// A request starts with a header word when its first byte has the top bit
// set; an older service speaks none, the current one only kHeaderWord.
Expected expectedAnswer(bool currentService, const std::string& request) {
  const bool headered = !request.empty() && (static_cast<unsigned char>(request[0]) & 0x80) != 0;
  if (!currentService) {
    return {false, headered, "3.3.0"};
  }
  return {true, headered && request.compare(0, 4, kHeaderWord) != 0, "3.4.0"};
}

uint32_t bigEndianAt(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

// A framed reply is the header word, the payload length and a JSON payload;
// an unframed one is the JSON payload alone, at most 4096 bytes.
void checkReply(const std::string& bytes, const Expected& expected) {
  std::string payload = bytes;
  if (expected.framed) {
    check(bytes.size() >= 8, "frame has a header");
    check(bytes.compare(0, 4, kHeaderWord) == 0, "frame header word");
    check(bigEndianAt(bytes, 4) == bytes.size() - 8, "frame length");
    payload = bytes.substr(8);
  } else {
    check(payload.size() <= 4096, "unframed reply within bounds");
  }
  const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  check(!json.is_discarded(), "reply is JSON");
  const nlohmann::json& response = json["service_response"];
  check(response["service_version"] == expected.version, "reply names the service's version");
  check(response["status"]["success"].is_boolean(), "reply has a status");
  check(response["status"]["message"].is_string(), "reply has a message");
  if (expected.refused) {
    check(response["status"]["success"] == false && response["status"]["code"] == kRefusedHeader,
          "a header word the service does not speak is refused");
  }
}

// What the client would send for a parsed request reads back the same,
// blanks in the user, key and value included, whenever the client's check
// lets those through. Only requests with every fixed field and a settings
// type: a key or value at the very end loses its trailing blanks to the
// line's trimming, and the client never sends that.
void checkRoundTrip(const Core::RequestLine& request) {
  const std::string fixed[] = {request.formatVersion, request.operation,
                               request.application,   request.applicationVersion,
                               request.user,          request.clientVersion};
  for (const std::string& field : fixed) {
    if (field.empty()) {
      return;
    }
  }
  const std::string key = request.key.value_or("");
  const std::string value = request.value.value_or("");
  if (!request.settingsType || !Core::cutOffText(Core::kFlagUser, request.user).empty() ||
      !Core::cutOffText(Core::kFlagKey, key).empty() ||
      !Core::cutOffText(Core::kFlagValue, value).empty()) {
    return;
  }
  Core::RequestLine again;
  std::string error;
  check(Core::parseRequestLine(Core::encodeRequestLine(request), again, error),
        "a re-encoded request parses");
  check(again.user == request.user, "the user reads back whole");
  check(again.key.value_or("") == key, "the key reads back whole");
  check(again.value.value_or("") == value, "the value reads back whole");
  check(again.settingsType == request.settingsType, "the settings type reads back");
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
  const bool currentService = (data[0] & 1) != 0;
  Kivolicd::LicenseService& service = currentService ? *current : *older;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const Kivolicd::ReceivedRequest received = Kivolicd::receiveRequest(bytes, service.version());
  Core::RequestLine request;
  std::string error;
  if (received.accepted && Core::parseRequestLine(received.text, request, error)) {
    checkRoundTrip(request);
    // Asking the license server would leave this machine.
    if (request.operation == "serverversion") {
      return 0;
    }
  }
  checkReply(service.answer(bytes), expectedAnswer(currentService, bytes));
  Core::printableForLog(received.text);
  return 0;
}
