#ifndef KIVOLICD_SERVICEREQUEST_H_
#define KIVOLICD_SERVICEREQUEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the bundled service reads from a connection and what it sends back,
// without any socket: the request's header word, the request line, the JSON
// reply and its framing. Every function is pure and thread safe; none of
// them throws or logs.
namespace KivoLicenseService {

// Status codes of failure replies. They are taken from the set that clients
// accept as known service errors, so a client passes the message on instead
// of replacing the code. 0 is success.
enum ServiceStatusCode : int32_t {
  kStatusOk = 0,
  // The request line is unusable: no -o or -u, a duplicated flag, a word
  // where a flag belongs, a -settings-type that is not a number.
  kStatusMalformedRequest = 100,
  // The request's header word is one this service does not speak (a
  // service emulating a version below 3.4.0 speaks none).
  kStatusUnsupportedProtocol = 101,
  kStatusUnknownOperation = 102,
  // The answer does not fit into one reply of the connection's form.
  kStatusReplyTooLong = 103,
  kStatusServerAddressNotSet = 200,
  // The transfer to the license server failed or it answered with an HTTP
  // error status.
  kStatusServerUnreachable = 201,
  // The license server's answer carries no version.
  kStatusServerReplyInvalid = 202,
  kStatusUnknownSetting = 300,
  kStatusMissingSettingKey = 301,
  kStatusSettingNotSaved = 302,
  // A key or value that the settings file cannot hold safely: control
  // characters, or a key that would read back as another line kind.
  kStatusInvalidSetting = 303,
};

// The header word of protocol version 1, the only one this service speaks.
constexpr uint32_t kProtocolHeader = 0x80000001u;
// Largest payload of a framed reply and of an unframed one.
constexpr size_t kMaxFramedPayload = 65536;
constexpr size_t kMaxUnframedPayload = 4096;
// Largest request (header word included) a connection may send; more data
// makes the service drop the connection.
constexpr size_t kMaxRequestBytes = 65536;

// Services below this version speak the older form: requests without a
// header word, replies without a frame.
bool speaksOlderProtocol(const std::string& serviceVersion);

enum class ReplyForm { Framed, Unframed };

struct ServiceReply {
  std::string serviceVersion;
  bool success = false;
  int32_t code = kStatusOk;
  std::string message;
};

ServiceReply successReply(const std::string& serviceVersion, const std::string& message);
ServiceReply failureReply(const std::string& serviceVersion, int32_t code,
                          const std::string& message);

// {"service_response": {"service_version": ..., "status": {"success": ...,
// "code": ..., "message": ...}}}, compact. Invalid UTF-8 in the texts is
// replaced, so the result is always valid JSON.
std::string replyJson(const ServiceReply& reply);
// The bytes to send for `reply`: framed, the big-endian header word, the
// big-endian payload length and the payload; unframed, the payload alone.
// False (`bytes` untouched) when the payload exceeds the form's limit.
bool encodeReply(const ServiceReply& reply, ReplyForm form, std::string& bytes);

// How a service of `serviceVersion` takes the bytes of one request.
struct ReceivedRequest {
  // The form every reply on this request uses.
  ReplyForm replyForm = ReplyForm::Framed;
  // False when the header word is refused; `refusal` is then the answer.
  bool accepted = false;
  bool hadHeader = false;
  // The request line, the header word removed.
  std::string text;
  ServiceReply refusal;
};

// A 3.4.0 service takes requests behind the header word 0x80000001 and also,
// leniently, without one; any other word whose top bit is set is refused.
// An older service takes requests without a header word only and refuses a
// headered one with a reply naming its version.
ReceivedRequest receiveRequest(const std::string& bytes, const std::string& serviceVersion);

// One parsed request line: " -pv 1.0.0 -o daemon_version -a app -v 3.4.0
// -u alice -c 3.4.0 [-key K] [-value V] [-settings-type N]".
struct ServiceRequest {
  std::string formatVersion;       // -pv
  std::string operation;           // -o
  std::string application;         // -a
  std::string applicationVersion;  // -v
  std::string user;                // -u
  std::string clientVersion;       // -c
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::optional<int32_t> settingsType;
  // Flags this service does not know, skipped together with their values.
  std::vector<std::string> ignoredFlags;
};

// Splits the line at blanks into flag and value pairs. Each flag takes the
// next piece as its value, also an empty one (so " -o  -a x" gives an empty
// operation) and also one that starts with "-" (values may); a flag at the
// very end has the empty value. Surrounding white space of the whole line
// is ignored. False with `error`, a text for the failure reply, when the
// request has no operation or no user, holds a flag twice, holds a word
// where a flag belongs, or carries a -settings-type that is not a decimal
// 32-bit number. `request` is filled only on success.
bool parseRequestLine(const std::string& line, ServiceRequest& request, std::string& error);

// A whole decimal 32-bit number with an optional sign and nothing else.
bool parseDecimal(const std::string& text, int32_t& number);
// on_demand_shutdown_timeout in seconds: a positive number, else 60.
int32_t shutdownTimeoutSeconds(const std::string& setting);

// The member "version" (a text) of the license server's JSON answer.
bool serverVersionFromReply(const std::string& body, std::string& version);

// Keys whose values are secrets: the name holds "password", "token" or
// "jwt" in any case. Their values never reach the log.
bool isSensitiveKey(const std::string& key);
// True when the settings file can hold `key` as a key line of its own: not
// empty, no control character, no "=", not starting with "[", ";" or "#".
bool isStorableSettingKey(const std::string& key);
// True when `value` holds no control character.
bool isStorableSettingValue(const std::string& value);
// A text fit for one log line: control bytes become "?", long texts are cut.
std::string printableForLog(const std::string& text);

}  // namespace KivoLicenseService

#endif  // KIVOLICD_SERVICEREQUEST_H_
