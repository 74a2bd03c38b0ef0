#include "serviceserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/socketio.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"
#include "servicerequest.h"

namespace Kivolicd {

using KivoLicenseCore::Deadline;
using KivoLicenseCore::Logger;
using KivoLicenseCore::UniqueFd;

namespace {

constexpr char kLogTag[] = "licenseservice";
// A connection that sends nothing for this long is closed.
constexpr int kConnectionIdleMs = 60 * 1000;
// A request that is not yet whole (isCompleteRequest) is answered as it
// stands once the client has sent nothing more for this long; a whole one is
// answered at once unless it is longer than kSettleAboveBytes.
constexpr int kRequestGapMs = 250;
// Bounds a send to a client that stopped reading.
constexpr int kSendTimeoutSeconds = 60;
// How much one recv() takes.
constexpr size_t kReadChunk = 4096;
// A longer request may arrive in several TCP segments even when the client
// wrote it at once, and one cut inside its last value looks whole: it is
// taken only once the client has paused for kRequestGapMs.
constexpr size_t kSettleAboveBytes = 16 * 1024;
// Refused connections of one user id are logged at most this often.
constexpr std::chrono::minutes kRefusalReportInterval(1);
// The report key of connections whose owner cannot be found; no uid_t
// value reaches it.
constexpr uint64_t kUnknownOwnerKey = ~uint64_t{0};

// Appends what has already arrived, up to one byte over the request
// limit. False when the connection failed.
bool readWaiting(int fd, std::string& request, bool& peerClosed) {
  char chunk[kReadChunk];
  while (request.size() <= KivoLicenseCore::kMaxRequestBytes) {
    const ssize_t more = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (more > 0) {
      request.append(chunk, static_cast<size_t>(more));
    } else if (more == 0) {
      peerClosed = true;
      return true;
    } else if (errno != EINTR) {
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }
  return true;
}

}  // namespace

struct ServiceServer::Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  // Closed by the connection's own thread, under connectionsMutex_, when it
  // sets `finished`; until then the main thread may shut it down.
  UniqueFd fd;
  bool finished = false;
  std::thread thread;
};

ServiceServer::ServiceServer(Answer answer)
    : answer_(std::move(answer)), ownUid_(::geteuid()), refusalReports_(kRefusalReportInterval) {}

ServiceServer::~ServiceServer() {
  stop();
}

bool ServiceServer::listen(uint16_t port, std::string& error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    error = "Cannot create the listening socket: " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  const int reuse = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error = "Cannot bind 127.0.0.1:" + std::to_string(port) + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.valid()) {
    error = "Cannot create an eventfd: " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  listenFd_ = std::move(fd);
  return true;
}

uint16_t ServiceServer::port() const {
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return 0;
  return ntohs(bound.sin_port);
}

int ServiceServer::listenFd() const {
  return connectionCount() < kMaxConnections ? listenFd_.get() : -1;
}

void ServiceServer::acceptClients() {
  while (connectionCount() < kMaxConnections) {
    const int client = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      UniqueFd connection(client);
      if (admit(connection.get()))
        start(connection.release());
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      Logger::instance().warning(kLogTag, "Accepting a connection failed: %s",
                                 KivoLicenseCore::lastSystemErrorMessage().c_str());
      // Out of descriptors, for instance: let others finish first.
      KivoLicenseCore::sleepMs(100);
    }
    return;
  }
}

// The port is reachable by every local user; the settings and the login
// it serves belong to one. Checked before a byte is read, on the accepting
// thread, so a refused connection never holds a slot.
bool ServiceServer::admit(int fd) {
  uid_t owner = 0;
  std::string error;
  const bool found = KivoLicenseCore::peerSocketOwner(fd, owner, error);
  if (found && owner == ownUid_)
    return true;
  const uint64_t key = found ? owner : kUnknownOwnerKey;
  if (refusalReports_.shouldReport(key, ReportLimiter::Clock::now())) {
    if (found)
      Logger::instance().warning(kLogTag,
                                 "Closed a connection of user id %u: only user id %u is served",
                                 static_cast<unsigned>(owner), static_cast<unsigned>(ownUid_));
    else
      Logger::instance().warning(kLogTag, "Closed a connection whose user cannot be found: %s",
                                 error.c_str());
  }
  return false;
}

