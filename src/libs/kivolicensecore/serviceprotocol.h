#ifndef KIVOLICENSECORE_SERVICEPROTOCOL_H_
#define KIVOLICENSECORE_SERVICEPROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the tool and the license service agree on: the files through which
// they find each other, the framing of their TCP exchange, the request line
// and the reply's JSON. Both the client library and the bundled service take
// these from here, so the two sides cannot drift apart. Every function is
// pure and thread safe; none of them throws or logs.
namespace KivoLicenseCore {

// Files in the service's data directory (and, for the port file and the
// service lock, in the fixed second place).
inline constexpr char kPortFileName[] = "kivolicd.port";
inline constexpr char kServiceLockFileName[] = "kivolicd.lock";
inline constexpr char kSettingsFileName[] = "kivolicd.ini";
inline constexpr char kClientLockFileName[] = "cip.lock";

// Services matching this requirement speak the older form: requests without
// a header word, replies without a frame.
inline constexpr char kOlderProtocolRequirement[] = "<3.4.0";
bool speaksOlderProtocol(const std::string& serviceVersion);

// A framed request starts with the big-endian word (version | this bit).
inline constexpr uint32_t kProtocolHeaderBit = 0x80000000u;
inline constexpr int32_t kProtocolVersion = 1;
inline constexpr uint32_t kProtocolHeader = kProtocolHeaderBit | kProtocolVersion;
// The header word for `protocolVersion`: 0 for version 0 (no header).
uint32_t protocolHeaderFor(int32_t protocolVersion);

// Largest payload of a framed reply and of an unframed one.
inline constexpr size_t kMaxFramedPayload = 65536;
inline constexpr size_t kMaxUnframedPayload = 4096;
// Largest request, header word included, that the service reads: the same
// bound as a framed reply.
inline constexpr size_t kMaxRequestBytes = kMaxFramedPayload;

// Multi-byte numbers on the wire are big-endian.
void appendBigEndian(std::string& bytes, uint32_t word);
// REQUIRES: `bytes` points at 4 readable bytes.
uint32_t readBigEndian(const void* bytes);

// A framed message: the header word, the payload length, the payload.
// REQUIRES: payload.size() <= kMaxFramedPayload.
std::string frameMessage(const std::string& payload);

// The flags of a request line, in the order the client writes them.
inline constexpr char kFlagFormatVersion[] = "-pv";
inline constexpr char kFlagOperation[] = "-o";
inline constexpr char kFlagApplication[] = "-a";
inline constexpr char kFlagApplicationVersion[] = "-v";
inline constexpr char kFlagUser[] = "-u";
inline constexpr char kFlagClientVersion[] = "-c";
inline constexpr char kFlagKey[] = "-key";
inline constexpr char kFlagValue[] = "-value";
inline constexpr char kFlagSettingsType[] = "-settings-type";

// One request line: " -pv 1.0.0 -o daemon_version -a app -v 3.4.0 -u alice
// -c 3.4.0 [-key K] [-value V] [-settings-type N]".
struct RequestLine {
  std::string formatVersion;       // -pv
  std::string operation;           // -o
  std::string application;         // -a
  std::string applicationVersion;  // -v
  std::string user;                // -u
  std::string clientVersion;       // -c
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::optional<int32_t> settingsType;
  // Flags the reader does not know, skipped together with their values.
  std::vector<std::string> ignoredFlags;
};

// The client's side: every pair as " flag value", the six fixed ones first;
// a key or value that is unset or empty is left out, the settings type is
// written when set. The values go out as given; the caller checks them with
// cutOffText() first.
std::string encodeRequestLine(const RequestLine& request);

// The user (-u), the key (-key) and the value (-value) may hold blanks: the
// reader takes each up to the first of the flags that may follow it, each
// written with its blanks (" -c "; " -value " or " -settings-type ";
// " -settings-type "), or to the end of the line. The one of those texts at
// which the reader would end `text`, sent as the value of `flag`; "" when
// `text` arrives whole (always for the other flags).
std::string cutOffText(const std::string& flag, const std::string& text);

// The service's side. Reads flag and value pairs separated by blanks. A
// flag takes the next word as its value, also an empty one (so " -o  -a x"
// gives an empty operation) and also one that starts with "-" (values may);
// -u, -key and -value take their text as cutOffText() describes. A flag at
// the very end has the empty value. Surrounding white space of the whole
// line is ignored. False with `error`, a text for the failure reply, when the
// request has no operation or no user, holds a flag twice, holds a word where
// a flag belongs, or carries a -settings-type that is not a whole decimal
// 32-bit number. `request` is filled only on success.
bool parseRequestLine(const std::string& line, RequestLine& request, std::string& error);

// Where the reply's members sit in its JSON, as key paths ("." between
// nested members) that both the writer and the reader use.
inline constexpr char kReplyServiceVersionPath[] = "service_response.service_version";
inline constexpr char kReplySuccessPath[] = "service_response.status.success";
inline constexpr char kReplyCodePath[] = "service_response.status.code";
inline constexpr char kReplyMessagePath[] = "service_response.status.message";

struct ServiceReply {
  std::string serviceVersion;
  bool success = false;
  int32_t code = 0;
  std::string message;
};

// The reply as compact JSON with its members at the paths above. Invalid
// UTF-8 in the texts is replaced, so the result is always valid JSON.
std::string replyJson(const ServiceReply& reply);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SERVICEPROTOCOL_H_
