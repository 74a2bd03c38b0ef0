// The bundled service's request handling on arbitrary bytes: taking a
// request off the wire, parsing its line, and encoding the reply that
// answers it. The encoded reply must be well formed whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "kivolicensecore/printabletext.h"
#include "servicerequest.h"

namespace {

namespace Service = KivoLicenseService;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

uint32_t bigEndianWord(const std::string& bytes, size_t offset) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) {
    word = (word << 8) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return word;
}

// A framed reply is the header word, the payload length and a JSON payload.
void checkReply(const Service::ServiceReply& reply, Service::ReplyForm form) {
  std::string bytes;
  if (!Service::encodeReply(reply, form, bytes)) {
    return;
  }
  std::string payload = bytes;
  if (form == Service::ReplyForm::Framed) {
    check(bytes.size() >= 8, "frame has a header");
    check(bigEndianWord(bytes, 0) == Service::kProtocolHeader, "frame header word");
    check(bigEndianWord(bytes, 4) == bytes.size() - 8, "frame length");
    payload = bytes.substr(8);
  }
  const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  check(!json.is_discarded(), "reply is JSON");
  check(json["service_response"]["status"]["success"].is_boolean(), "reply has a status");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the service's version, the rest is the request.
  const std::string version = (data[0] & 1) != 0 ? "3.4.0" : "3.3.0";
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const Service::ReceivedRequest received = Service::receiveRequest(bytes, version);
  if (!received.accepted) {
    checkReply(received.refusal, received.replyForm);
    return 0;
  }
  Service::ServiceRequest request;
  std::string error;
  if (!Service::parseRequestLine(received.text, request, error)) {
    checkReply(Service::failureReply(version, Service::kStatusMalformedRequest, error),
               received.replyForm);
    return 0;
  }
  // Echo what the request carried, as the service's answers do.
  checkReply(Service::successReply(version, request.operation + " " + request.user + " " +
                                                request.key.value_or("") + "=" +
                                                request.value.value_or("")),
             received.replyForm);
  Service::isStorableSettingKey(request.key.value_or(""));
  Service::isStorableSettingValue(request.value.value_or(""));
  KivoLicenseCore::printableForLog(received.text);
  return 0;
}
