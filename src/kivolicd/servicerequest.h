#ifndef KIVOLICD_SERVICEREQUEST_H_
#define KIVOLICD_SERVICEREQUEST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivolicensecore/serviceprotocol.h"

// What the bundled service reads from a connection and what it sends back,
// without any socket: the request's header word, the reply's form and the
// checks on what a request may store. Every function is pure and thread safe; none of
// them throws or logs.
namespace Kivolicd {

using KivoLicenseCore::ServiceReply;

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

enum class ReplyForm { Framed, Unframed };

ServiceReply successReply(const std::string& serviceVersion, const std::string& message);
ServiceReply failureReply(const std::string& serviceVersion, int32_t code,
                          const std::string& message);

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

// A 3.4.0 service takes requests behind the header word kProtocolHeader and also,
// leniently, without one; any other word whose top bit is set is refused.
// An older service takes requests without a header word only and refuses a
// headered one with a reply naming its version.
ReceivedRequest receiveRequest(const std::string& bytes, const std::string& serviceVersion);

// Whether `bytes`, read so far from one connection, hold a whole request;
// when not, the service waits for more. No length travels with a request,
// so this judges by content. Whole are:
//  - a header word other than kProtocolHeader (it is refused whatever
//    follows); a header word not yet complete is not whole;
//  - a request line (after kProtocolHeader, or alone in the older form)
//    that parses, carries every flag the tool writes for its operation with
//    a value (the six fixed flags; also -key for get_settings and
//    set_settings, and -settings-type for set_settings), and does not end
//    with a flag name or a beginning of one (trailing blanks ignored).
// A line cut inside its last value passes as whole; the tool sends each
// request in one write and the server reads what has arrived before it
// judges (and waits for a pause after a long request), so only a peer that
// splits exactly there is answered before its last bytes arrive.
bool isCompleteRequest(const std::string& bytes);

// on_demand_shutdown_timeout in seconds: a positive number, else 60.
int32_t shutdownTimeoutSeconds(const std::string& setting);

// The member "version" (a text) of the license server's JSON answer.
bool serverVersionFromReply(const std::string& body, std::string& version);

// True when the settings file can hold `key` as a key line of its own: not
// empty, no control character, no "=", not starting with "[", ";" or "#".
bool isStorableSettingKey(const std::string& key);
// True when `value` holds no control character.
bool isStorableSettingValue(const std::string& value);
}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICEREQUEST_H_
