// The sockets of socketio.h on Windows (Winsock 2). Every socket is
// non-blocking; the waits use WSAPoll. Winsock's error codes are turned into
// the POSIX ones socketio.h promises.
#include "kivolicensecore/platform/windowsapi.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "kivolicensecore/socketio.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

// The three "not finished yet" codes all become EAGAIN, so callers need to test only one. A code
// without an entry here becomes EIO.
void setErrnoFromSocketError(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      errno = ECONNREFUSED;
      break;
    case WSAETIMEDOUT:
      errno = ETIMEDOUT;
      break;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY:
      errno = EAGAIN;
      break;
    case WSAECONNRESET:
      errno = ECONNRESET;
      break;
    case WSAECONNABORTED:
      errno = ECONNABORTED;
      break;
    case WSAESHUTDOWN:
      errno = EPIPE;
      break;
    case WSAEINTR:
      errno = EINTR;
      break;
    case WSAENOTSOCK:
    case WSAEBADF:
      errno = EBADF;
      break;
    case WSAEADDRINUSE:
      errno = EADDRINUSE;
      break;
    case WSAENOTCONN:
      errno = ENOTCONN;
      break;
    case WSAEHOSTUNREACH:
      errno = EHOSTUNREACH;
      break;
    case WSAENETUNREACH:
      errno = ENETUNREACH;
      break;
    case WSAEACCES:
      errno = EACCES;
      break;
    case WSAEINVAL:
      errno = EINVAL;
      break;
    case WSAEMFILE:
      errno = EMFILE;
      break;
    case WSAENOBUFS:
      errno = ENOBUFS;
      break;
    default:
      errno = EIO;
      break;
  }
}

// Call it right after the failed call: a further Winsock call may overwrite the thread's last
// error.
void setErrnoFromLastSocketError() {
  setErrnoFromSocketError(::WSAGetLastError());
}

sockaddr_in ipv4Address(uint32_t ipv4, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4);
  return address;
}

bool makeNonBlocking(SOCKET socket) {
  u_long on = 1;
  if (::ioctlsocket(socket, FIONBIO, &on) == 0)
    return true;
  setErrnoFromLastSocketError();
  return false;
}

// WSAPoll does not report a socket that this process shut down while its
// peer stays connected: not a wait already running in another thread, and
// under Wine not even one begun afterwards. So long waits are cut into
// slices, and each slice first looks whether shutdownBoth() ended the socket.
constexpr int kPollSliceMs = 200;

// The sockets that shutdownBoth() ended and closeSocket() has not yet closed. One thread may shut
// a socket down while another polls it, hence the mutex around each access.
class ShutDownSockets {
 public:
  void add(SOCKET socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.insert(socket);
  }
  // A closed socket's handle may be given to the next new one.
  void remove(SOCKET socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.erase(socket);
  }
  bool contains(SOCKET socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sockets_.count(socket) != 0;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<SOCKET> sockets_;
};

ShutDownSockets& shutDownSockets() {
  static ShutDownSockets* sockets = new ShutDownSockets;  // outlives every thread
  return *sockets;
}

// Ready bits of WSAPoll; 0 at the deadline, -1 with errno. A socket ended by
// shutdownBoth() is ready with POLLHUP: the next call on it fails at once.
int pollOnce(NativeSocket socket, short events, int timeoutMs, short& revents) {
  // A negative timeout means no limit; the deadline made from it is then never consulted.
  const Deadline deadline(std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs));
  for (;;) {
    if (shutDownSockets().contains(socket)) {
      revents = POLLHUP;
      return 1;
    }
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = events;
    // A timeout of 500 ms runs as slices of about 200, 200 and 100 ms. Without a limit the slices
    // repeat until the socket is ready, ended or in error.
    const int left = timeoutMs < 0 ? kPollSliceMs : static_cast<int>(deadline.remainingMs());
    const int rc = ::WSAPoll(&p, 1, std::min(left, kPollSliceMs));
    if (rc < 0) {
      setErrnoFromLastSocketError();
      return -1;
    }
    // An empty slice ends the wait only if it covered all the time left; with 300 ms left, a 200
    // ms slice must be followed by another.
    if (rc > 0 || (timeoutMs >= 0 && left <= kPollSliceMs)) {
      revents = p.revents;
      return rc;
    }
  }
}

}  // namespace

void closeSocket(NativeSocket socket) noexcept {
  // The mark must go before the handle is closed: afterwards another thread may already have been
  // given the same value, and its new socket would look ended or lose a mark of its own.
  shutDownSockets().remove(socket);
  ::closesocket(socket);
}

// Winsock must be started before other socket calls. The outcome is kept, so later calls report
// the first failure again instead of retrying.
bool initializeSockets(std::string& error) {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, []() {
    WSADATA data;
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) {
    // WSAStartup() returns its error code directly; WSAGetLastError() cannot be relied on when the
    // start itself failed.
    setErrnoFromSocketError(result);
    error = lastSystemErrorMessage();
    return false;
  }
  return true;
}

