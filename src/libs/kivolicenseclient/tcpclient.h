#ifndef KIVOLICENSECLIENT_TCPCLIENT_H_
#define KIVOLICENSECLIENT_TCPCLIENT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "kivolicensecore/socketio.h"
#include "kivolicensecore/tcpmessageprotocol.h"
#include "kivolicensecore/uniquesocket.h"

namespace KivoLicenseClient {

enum TcpStatus : int32_t {
  Ok = 0,
  ConnectError = 1,
  SendError = 2,
  ReceiveError = 3,
  ResolveError = 4,
  SocketSetupError = 5,
  SocketInitError = 6,
  RemoteDisconnected = 7,
  LengthOutOfBounds = 8,
  ZeroLength = 9,
};

// The client end of one connection to the license service: one request and
// one framed or unframed reply per exchange. A reply is awaited at most 120 s
// (KIVOLICD_CLIENT_REPLY_TIMEOUT, then setReplyTimeout(), override), the drain in disconnect() at
// most 5 s. Any failure closes the socket; the object then serves only disconnect() and
// destruction. One thread at a time.
class TcpClient : public KivoLicenseCore::TcpMessageProtocol {
 public:
  TcpClient(std::string host, uint16_t port);
  ~TcpClient() override;
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // `attempts`: -1 retries a refused connection without limit, n allows at
  // most n calls (0 and 1: one), one second apart.
  bool connect(std::string& error, int32_t attempts);
  bool send(const std::string& message, std::string& error);
  bool request(const std::string& message, std::string& replyOrError);
  void disconnect();
  // Closes the socket at once, without the drain of disconnect(): for a
  // peer that must not be waited for.
  void abandon() { socket_.reset(); }
  std::string statusText(int32_t code) const;
  bool isConnected() const { return socket_.valid(); }
  uint16_t port() const { return port_; }
  // The bound on each later send and reply, in seconds (> 0).
  void setReplyTimeout(int seconds) { replyTimeoutSeconds_ = seconds; }
  int replyTimeout() const { return replyTimeoutSeconds_; }
  // True when the last request failed because the service did not answer
  // (or take the request) within replyTimeout().
  bool timedOut() const { return timedOut_; }
  // The connected socket, kInvalidSocket when not connected; stays owned by
  // this object.
  KivoLicenseCore::NativeSocket descriptor() const { return socket_.get(); }

 private:
  // Each reads its part of the reply; false with the error text, the
  // socket left for request() to close.
  bool receiveHeader(const KivoLicenseCore::Deadline& deadline, bool& framed, std::string& error);
  bool receiveFramed(const KivoLicenseCore::Deadline& deadline, std::string& payload,
                     std::string& error);
  bool receiveUnframed(const KivoLicenseCore::Deadline& deadline, std::string& payload,
                       std::string& error);
  // The text for a receive that returned `received` (<= 0); notes a
  // time-out.
  std::string receiveFailure(std::ptrdiff_t received);

  std::string host_;
  uint16_t port_;
  int replyTimeoutSeconds_;
  bool timedOut_ = false;
  KivoLicenseCore::UniqueSocket socket_;
  std::map<int32_t, std::string> statusTexts_;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_TCPCLIENT_H_
