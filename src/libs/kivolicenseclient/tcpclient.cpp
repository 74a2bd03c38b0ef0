#include "kivolicenseclient/tcpclient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/socketio.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseClient {

namespace {

constexpr char kLogTag[] = "tcpclient";

constexpr int kDefaultReplyTimeoutSeconds = 120;
constexpr int kDrainTimeoutSeconds = 5;
constexpr std::size_t kFramedChunk = 1024;

using KivoLicenseCore::Deadline;
using KivoLicenseCore::NativeSocket;
using KivoLicenseCore::receiveSome;
using KivoLicenseCore::waitFor;

std::string systemMessage(int err) {
  errno = err;
  std::string message = KivoLicenseCore::lastSystemErrorMessage();
  return message.empty() ? std::string("Unknown error") : message;
}

// The service may itself wait a minute on the license server, so the default
// bound is generous; tests shorten it through the environment.
int replyTimeoutSeconds() {
  const char* value = std::getenv("KIVOLICD_CLIENT_REPLY_TIMEOUT");
  int32_t seconds = 0;
  if (value == nullptr || std::strlen(value) > 9 ||
      !KivoLicenseCore::parseInt(value, seconds, KivoLicenseCore::IntSyntax::Digits) ||
      seconds <= 0) {
    return kDefaultReplyTimeoutSeconds;
  }
  return seconds;
}

// `length` when all bytes came, 0 when the peer closed before, -1 on error.
std::ptrdiff_t receiveExactly(NativeSocket socket, char* buffer, std::size_t length,
                              const Deadline& deadline) {
  std::size_t done = 0;
  while (done < length) {
    const std::ptrdiff_t n = receiveSome(socket, buffer + done, length - done, deadline);
    if (n <= 0) {
      return n;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(done);
}

// Peeks at up to 4 bytes without consuming them, waiting until all 4 are
// there or the peer has closed its side. Returns the count seen, -1 on error.
std::ptrdiff_t peekHeader(NativeSocket socket, unsigned char (&header)[4],
                          const Deadline& deadline) {
  for (;;) {
    bool peerClosed = false;
    if (waitFor(socket, KivoLicenseCore::SocketEvent::Readable, deadline, &peerClosed) < 0) {
      return -1;
    }
    const std::ptrdiff_t n =
        KivoLicenseCore::peekSome(socket, reinterpret_cast<char*>(header), sizeof header);
    if (n < 0) {
      if (errno == EAGAIN) {
        continue;
      }
      return -1;
    }
    // A first byte without bit 7 cannot start a header word: the reply is
    // unframed and may be shorter than 4 bytes, so do not wait for more.
    if (n == 0 || n == 4 || (header[0] & 0x80) == 0 || peerClosed) {
      return n;
    }
    // A partial header keeps the socket readable, so a wait cannot block
    // until the rest comes; pause briefly instead of spinning.
    if (deadline.passed()) {
      errno = ETIMEDOUT;
      return -1;
    }
    KivoLicenseCore::sleepMs(static_cast<uint32_t>(std::min(10, deadline.remainingMs())));
  }
}

}  // namespace

TcpClient::TcpClient(std::string host, uint16_t port)
    : TcpMessageProtocol(1),
      host_(std::move(host)),
      port_(port),
      replyTimeoutSeconds_(replyTimeoutSeconds()),
      statusTexts_{
          {Ok, "TCP: Ok"},
          {ConnectError, "TCP: Error while connecting"},
          {SendError, "TCP: Error while sending data"},
          {ReceiveError, "TCP: Error while receiving data"},
          {ResolveError, "TCP: Error while resolving the hostname"},
          {SocketSetupError, "TCP: Error while setting up the socket"},
          {SocketInitError, "TCP: Error while initializing socket subsystem"},
          {RemoteDisconnected, "TCP: Remote side disconnected socket"},
          {LengthOutOfBounds, "TCP: Received message length is out of bounds"},
          {ZeroLength, "TCP: Length of message to receive is zero"},
      } {}

TcpClient::~TcpClient() {
  disconnect();
}

bool TcpClient::connect(std::string& error, int32_t attempts) {
  // A second connect must not leak the first connection.
  socket_.reset();

  uint32_t ip = KivoLicenseCore::kLoopbackIpv4;
  std::string resolveError;
  if (!KivoLicenseCore::initializeSockets(resolveError)) {
    error = statusText(SocketInitError) + ": " + resolveError;
    return false;
  }
  // "localhost" always names the loopback address; asking the resolver would
  // read four configuration files on every call for the same answer.
  if (host_ != "localhost" && !KivoLicenseCore::resolveIpv4(host_, ip, resolveError)) {
    error = statusText(ResolveError) + ": " + resolveError;
    return false;
  }

  const bool unlimited = attempts == -1;
  const int32_t allowedCalls = attempts > 1 ? attempts : 1;
  for (int32_t calls = 1;; ++calls) {
    KivoLicenseCore::UniqueSocket socket = KivoLicenseCore::openTcpSocket();
    if (!socket.valid()) {
      error = statusText(SocketSetupError) + ": " + systemMessage(errno);
      return false;
    }
    if (KivoLicenseCore::connectSocket(socket.get(), ip, port_)) {
      socket_ = std::move(socket);
      return true;
    }
    const int err = errno;
    // After a failed connect the socket's state is unspecified; every retry
    // starts with a fresh one.
    if (err == ECONNREFUSED && (unlimited || calls < allowedCalls)) {
      KivoLicenseCore::sleepSeconds(1);
      continue;
    }
    error = statusText(ConnectError) + ": " + systemMessage(err);
    return false;
  }
}

bool TcpClient::send(const std::string& message, std::string& error) {
  const std::string bytes = encodeMessage(message);
  if (!socket_.valid()) {
    error = statusText(SendError) + ": " + systemMessage(EBADF);
    return false;
  }
  timedOut_ = false;
  if (!KivoLicenseCore::sendAll(socket_.get(), bytes, Deadline::inSeconds(replyTimeoutSeconds_))) {
    timedOut_ = errno == ETIMEDOUT;
    error = statusText(SendError) + ": " + systemMessage(errno);
    socket_.reset();
    return false;
  }
  return true;
}

bool TcpClient::request(const std::string& message, std::string& replyOrError) {
  if (!send(message, replyOrError)) {
    return false;
  }
  const Deadline deadline = Deadline::inSeconds(replyTimeoutSeconds_);
  std::string reply;
  bool framed = false;
  if (receiveHeader(deadline, framed, replyOrError) &&
      (framed ? receiveFramed(deadline, reply, replyOrError)
              : receiveUnframed(deadline, reply, replyOrError))) {
    replyOrError = std::move(reply);
    return true;
  }
  socket_.reset();
  return false;
}

std::string TcpClient::receiveFailure(std::ptrdiff_t received) {
  if (received < 0) {
    timedOut_ = errno == ETIMEDOUT;
    return statusText(ReceiveError) + ": " + systemMessage(errno);
  }
  return statusText(RemoteDisconnected);
}

bool TcpClient::receiveHeader(const Deadline& deadline, bool& framed, std::string& error) {
  unsigned char header[4] = {0, 0, 0, 0};
  const std::ptrdiff_t peeked = peekHeader(socket_.get(), header, deadline);
  if (peeked < 0) {
    error = receiveFailure(peeked);
    return false;
  }
  framed = false;
  // A word read as a negative number is a header; its bit 0 marks a frame.
  if (peeked == 4 &&
      (KivoLicenseCore::readBigEndian(header) & KivoLicenseCore::kProtocolHeaderBit)) {
    const std::ptrdiff_t n =
        receiveExactly(socket_.get(), reinterpret_cast<char*>(header), 4, deadline);
    if (n <= 0) {
      error = receiveFailure(n);
      return false;
    }
    framed = (header[3] & 0x01) != 0;
  }
  return true;
}

bool TcpClient::receiveFramed(const Deadline& deadline, std::string& payload, std::string& error) {
  unsigned char lengthWord[4];
  const std::ptrdiff_t n =
      receiveExactly(socket_.get(), reinterpret_cast<char*>(lengthWord), 4, deadline);
  if (n <= 0) {
    error = receiveFailure(n);
    return false;
  }
  const uint32_t length = KivoLicenseCore::readBigEndian(lengthWord);
  if (length == 0 || length > KivoLicenseCore::kMaxFramedPayload) {
    error = statusText(length == 0 ? ZeroLength : LengthOutOfBounds);
    return false;
  }
  payload.assign(length, '\0');
  std::size_t offset = 0;
  while (offset < length) {
    const std::size_t want = std::min<std::size_t>(length - offset, kFramedChunk);
    const std::ptrdiff_t got = receiveSome(socket_.get(), &payload[offset], want, deadline);
    if (got <= 0) {
      error = receiveFailure(got);
      return false;
    }
    offset += static_cast<std::size_t>(got);
  }
  return true;
}

bool TcpClient::receiveUnframed(const Deadline& deadline, std::string& payload,
                                std::string& error) {
  payload.assign(KivoLicenseCore::kMaxUnframedPayload, '\0');
  const std::ptrdiff_t got = receiveSome(socket_.get(), &payload[0], payload.size(), deadline);
  if (got <= 0) {
    error = receiveFailure(got);
    return false;
  }
  payload.resize(static_cast<std::size_t>(got));
  return true;
}

void TcpClient::disconnect() {
  if (!socket_.valid()) {
    return;
  }
  if (!KivoLicenseCore::shutdownSending(socket_.get())) {
    KivoLicenseCore::Logger::instance().error(kLogTag, "Failed to shutdown socket: %s",
                                              systemMessage(errno).c_str());
    socket_.reset();
    return;
  }
  // Waiting for the service to close its side lets it finish cleanly; a
  // service that never does, or never stops sending, must not hold the
  // caller forever.
  const Deadline deadline = Deadline::inSeconds(kDrainTimeoutSeconds);
  char buffer[1024];
  while (!deadline.passed() && receiveSome(socket_.get(), buffer, sizeof buffer, deadline) > 0) {
  }
  socket_.reset();
}

std::string TcpClient::statusText(int32_t code) const {
  const auto it = statusTexts_.find(code);
  return it != statusTexts_.end() ? it->second : std::string();
}

}  // namespace KivoLicenseClient