// Starts Winsock if needed, so callers may begin here. On failure the returned socket is invalid
// and errno holds the reason.
UniqueSocket openTcpSocket() {
  std::string error;
  if (!initializeSockets(error))
    return UniqueSocket();
  // WSA_FLAG_NO_HANDLE_INHERIT: no child process inherits it.
  UniqueSocket socket(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket.valid()) {
    setErrnoFromLastSocketError();
    return UniqueSocket();
  }
  if (!makeNonBlocking(socket.get()))
    return UniqueSocket();
  return socket;
}

// A non-blocking connect normally reports WSAEWOULDBLOCK and goes on in the background. The wait
// for it has no deadline of its own, so the call still behaves like a blocking one.
bool connectSocket(NativeSocket socket, uint32_t ipv4, uint16_t port) {
  const sockaddr_in address = ipv4Address(ipv4, port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) {
    setErrnoFromLastSocketError();
    return false;
  }
  short revents = 0;
  if (pollOnce(socket, POLLOUT, -1, revents) < 0)
    return false;
  // Being ready does not yet mean being connected. SO_ERROR gives the result of the attempt as a
  // Winsock code, which is translated before returning.
  int err = 0;
  int length = sizeof err;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length) != 0) {
    setErrnoFromLastSocketError();
    return false;
  }
  if (err != 0) {
    setErrnoFromSocketError(err);
    return false;
  }
  return true;
}

// Winsock is started even for a dotted address. Such an address needs no lookup; for a name the
// first IPv4 result is used, in host byte order.
bool resolveIpv4(const std::string& host, uint32_t& ipv4, std::string& error) {
  if (!initializeSockets(error))
    return false;
  in_addr ip{};
  if (::inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    ipv4 = ntohl(ip.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    // Here getaddrinfo() returns Winsock codes, so they can pass through the same translation. An
    // unknown host has no counterpart there and would read as an I/O error, hence its own text.
    setErrnoFromSocketError(rc);
    error = rc == WSAHOST_NOT_FOUND ? std::string("Name or service not known")
                                    : lastSystemErrorMessage();
    if (found != nullptr)
      ::freeaddrinfo(found);
    return false;
  }
  ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

// Port 0 lets Windows choose a free port, to be read with boundPort(). The caller's listener
// changes only on success.
bool listenOnLoopback(uint16_t port, UniqueSocket& listener, std::string& error) {
  UniqueSocket socket = openTcpSocket();
  if (!socket.valid()) {
    error = "Cannot create the listening socket: " + lastSystemErrorMessage();
    return false;
  }
  // Not SO_REUSEADDR: on Windows it would let another process bind the same
  // port. Exclusive use is what the port file promises.
  const BOOL exclusive = TRUE;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  const sockaddr_in address = ipv4Address(kLoopbackIpv4, port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The translation comes before the message is built, because lastSystemErrorMessage() has to
    // describe this failure and Winsock does not set errno itself.
    setErrnoFromLastSocketError();
    error = "Cannot bind 127.0.0.1:" + std::to_string(port) + ": " + lastSystemErrorMessage();
    return false;
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    setErrnoFromLastSocketError();
    error = "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + lastSystemErrorMessage();
    return false;
  }
  listener = std::move(socket);
  return true;
}

uint16_t boundPort(NativeSocket socket) {
  sockaddr_in bound{};
  int length = sizeof(bound);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    setErrnoFromLastSocketError();
    return 0;
  }
  return ntohs(bound.sin_port);
}

// The listener is non-blocking, so with no connection pending this returns an invalid socket and
// errno is EAGAIN.
UniqueSocket acceptClient(NativeSocket listener) {
  UniqueSocket client(::accept(listener, nullptr, nullptr));
  if (!client.valid()) {
    setErrnoFromLastSocketError();
    return client;
  }
  // An accepted socket inherits the listener's event selection, if any;
  // drop it so that it can be made non-blocking on its own terms.
  ::WSAEventSelect(client.get(), nullptr, 0);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(client.get()), HANDLE_FLAG_INHERIT, 0);
  if (!makeNonBlocking(client.get()))
    return UniqueSocket();
  return client;
}

// The peer sees an end of stream once it has read what was sent; receiving on this side goes on.
bool shutdownSending(NativeSocket socket) {
  if (::shutdown(socket, SD_SEND) == 0)
    return true;
  setErrnoFromLastSocketError();
  return false;
}

void shutdownBoth(NativeSocket socket) {
  ::shutdown(socket, SD_BOTH);
  // The mark is what ends waits in pollOnce(): one already running notices it at its next slice,
  // after up to about 200 ms, and a later one at once. It stays until closeSocket().
  shutDownSockets().add(socket);
}

