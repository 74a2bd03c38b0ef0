// The sockets of socketio.h on POSIX systems.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "kivolicensecore/socketio.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

sockaddr_in ipv4Address(uint32_t ipv4, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(ipv4);
  return address;
}

}  // namespace

void closeSocket(NativeSocket socket) noexcept {
  ::close(socket);
}

bool initializeSockets(std::string& /*error*/) {
  return true;
}

// The socket stays blocking, which is why the transfers further down pass MSG_DONTWAIT: otherwise
// a single call could outlast its deadline.
UniqueSocket openTcpSocket() {
  return UniqueSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// A blocking connect interrupted by a signal goes on in the background;
// wait for its outcome instead of reporting EINTR.
bool connectSocket(NativeSocket socket, uint32_t ipv4, uint16_t port) {
  const sockaddr_in address = ipv4Address(ipv4, port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  if (errno != EINTR)
    return false;
  pollfd p{socket, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR)
      return false;
  }
  // POLLOUT only says that the attempt has ended, not how. SO_ERROR holds the outcome, for example
  // ECONNREFUSED, which is moved to errno as if connect() had failed directly.
  int err = 0;
  socklen_t length = sizeof err;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
    return false;
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

bool resolveIpv4(const std::string& host, uint32_t& ipv4, std::string& error) {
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
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  if (rc != 0 || found == nullptr) {
    // EAI_SYSTEM means that the real cause is in errno; the other codes have their own texts in
    // gai_strerror().
    if (rc == EAI_SYSTEM) {
      error = lastSystemErrorMessage();
      if (error.empty())
        error = "Unknown error";
    } else {
      error = ::gai_strerror(rc);
    }
    return false;
  }
  ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  return true;
}

// Port 0 lets the kernel pick a free port, which boundPort() then tells. The caller's listener is
// replaced only once everything has succeeded.
bool listenOnLoopback(uint16_t port, UniqueSocket& listener, std::string& error) {
  // Non-blocking, so that accepting cannot hang when a client reported by poll has gone again
  // before the accept.
  UniqueSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) {
    error = "Cannot create the listening socket: " + lastSystemErrorMessage();
    return false;
  }
  // Allows binding the port again while connections of an earlier listener still linger in
  // TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  const sockaddr_in address = ipv4Address(kLoopbackIpv4, port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = "Cannot bind 127.0.0.1:" + std::to_string(port) + ": " + lastSystemErrorMessage();
    return false;
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) {
    error = "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + lastSystemErrorMessage();
    return false;
  }
  listener = std::move(socket);
  return true;
}

// Returns 0 on failure, a number no bound TCP socket has.
uint16_t boundPort(NativeSocket socket) {
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return 0;
  return ntohs(bound.sin_port);
}

// On Linux the accepted socket does not inherit the listener's non-blocking mode, so clients are
// blocking like the sockets of openTcpSocket().
UniqueSocket acceptClient(NativeSocket listener) {
  return UniqueSocket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Half-close: the peer reads an end of stream after the bytes already sent, while this side can
// still receive its reply.
bool shutdownSending(NativeSocket socket) {
  return ::shutdown(socket, SHUT_WR) == 0;
}

// Ends the connection but keeps the descriptor open, so its number cannot be reused while another
// thread still waits on it; that wait wakes up.
void shutdownBoth(NativeSocket socket) {
  ::shutdown(socket, SHUT_RDWR);
}

// Returns 1 when ready and otherwise -1 with errno, a timeout being ETIMEDOUT. The remaining time
// is read anew in each round, so signals do not prolong the wait.
int waitFor(NativeSocket socket, SocketEvent event, const Deadline& deadline, bool* peerClosed) {
  const short events = event == SocketEvent::Readable ? (POLLIN | POLLRDHUP) : POLLOUT;
  for (;;) {
    pollfd p{socket, events, 0};
    const int rc = ::poll(&p, 1, deadline.remainingMs());
    if (rc > 0) {
      // A closed peer may still have left unread bytes, so this is no proof that nothing is left
      // to receive. When waiting for Writable, POLLRDHUP is not requested and only a full hang-up
      // shows.
      if (peerClosed != nullptr)
        *peerClosed = (p.revents & (POLLRDHUP | POLLHUP)) != 0;
      return 1;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR)
      return -1;
  }
}

int waitForAnyReadable(std::vector<SocketReadiness>& sockets, int timeoutMs) {
  std::vector<pollfd> polls(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i)
    polls[i] = pollfd{sockets[i].socket, POLLIN | POLLRDHUP, 0};
  int rc = 0;
  while ((rc = ::poll(polls.data(), polls.size(), timeoutMs)) < 0) {
    if (errno != EINTR)
      return -1;
  }
  // Errors and hang-ups count as readable too, so that the caller's next read meets them instead
  // of waiting on.
  for (size_t i = 0; i < sockets.size(); ++i)
    sockets[i].readable = polls[i].revents != 0;
  return rc;
}

bool openWakePair(UniqueSocket& readEnd, UniqueSocket& writeEnd, std::string& error) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    error = "Cannot create a socket pair: " + lastSystemErrorMessage();
    return false;
  }
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return true;
}

// Raises the soft limit to the hard one: with 1024 and 4096 it returns 4096, or 1024 if raising
// fails. SIZE_MAX stands for unlimited or unknown.
size_t raiseSocketLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return SIZE_MAX;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= SIZE_MAX)
    return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

// Returns 0 at the end of the stream. Readiness can prove false by the time of recv(), so EAGAIN
// leads back to the wait, still under the same deadline.
std::ptrdiff_t receiveSome(NativeSocket socket, char* buffer, size_t length,
                           const Deadline& deadline) {
  for (;;) {
    if (waitFor(socket, SocketEvent::Readable, deadline) < 0)
      return -1;
    const ssize_t n = ::recv(socket, buffer, length, MSG_DONTWAIT);
    if (n >= 0)
      return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
  }
}

// Leaves the bytes in the queue and never waits: -1 with EAGAIN means nothing has arrived yet, 0
// that the peer has finished sending.
std::ptrdiff_t peekSome(NativeSocket socket, char* buffer, size_t length) {
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, length, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) {
      if (n < 0 && errno == EWOULDBLOCK)
        errno = EAGAIN;
      return n;
    }
  }
}

// Sends first and waits only when the socket's buffer is full. If 4 of 10 bytes are taken, the
// next round starts at offset 4. After a false return, part of the bytes may already be out.
bool sendAll(NativeSocket socket, const std::string& bytes, const Deadline& deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed connection into EPIPE; without it SIGPIPE would by default end
    // the process.
    const ssize_t n =
        ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return false;
    if (waitFor(socket, SocketEvent::Writable, deadline) < 0)
      return false;
  }
  return true;
}

}  // namespace KivoLicenseCore