void ServiceServer::start(int fd) {
  auto connection = std::make_unique<Connection>(fd);
  Connection* raw = connection.get();
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  try {
    raw->thread = std::thread(&ServiceServer::serve, this, raw);
  } catch (const std::system_error& e) {
    Logger::instance().warning(kLogTag, "Cannot start a connection thread: %s", e.what());
    return;  // `connection` closes the descriptor
  }
  connections_.push_back(std::move(connection));
}

// Reads until the request is whole, the client pauses within an incomplete
// one, or closes its side. What has already arrived is always read first:
// the tool writes each request at once and waits for its reply, so those
// bytes belong to the request. False when the connection must be dropped:
// the request grew too large, or it stayed incomplete as long as an idle
// connection may last.
bool ServiceServer::readRequest(int fd, std::string& request, bool& peerClosed) {
  const Deadline whole = Deadline::inMilliseconds(kConnectionIdleMs);
  while (true) {
    if (!readWaiting(fd, request, peerClosed))
      return false;
    if (request.size() > KivoLicenseCore::kMaxRequestBytes) {
      Logger::instance().warning(kLogTag, "Dropping a connection whose request exceeds %zu bytes",
                                 KivoLicenseCore::kMaxRequestBytes);
      return false;
    }
    if (peerClosed)
      return true;
    const bool complete = isCompleteRequest(request);
    if (complete && request.size() <= kSettleAboveBytes)
      return true;
    if (whole.passed()) {
      if (complete)
        return true;
      Logger::instance().warning(kLogTag,
                                 "Dropping a connection whose request stays incomplete for %d "
                                 "seconds",
                                 kConnectionIdleMs / 1000);
      return false;
    }
    const int gapMs = std::min(kRequestGapMs, whole.remainingMs());
    if (KivoLicenseCore::waitFor(fd, POLLIN, Deadline::inMilliseconds(gapMs)) < 0)
      return true;
  }
}

void ServiceServer::serve(Connection* connection) {
  const int fd = connection->fd.get();
  char chunk[kReadChunk];
  while (!stopping_.load()) {
    if (KivoLicenseCore::waitFor(fd, POLLIN, Deadline::inMilliseconds(kConnectionIdleMs)) < 0) {
      if (errno == ETIMEDOUT)
        Logger::instance().info(kLogTag, "Closing a connection idle for %d seconds",
                                kConnectionIdleMs / 1000);
      break;
    }
    const ssize_t first = ::recv(fd, chunk, sizeof(chunk), 0);
    if (first <= 0)
      break;  // the client shut its side down, or the connection failed
    std::string request(chunk, static_cast<size_t>(first));
    bool peerClosed = false;
    if (!readRequest(fd, request, peerClosed))
      break;
    if (!KivoLicenseCore::sendAll(fd, answer_(request), Deadline::inSeconds(kSendTimeoutSeconds)) ||
        peerClosed)
      break;
  }
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connection->finished = true;
    connection->fd.reset();
  }
  wake();
}

size_t ServiceServer::reap() {
  // Drained first: a connection that ends after this pokes the descriptor
  // again, so the main loop cannot miss it.
  if (wakeFd_.valid()) {
    uint64_t count = 0;
    while (::read(wakeFd_.get(), &count, sizeof(count)) > 0) {
    }
  }
  std::list<std::unique_ptr<Connection>> finished;
  size_t remaining = 0;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    remaining = connections_.size();
  }
  for (auto& connection : finished)
    connection->thread.join();
  return remaining;
}

void ServiceServer::stop() {
  listenFd_.reset();
  stopping_.store(true);
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& connection : connections_) {
      if (!connection->finished)
        ::shutdown(connection->fd.get(), SHUT_RDWR);
    }
    all.swap(connections_);
  }
  for (auto& connection : all)
    connection->thread.join();
}

size_t ServiceServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  return connections_.size();
}

void ServiceServer::wake() {
  if (!wakeFd_.valid())
    return;
  const uint64_t one = 1;
  const ssize_t written = ::write(wakeFd_.get(), &one, sizeof(one));
  (void)written;
}

}  // namespace Kivolicd
