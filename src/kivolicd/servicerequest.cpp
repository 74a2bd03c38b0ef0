/*
 * Judges and decodes the bytes of one request and encodes the reply to it. The serving code asks
 * isCompleteRequest whether enough has arrived; receiveRequest then takes off or refuses the
 * header word and fixes the reply form, which encodeReply needs to write the answer. Both readers
 * of the bytes use the same test of the first byte, so they agree on what is a header word. The
 * other functions check single values: a timeout setting, the license server's answer, and keys
 * and values bound for the settings file. Nothing is kept between calls.
 */
#include "servicerequest.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/utils.h"

namespace Kivolicd {

using KivoLicenseCore::ControlCharacters;
using KivoLicenseCore::holdsControlCharacter;
using KivoLicenseCore::kMaxFramedPayload;
using KivoLicenseCore::kMaxUnframedPayload;
using KivoLicenseCore::kProtocolHeader;
using KivoLicenseCore::readBigEndian;

namespace {

constexpr int32_t kDefaultShutdownTimeout = 60;

std::string hexWord(uint32_t word) {
  // "0x", eight digits and the closing zero take 11 bytes, so no 32-bit word is cut short.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(word));
  return text;
}

// A request line starts with a blank or a letter, never with a byte whose
// top bit is set, so such a first byte marks a header word.
bool startsWithHeaderWord(const std::string& bytes) {
  return !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0;
}

// True when `word` is a known flag or the start of one ("-", "-ke").
bool mayBeFlagName(const std::string& word) {
  static const char* const kFlags[] = {
      KivoLicenseCore::kFlagFormatVersion, KivoLicenseCore::kFlagOperation,
      KivoLicenseCore::kFlagApplication,   KivoLicenseCore::kFlagApplicationVersion,
      KivoLicenseCore::kFlagUser,          KivoLicenseCore::kFlagClientVersion,
      KivoLicenseCore::kFlagKey,           KivoLicenseCore::kFlagValue,
      KivoLicenseCore::kFlagSettingsType,
  };
  // Compares only the flag's first word.size() characters: "-ke" equals the start of "-key", while
  // the longer "-keys" does not match it. An empty word matches at once.
  for (const char* flag : kFlags) {
    if (std::string(flag).compare(0, word.size(), word) == 0)
      return true;
  }
  return false;
}

bool hasEveryFlagOfItsOperation(const KivoLicenseCore::RequestLine& request) {
  const std::string* fixed[] = {&request.formatVersion, &request.operation,
                                &request.application,   &request.applicationVersion,
                                &request.user,          &request.clientVersion};
  // An empty string covers both a flag that is absent and one whose value has not arrived.
  for (const std::string* value : fixed) {
    if (value->empty())
      return false;
  }
  const bool settings = request.operation == "get_settings" || request.operation == "set_settings";
  if (settings && (!request.key || request.key->empty()))
    return false;
  // A missing -value is not held against set_settings: such a line counts as whole without it.
  return request.operation != "set_settings" || request.settingsType.has_value();
}

bool isCompleteRequestLine(const std::string& line) {
  KivoLicenseCore::RequestLine request;
  std::string error;
  // A line that does not parse is reported as unfinished, not refused; the server answers it as it
  // stands once the client pauses.
  if (!KivoLicenseCore::parseRequestLine(line, request, error) ||
      !hasEveryFlagOfItsOperation(request))
    return false;
  // Without the trim, blanks after a whole line would leave an empty last word, which
  // mayBeFlagName takes for the start of a flag, and the line would not count as whole.
  std::string text = line;
  KivoLicenseCore::trim(text);
  const size_t blank = text.rfind(' ');
  const std::string lastWord = blank == std::string::npos ? text : text.substr(blank + 1);
  // Catches a flag begun behind the required ones, such as a trailing " -ke", which the check of
  // required flags does not look at.
  return !mayBeFlagName(lastWord);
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

// Writes `bytes` only after the size check has passed. A payload of exactly the limit still fits.
bool encodeReply(const ServiceReply& reply, ReplyForm form, std::string& bytes) {
  const std::string payload = KivoLicenseCore::replyJson(reply);
  if (form == ReplyForm::Unframed) {
    if (payload.size() > kMaxUnframedPayload)
      return false;
    bytes = payload;
    return true;
  }
  // The limit counts the JSON alone; the header and length words come on top of it.
  if (payload.size() > kMaxFramedPayload)
    return false;
  bytes = KivoLicenseCore::frameMessage(payload);
  return true;
}

ReceivedRequest receiveRequest(const std::string& bytes, const std::string& serviceVersion) {
  ReceivedRequest received;
  // The reply form depends on the service version alone: a 3.4.0 service answers even a request
  // without a header with a framed reply.
  const bool older = KivoLicenseCore::speaksOlderProtocol(serviceVersion);
  received.replyForm = older ? ReplyForm::Unframed : ReplyForm::Framed;

  // Empty input also comes through here and is accepted with an empty text.
  if (!startsWithHeaderWord(bytes)) {
    received.accepted = true;
    received.text = bytes;
    return received;
  }
  received.hadHeader = true;
  // Must come before the comparison with kProtocolHeader, since an older service refuses that word
  // too.
  if (older) {
    received.refusal = failureReply(serviceVersion, kStatusUnsupportedProtocol,
                                    "Unsupported protocol header; service version " +
                                        serviceVersion + " expects requests without a header");
    return received;
  }
  // The size test comes first because the word is read from four bytes. When nothing follows the
  // header, substr(4) gives an empty text.
  if (bytes.size() >= 4 && readBigEndian(bytes.data()) == kProtocolHeader) {
    received.accepted = true;
    received.text = bytes.substr(4);
    return received;
  }
  // Fewer than four bytes make no word to print, so a lone 0xc3 is reported as "of 1 bytes".
  const std::string word = bytes.size() >= 4 ? hexWord(readBigEndian(bytes.data()))
                                             : "of " + std::to_string(bytes.size()) + " bytes";
  received.refusal =
      failureReply(serviceVersion, kStatusUnsupportedProtocol,
                   "Unsupported protocol header " + word + "; service version " + serviceVersion +
                       " expects the header " + hexWord(kProtocolHeader));
  return received;
}

bool isCompleteRequest(const std::string& bytes) {
  if (bytes.empty())
    return false;
  if (!startsWithHeaderWord(bytes))
    return isCompleteRequestLine(bytes);
  if (bytes.size() < 4)
    return false;
  // The service version is not known here, so a line behind kProtocolHeader must be whole even
  // where receiveRequest will refuse it for its header.
  return readBigEndian(bytes.data()) != kProtocolHeader || isCompleteRequestLine(bytes.substr(4));
}

int32_t shutdownTimeoutSeconds(const std::string& setting) {
  std::string text = setting;
  KivoLicenseCore::trim(text);
  int32_t seconds = 0;
  // Trailing letters as in "5s", an empty text and a number beyond 32 bits such as 99999999999
  // fail to parse and end at the default, as 0 and -3 do.
  if (!KivoLicenseCore::parseInt(text, seconds, KivoLicenseCore::IntSyntax::WholeDecimal) ||
      seconds <= 0)
    return kDefaultShutdownTimeout;
  return seconds;
}

bool serverVersionFromReply(const std::string& body, std::string& version) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so fails the next check.
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (!reply.is_object())
    return false;
  const auto member = reply.find("version");
  // The type is checked first because get<std::string>() throws on a member of another type, such
  // as a number.
  if (member == reply.end() || !member->is_string())
    return false;
  const std::string text = member->get<std::string>();
  if (text.empty())
    return false;
  version = text;
  return true;
}

bool isStorableSettingKey(const std::string& key) {
  if (key.empty() || holdsControlCharacter(key, ControlCharacters::kAscii) ||
      key.find('=') != std::string::npos)
    return false;
  // Reading key[0] relies on the check for an empty key above. These characters matter only in
  // first place, so "x]" is accepted.
  return key[0] != '[' && key[0] != ';' && key[0] != '#';
}

bool isStorableSettingValue(const std::string& value) {
  // A line break would let the rest of the value stand as a line of its own in the file. "=", ";"
  // and "#" are allowed here, unlike in a key, so addresses with such characters can be stored.
  return !holdsControlCharacter(value, ControlCharacters::kAscii);
}

}  // namespace Kivolicd