// Turns the three results of pollOnce() into two: 1 for ready, -1 with errno for everything else,
// including ETIMEDOUT at the deadline.
int waitFor(NativeSocket socket, SocketEvent event, const Deadline& deadline, bool* peerClosed) {
  const short events = event == SocketEvent::Readable ? POLLRDNORM : POLLWRNORM;
  short revents = 0;
  const int rc = pollOnce(socket, events, deadline.remainingMs(), revents);
  if (rc < 0)
    return -1;
  if (rc == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  // WSAPoll counts an invalid socket as ready, so without this check the caller would be told to
  // go on with it.
  if ((revents & POLLNVAL) != 0) {
    errno = EBADF;
    return -1;
  }
  // POLLHUP also comes from pollOnce() for a socket that shutdownBoth() ended, so this can be true
  // although the peer is still there.
  if (peerClosed != nullptr)
    *peerClosed = (revents & POLLHUP) != 0;
  return 1;
}

int waitForAnyReadable(std::vector<SocketReadiness>& sockets, int timeoutMs) {
  std::vector<WSAPOLLFD> polls(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    polls[i].fd = sockets[i].socket;
    polls[i].events = POLLRDNORM;
  }
  const int rc = ::WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), timeoutMs);
  if (rc < 0) {
    setErrnoFromLastSocketError();
    return -1;
  }
  // Any returned bit counts, errors and hang-ups included, so that the next read on the socket
  // brings out the cause.
  for (size_t i = 0; i < sockets.size(); ++i)
    sockets[i].readable = polls[i].revents != 0;
  return rc;
}

// Winsock has no socketpair(): a loopback connection to a listener of our
// own, which is closed at once. Another local process could connect to that
// listener first, so the accepted peer must be our own connecting socket.
bool openWakePair(UniqueSocket& readEnd, UniqueSocket& writeEnd, std::string& error) {
  UniqueSocket listener;
  // Port 0 gives each pair its own free port, which the writer then learns through boundPort().
  if (!listenOnLoopback(0, listener, error))
    return false;
  UniqueSocket writer = openTcpSocket();
  if (!writer.valid() || !connectSocket(writer.get(), kLoopbackIpv4, boundPort(listener.get()))) {
    error = "Cannot connect a socket pair: " + lastSystemErrorMessage();
    return false;
  }
  // The writer's local port identifies it: if it is 50123, only an accepted connection whose peer
  // port is 50123 is ours.
  const uint16_t writerPort = boundPort(writer.get());
  // A stranger's connection is closed as its reader goes out of scope, and the next one is tried.
  // Up to eight are accepted, with at most five seconds of waiting for each.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (waitFor(listener.get(), SocketEvent::Readable, Deadline::inSeconds(5)) < 0)
      break;
    UniqueSocket reader = acceptClient(listener.get());
    sockaddr_in peer{};
    int length = sizeof(peer);
    if (reader.valid() &&
        ::getpeername(reader.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        ntohs(peer.sin_port) == writerPort) {
      readEnd = std::move(reader);
      writeEnd = std::move(writer);
      return true;
    }
  }
  error = "Cannot accept a socket pair: " + lastSystemErrorMessage();
  return false;
}

// Winsock has no counterpart to the RLIMIT_NOFILE limit that could be raised, so the answer is "no
// known limit".
size_t raiseSocketLimit() {
  return SIZE_MAX;
}

std::ptrdiff_t receiveSome(NativeSocket socket, char* buffer, size_t length,
                           const Deadline& deadline) {
  // Winsock takes the length as an int. The cap of 1 MiB keeps the cast in range; a 3 MiB buffer
  // is thus filled by at most 1 MiB per call, and callers must expect short reads anyway.
  const int chunk = static_cast<int>(std::min<size_t>(length, 1 << 20));
  for (;;) {
    if (waitFor(socket, SocketEvent::Readable, deadline) < 0)
      return -1;
    const int n = ::recv(socket, buffer, chunk, 0);
    if (n >= 0)
      return n;
    // The socket was reported ready but had nothing to read after all: wait again under the same
    // deadline. Other errors end the call.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      setErrnoFromLastSocketError();
      return -1;
    }
  }
}

// Does not wait and leaves the bytes queued. WSAEWOULDBLOCK is translated to EAGAIN, so "nothing
// there yet" looks the same as on POSIX.
std::ptrdiff_t peekSome(NativeSocket socket, char* buffer, size_t length) {
  const int n =
      ::recv(socket, buffer, static_cast<int>(std::min<size_t>(length, 1 << 20)), MSG_PEEK);
  if (n < 0)
    setErrnoFromLastSocketError();
  return n;
}

// Succeeds only when all bytes were handed to Winsock; an empty string succeeds without a call.
// After a failure, an unknown part may already have been sent.
bool sendAll(NativeSocket socket, const std::string& bytes, const Deadline& deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Limits each call to 1 MiB so that the length fits an int: 2.5 MiB goes out in at least three
    // calls, and a partial send simply moves the next start forward.
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 20));
    const int n = ::send(socket, bytes.data() + done, chunk, 0);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      setErrnoFromLastSocketError();
      // While sending, a connection the peer has dropped is reported as EPIPE, the code POSIX
      // senders expect; receiveSome() keeps the original codes.
      if (errno == ECONNRESET || errno == ECONNABORTED)
        errno = EPIPE;
      return false;
    }
    if (waitFor(socket, SocketEvent::Writable, deadline) < 0)
      return false;
  }
  return true;
}

}  // namespace KivoLicenseCore
