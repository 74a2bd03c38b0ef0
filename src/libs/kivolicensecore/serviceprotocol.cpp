#include "kivolicensecore/serviceprotocol.h"

#include <algorithm>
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

std::string withBlanks(const char* flag) {
  return std::string(" ") + flag + " ";
}

// The texts at which the reader ends the value of `flag`, in the order the
// flags follow it; none for a flag whose value is one word.
std::vector<std::string> valueEnds(const std::string& flag) {
  if (flag == kFlagUser)
    return {withBlanks(kFlagClientVersion)};
  if (flag == kFlagKey)
    return {withBlanks(kFlagValue), withBlanks(kFlagSettingsType)};
  if (flag == kFlagValue)
    return {withBlanks(kFlagSettingsType)};
  return {};
}

// Where the value of `flag` that starts at `start` of `text` ends.
size_t endOfValue(const std::string& text, size_t start, const std::string& flag) {
  const std::vector<std::string> ends = valueEnds(flag);
  if (ends.empty())
    return std::min(text.find(' ', start), text.size());
  size_t end = text.size();
  for (const std::string& candidate : ends)
    end = std::min(end, text.find(candidate, start));
  return end;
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

std::string cutOffText(const std::string& flag, const std::string& text) {
  // Searched with the following flag in place, so that a text ending in
  // " -value" is caught as well.
  for (const std::string& end : valueEnds(flag)) {
    if ((text + end).find(end) != text.size())
      return end;
  }
  return std::string();
}

bool parseRequestLine(const std::string& line, RequestLine& request, std::string& error) {
  std::string text = line;
  trim(text);

  RequestLine parsed;
  std::map<std::string, bool> seen;
  size_t position = 0;
  while (position < text.size()) {
    if (text[position] == ' ') {
      // Extra blanks between two pairs.
      ++position;
      continue;
    }
    const size_t flagEnd = std::min(text.find(' ', position), text.size());
    const std::string flag = text.substr(position, flagEnd - position);
    if (flag[0] != '-') {
      // The stray word is not quoted: it may come from a secret, and the
      // text reaches the log.
      const auto word = std::count(text.begin(), text.begin() + position, ' ') + 1;
      error = "Malformed request: expected a flag at word " + std::to_string(word);
      return false;
    }
    const size_t valueStart = std::min(flagEnd + 1, text.size());
    const size_t valueEnd = endOfValue(text, valueStart, flag);
    const std::string value = text.substr(valueStart, valueEnd - valueStart);
    position = valueEnd;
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
