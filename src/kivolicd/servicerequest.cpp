#include "servicerequest.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kivolicensecore/utils.h"

namespace Kivolicd {

using KivoLicenseCore::kMaxFramedPayload;
using KivoLicenseCore::kMaxUnframedPayload;
using KivoLicenseCore::kProtocolHeader;
using KivoLicenseCore::readBigEndian;

namespace {

constexpr int32_t kDefaultShutdownTimeout = 60;

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool hasControl(const std::string& text) {
  for (char c : text) {
    if (isControl(c))
      return true;
  }
  return false;
}

std::string hexWord(uint32_t word) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(word));
  return text;
}

}  // namespace

ServiceReply successReply(const std::string& serviceVersion, const std::string& message) {
  ServiceReply reply;
  reply.serviceVersion = serviceVersion;
  reply.success = true;
  reply.code = kStatusOk;
  reply.message = message;
  return reply;
}

ServiceReply failureReply(const std::string& serviceVersion, int32_t code,
                          const std::string& message) {
  ServiceReply reply;
  reply.serviceVersion = serviceVersion;
  reply.success = false;
  reply.code = code;
  reply.message = message;
  return reply;
}

bool encodeReply(const ServiceReply& reply, ReplyForm form, std::string& bytes) {
  const std::string payload = KivoLicenseCore::replyJson(reply);
  if (form == ReplyForm::Unframed) {
    if (payload.size() > kMaxUnframedPayload)
      return false;
    bytes = payload;
    return true;
  }
  if (payload.size() > kMaxFramedPayload)
    return false;
  bytes = KivoLicenseCore::frameMessage(payload);
  return true;
}

ReceivedRequest receiveRequest(const std::string& bytes, const std::string& serviceVersion) {
  ReceivedRequest received;
  const bool older = KivoLicenseCore::speaksOlderProtocol(serviceVersion);
  received.replyForm = older ? ReplyForm::Unframed : ReplyForm::Framed;

  // A request line starts with a blank or a letter, never with a byte whose
  // top bit is set, so such a first byte marks a header word.
  const bool topBitSet = !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0;
  if (!topBitSet) {
    received.accepted = true;
    received.text = bytes;
    return received;
  }
  received.hadHeader = true;
  if (older) {
    received.refusal = failureReply(serviceVersion, kStatusUnsupportedProtocol,
                                    "Unsupported protocol header; service version " +
                                        serviceVersion + " expects requests without a header");
    return received;
  }
  if (bytes.size() >= 4 && readBigEndian(bytes.data()) == kProtocolHeader) {
    received.accepted = true;
    received.text = bytes.substr(4);
    return received;
  }
  const std::string word = bytes.size() >= 4 ? hexWord(readBigEndian(bytes.data()))
                                             : "of " + std::to_string(bytes.size()) + " bytes";
  received.refusal =
      failureReply(serviceVersion, kStatusUnsupportedProtocol,
                   "Unsupported protocol header " + word + "; service version " + serviceVersion +
                       " expects the header " + hexWord(kProtocolHeader));
  return received;
}

int32_t shutdownTimeoutSeconds(const std::string& setting) {
  std::string text = setting;
  KivoLicenseCore::trim(text);
  int32_t seconds = 0;
  if (!KivoLicenseCore::parseInt(text, seconds, KivoLicenseCore::IntSyntax::WholeDecimal) ||
      seconds <= 0)
    return kDefaultShutdownTimeout;
  return seconds;
}

bool serverVersionFromReply(const std::string& body, std::string& version) {
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object())
    return false;
  const auto member = reply.find("version");
  if (member == reply.end() || !member->is_string())
    return false;
  const std::string text = member->get<std::string>();
  if (text.empty())
    return false;
  version = text;
  return true;
}

bool isStorableSettingKey(const std::string& key) {
  if (key.empty() || hasControl(key) || key.find('=') != std::string::npos)
    return false;
  return key[0] != '[' && key[0] != ';' && key[0] != '#';
}

bool isStorableSettingValue(const std::string& value) {
  return !hasControl(value);
}

}  // namespace Kivolicd
