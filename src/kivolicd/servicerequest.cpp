#include "servicerequest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "kivolicensecore/utils.h"
#include "kivolicensecore/versionrequirement.h"

namespace KivoLicenseService {

namespace {

constexpr int32_t kDefaultShutdownTimeout = 60;
constexpr size_t kMaxLogText = 200;

void appendBigEndian(std::string& bytes, uint32_t word) {
  bytes.push_back(static_cast<char>((word >> 24) & 0xff));
  bytes.push_back(static_cast<char>((word >> 16) & 0xff));
  bytes.push_back(static_cast<char>((word >> 8) & 0xff));
  bytes.push_back(static_cast<char>(word & 0xff));
}

uint32_t readBigEndian(const std::string& bytes) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i)
    word = (word << 8) | static_cast<unsigned char>(bytes[i]);
  return word;
}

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

// Where each value of the request line goes.
enum class Flag {
  FormatVersion,
  Operation,
  Application,
  ApplicationVersion,
  User,
  ClientVersion,
  Key,
  Value,
  SettingsType
};

const std::map<std::string, Flag>& knownFlags() {
  static const std::map<std::string, Flag> flags = {
      {"-pv", Flag::FormatVersion},
      {"-o", Flag::Operation},
      {"-a", Flag::Application},
      {"-v", Flag::ApplicationVersion},
      {"-u", Flag::User},
      {"-c", Flag::ClientVersion},
      {"-key", Flag::Key},
      {"-value", Flag::Value},
      {"-settings-type", Flag::SettingsType},
  };
  return flags;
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

}  // namespace

bool speaksOlderProtocol(const std::string& serviceVersion) {
  return KivoLicenseCore::matchesVersionRequirement(serviceVersion, "<3.4.0");
}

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

std::string replyJson(const ServiceReply& reply) {
  nlohmann::json status = nlohmann::json::object();
  status["success"] = reply.success;
  status["code"] = reply.code;
  status["message"] = reply.message;
  nlohmann::json response = nlohmann::json::object();
  response["service_version"] = reply.serviceVersion;
  response["status"] = std::move(status);
  nlohmann::json root = nlohmann::json::object();
  root["service_response"] = std::move(response);
  // The texts come from the network; replacing bad UTF-8 keeps dump() from
  // throwing and the reply valid.
  return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool encodeReply(const ServiceReply& reply, ReplyForm form, std::string& bytes) {
  const std::string payload = replyJson(reply);
  if (form == ReplyForm::Unframed) {
    if (payload.size() > kMaxUnframedPayload)
      return false;
    bytes = payload;
    return true;
  }
  if (payload.size() > kMaxFramedPayload)
    return false;
  std::string framed;
  framed.reserve(8 + payload.size());
  appendBigEndian(framed, kProtocolHeader);
  appendBigEndian(framed, static_cast<uint32_t>(payload.size()));
  framed += payload;
  bytes.swap(framed);
  return true;
}

ReceivedRequest receiveRequest(const std::string& bytes, const std::string& serviceVersion) {
  ReceivedRequest received;
  const bool older = speaksOlderProtocol(serviceVersion);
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
  if (bytes.size() >= 4 && readBigEndian(bytes) == kProtocolHeader) {
    received.accepted = true;
    received.text = bytes.substr(4);
    return received;
  }
  char word[16];
  if (bytes.size() >= 4) {
    std::snprintf(word, sizeof(word), "0x%08x", static_cast<unsigned>(readBigEndian(bytes)));
  } else {
    std::snprintf(word, sizeof(word), "of %zu bytes", bytes.size());
  }
  received.refusal =
      failureReply(serviceVersion, kStatusUnsupportedProtocol,
                   std::string("Unsupported protocol header ") + word + "; service version " +
                       serviceVersion + " expects the header 0x80000001");
  return received;
}

bool parseRequestLine(const std::string& line, ServiceRequest& request, std::string& error) {
  std::string text = line;
  KivoLicenseCore::trim(text);
  const std::vector<std::string> pieces = splitAtBlanks(text);

  ServiceRequest parsed;
  std::map<Flag, bool> seen;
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
    const auto known = knownFlags().find(flag);
    if (known == knownFlags().end()) {
      parsed.ignoredFlags.push_back(flag);
      continue;
    }
    if (seen[known->second]) {
      error = "Malformed request: flag " + flag + " given twice";
      return false;
    }
    seen[known->second] = true;
    switch (known->second) {
      case Flag::FormatVersion:
        parsed.formatVersion = value;
        break;
      case Flag::Operation:
        parsed.operation = value;
        break;
      case Flag::Application:
        parsed.application = value;
        break;
      case Flag::ApplicationVersion:
        parsed.applicationVersion = value;
        break;
      case Flag::User:
        parsed.user = value;
        break;
      case Flag::ClientVersion:
        parsed.clientVersion = value;
        break;
      case Flag::Key:
        parsed.key = value;
        break;
      case Flag::Value:
        parsed.value = value;
        break;
      case Flag::SettingsType: {
        int32_t number = 0;
        if (!parseDecimal(value, number)) {
          error =
              "Malformed request: settings type '" + printableForLog(value) + "' is not a number";
          return false;
        }
        parsed.settingsType = number;
        break;
      }
    }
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

bool parseDecimal(const std::string& text, int32_t& number) {
  if (text.empty())
    return false;
  size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size())
    return false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || value < INT32_MIN || value > INT32_MAX)
    return false;
  number = static_cast<int32_t>(value);
  return true;
}

int32_t shutdownTimeoutSeconds(const std::string& setting) {
  std::string text = setting;
  KivoLicenseCore::trim(text);
  int32_t seconds = 0;
  if (!parseDecimal(text, seconds) || seconds <= 0)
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

bool isSensitiveKey(const std::string& key) {
  const std::string lower = KivoLicenseCore::toLower(key);
  return lower.find("password") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("jwt") != std::string::npos;
}

bool isStorableSettingKey(const std::string& key) {
  if (key.empty() || hasControl(key) || key.find('=') != std::string::npos)
    return false;
  return key[0] != '[' && key[0] != ';' && key[0] != '#';
}

bool isStorableSettingValue(const std::string& value) {
  return !hasControl(value);
}

std::string printableForLog(const std::string& text) {
  std::string printable = text.substr(0, kMaxLogText);
  for (char& c : printable) {
    if (isControl(c))
      c = '?';
  }
  if (text.size() > kMaxLogText)
    printable += "...";
  return printable;
}

}  // namespace KivoLicenseService
