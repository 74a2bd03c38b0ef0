#ifndef KIVOTEST_SERVICEWIRE_H_
#define KIVOTEST_SERVICEWIRE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kivolicensecore/uniquesocket.h"

// The bytes of the exchange with the license service, written out by hand
// so that the tests do not take them from the code they test, and a client
// connection that speaks them.
namespace KivoTest {

// The header word of protocol version 1: 0x80 0x00 0x00 0x01.
std::string headerBytes();
std::string bigEndian(uint32_t word);
// headerBytes(), the big-endian payload length, the payload.
std::string frame(const std::string& payload);

// The request line exactly as the client library builds it.
std::string requestLine(const std::string& operation, const std::string& tail = "",
                        const std::string& user = "alice");

// A reply's JSON as the service writes it.
std::string statusJson(bool success, int code, const std::string& message,
                       const std::string& version = "3.4.0");

struct ReplyStatus {
  std::string version;
  bool success = false;
  int code = -1;
  std::string message;
};
// Reads the members a client reads; fails the test on anything else.
ReplyStatus statusOf(const std::string& payload);
// The payload of a framed reply; fails the test when the frame is wrong.
std::string unframe(const std::string& bytes);

// Polls `condition` every 20 ms until it holds or `timeout` has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A client connection to 127.0.0.1:`port`; every wait is bounded.
class ServiceConnection {
 public:
  explicit ServiceConnection(uint16_t port);
  bool connected() const { return connected_; }

  bool send(const std::string& bytes);
  // Everything that arrives until the peer is quiet for `quietMs` or closes.
  std::string receive(int quietMs = 300, int firstMs = 10000);
  // Exactly one framed reply: header word, length, payload.
  std::string receiveFrame();
  // Sends `bytes` and reads one framed reply.
  ReplyStatus ask(const std::string& bytes);
  void shutdownSending();
  bool closedByPeer() const { return closedByPeer_; }

 private:
  KivoLicenseCore::UniqueSocket fd_;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

}  // namespace KivoTest

#endif  // KIVOTEST_SERVICEWIRE_H_
