#include "kivolicensecore/serviceprotocol.h"

#include <map>

#include <nlohmann/json.hpp>

#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/utils.h"
#include "kivolicensecore/versionrequirement.h"

namespace KivoLicenseCore {

namespace {

using Member = std::string RequestLine::*;
using OptionalMember = std::optional<std::string> RequestLine::*;

// The six flags every request carries, in their order on the line.
const std::pair<const char*, Member> kFixedFlags[] = {
    {kFlagFormatVersion, &RequestLine::formatVersion},
    {kFlagOperation, &RequestLine::operation},
    {kFlagApplication, &RequestLine::application},
    {kFlagApplicationVersion, &RequestLine::applicationVersion},
    {kFlagUser, &RequestLine::user},
    {kFlagClientVersion, &RequestLine::clientVersion},
};
const std::pair<const char*, OptionalMember> kOptionalFlags[] = {
    {kFlagKey, &RequestLine::key},
    {kFlagValue, &RequestLine::value},
};

void appendPair(std::string& line, const char* flag, const std::string& value) {
  line += ' ';
  line += flag;
  line += ' ';
  line += value;
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t blank = text.find(' ', start);
    if (blank == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

// Stores `value` under the known `flag`; false when it is not known.
bool storeFlag(const std::string& flag, const std::string& value, RequestLine& request,
               std::string& error) {
  for (const auto& fixed : kFixedFlags) {
    if (flag == fixed.first) {
      request.*fixed.second = value;
      return true;
    }
  }
  for (const auto& optional : kOptionalFlags) {
    if (flag == optional.first) {
      request.*optional.second = value;
      return true;
    }
  }
  int32_t number = 0;
  if (!parseInt(value, number, IntSyntax::WholeDecimal)) {
    error = "Malformed request: settings type '" + printableForLog(value) + "' is not a number";
    return false;
  }
  request.settingsType = number;
  return true;
}

bool isKnownFlag(const std::string& flag) {
  for (const auto& fixed : kFixedFlags) {
    if (flag == fixed.first)
      return true;
  }
  return flag == kFlagKey || flag == kFlagValue || flag == kFlagSettingsType;
}

// Sets the member at the dotted `path`, creating the objects on the way.
template <typename T>
void setAtPath(nlohmann::json& root, const std::string& path, const T& value) {
  nlohmann::json* node = &root;
  size_t start = 0;
  for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', start)) {
    node = &(*node)[path.substr(start, dot - start)];
    start = dot + 1;
  }
  (*node)[path.substr(start)] = value;
}

}  // namespace

bool speaksOlderProtocol(const std::string& serviceVersion) {
  return matchesVersionRequirement(serviceVersion, kOlderProtocolRequirement);
}

uint32_t protocolHeaderFor(int32_t protocolVersion) {
  if (protocolVersion == 0)
    return 0;
  return static_cast<uint32_t>(protocolVersion) | kProtocolHeaderBit;
}

void appendBigEndian(std::string& bytes, uint32_t word) {
  bytes.push_back(static_cast<char>((word >> 24) & 0xff));
  bytes.push_back(static_cast<char>((word >> 16) & 0xff));
  bytes.push_back(static_cast<char>((word >> 8) & 0xff));
  bytes.push_back(static_cast<char>(word & 0xff));
}

uint32_t readBigEndian(const void* bytes) {
  const auto* b = static_cast<const unsigned char*>(bytes);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

std::string frameMessage(const std::string& payload) {
  std::string framed;
  framed.reserve(8 + payload.size());
  appendBigEndian(framed, kProtocolHeader);
  appendBigEndian(framed, static_cast<uint32_t>(payload.size()));
  framed += payload;
  return framed;
}

std::string encodeRequestLine(const RequestLine& request) {
  std::string line;
  for (const auto& fixed : kFixedFlags)
    appendPair(line, fixed.first, request.*fixed.second);
  for (const auto& optional : kOptionalFlags) {
    const std::optional<std::string>& value = request.*optional.second;
    if (value && !value->empty())
      appendPair(line, optional.first, *value);
  }
  if (request.settingsType)
    appendPair(line, kFlagSettingsType, std::to_string(*request.settingsType));
  return line;
}

bool parseRequestLine(const std::string& line, RequestLine& request, std::string& error) {
  std::string text = line;
  trim(text);
  const std::vector<std::string> pieces = splitAtBlanks(text);

  RequestLine parsed;
  std::map<std::string, bool> seen;
  size_t i = 0;
  while (i < pieces.size()) {
    const std::string& flag = pieces[i];
    if (flag.empty()) {
      // Extra blanks between two pairs.
      ++i;
      continue;
    }
    if (flag[0] != '-') {
      // The stray word is not quoted: it may be the tail of a secret value
      // that held a blank, and the text reaches the log.
      error = "Malformed request: expected a flag at word " + std::to_string(i + 1);
      return false;
    }
    const std::string value = i + 1 < pieces.size() ? pieces[i + 1] : std::string();
    i += 2;
    if (!isKnownFlag(flag)) {
      parsed.ignoredFlags.push_back(flag);
      continue;
    }
    if (seen[flag]) {
      error = "Malformed request: flag " + flag + " given twice";
      return false;
    }
    seen[flag] = true;
    if (!storeFlag(flag, value, parsed, error))
      return false;
  }
  if (parsed.operation.empty()) {
    error = "Malformed request: no operation (-o) given";
    return false;
  }
  if (parsed.user.empty()) {
    error = "Malformed request: no user (-u) given";
    return false;
  }
  request = std::move(parsed);
  return true;
}

std::string replyJson(const ServiceReply& reply) {
  nlohmann::json root = nlohmann::json::object();
  setAtPath(root, kReplyServiceVersionPath, reply.serviceVersion);
  setAtPath(root, kReplySuccessPath, reply.success);
  setAtPath(root, kReplyCodePath, reply.code);
  setAtPath(root, kReplyMessagePath, reply.message);
  // The texts come from the network; replacing bad UTF-8 keeps dump() from
  // throwing and the reply valid.
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace KivoLicenseCore
