#include "serviceserver.h"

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
using KivoLicenseCore::NativeSocket;
using KivoLicenseCore::SocketEvent;
using KivoLicenseCore::UniqueSocket;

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
// The report key of connections whose owner cannot be found; no user's
// text is empty.
constexpr char kUnknownOwnerKey[] = "";

// Appends what has already arrived, up to one byte over the request
// limit. False when the connection failed.
bool readWaiting(NativeSocket socket, std::string& request, bool& peerClosed) {
  char chunk[kReadChunk];
  while (request.size() <= KivoLicenseCore::kMaxRequestBytes) {
    const std::ptrdiff_t more =
        KivoLicenseCore::receiveSome(socket, chunk, sizeof(chunk), Deadline::inMilliseconds(0));
    if (more > 0) {
      request.append(chunk, static_cast<size_t>(more));
    } else if (more == 0) {
      peerClosed = true;
      return true;
    } else {
      return errno == ETIMEDOUT;
    }
  }
  return true;
}

}  // namespace

struct ServiceServer::Connection {
  explicit Connection(UniqueSocket connected) : socket(std::move(connected)) {}
  // Closed by the connection's own thread, under connectionsMutex_, when it
  // sets `finished`; until then the main thread may shut it down.
  UniqueSocket socket;
  bool finished = false;
  std::thread thread;
};

ServiceServer::ServiceServer(Answer answer, std::function<void()> connectionEnded)
    : answer_(std::move(answer)),
      connectionEnded_(std::move(connectionEnded)),
      ownUser_(KivoLicenseCore::currentUser()),
      refusalReports_(kRefusalReportInterval) {}

ServiceServer::~ServiceServer() {
  stop();
}

bool ServiceServer::listen(uint16_t port, std::string& error) {
  return KivoLicenseCore::initializeSockets(error) &&
         KivoLicenseCore::listenOnLoopback(port, listener_, error);
}

uint16_t ServiceServer::port() const {
  return KivoLicenseCore::boundPort(listener_.get());
}

NativeSocket ServiceServer::listener() const {
  return connectionCount() < kMaxConnections ? listener_.get() : KivoLicenseCore::kInvalidSocket;
}

void ServiceServer::acceptClients() {
  while (connectionCount() < kMaxConnections) {
    UniqueSocket client = KivoLicenseCore::acceptClient(listener_.get());
    if (client.valid()) {
      if (admit(client.get()))
        start(std::move(client));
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
bool ServiceServer::admit(NativeSocket socket) {
  KivoLicenseCore::UserId owner{};
  std::string error;
  const bool found = KivoLicenseCore::peerSocketOwner(socket, owner, error);
  if (found && owner == ownUser_)
    return true;
  const std::string ownerText = KivoLicenseCore::userIdText(owner);
  const std::string key = found ? ownerText : kUnknownOwnerKey;
  if (refusalReports_.shouldReport(key, ReportLimiter::Clock::now())) {
    if (found)
      Logger::instance().warning(kLogTag,
                                 "Closed a connection of user id %s: only user id %s is served",
                                 ownerText.c_str(), KivoLicenseCore::userIdText(ownUser_).c_str());
    else
      Logger::instance().warning(kLogTag, "Closed a connection whose user cannot be found: %s",
                                 error.c_str());
  }
  return false;
}

void ServiceServer::start(UniqueSocket socket) {
  auto connection = std::make_unique<Connection>(std::move(socket));
  Connection* raw = connection.get();
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  try {
    raw->thread = std::thread(&ServiceServer::serve, this, raw);
  } catch (const std::system_error& e) {
    Logger::instance().warning(kLogTag, "Cannot start a connection thread: %s", e.what());
    return;  // `connection` closes the socket
  }
  connections_.push_back(std::move(connection));
}

// Reads until the request is whole, the client pauses within an incomplete
// one, or closes its side. What has already arrived is always read first:
// the tool writes each request at once and waits for its reply, so those
// bytes belong to the request. False when the connection must be dropped:
// the request grew too large, or it stayed incomplete as long as an idle
// connection may last.
bool ServiceServer::readRequest(NativeSocket socket, std::string& request, bool& peerClosed) {
  const Deadline whole = Deadline::inMilliseconds(kConnectionIdleMs);
  while (true) {
    if (!readWaiting(socket, request, peerClosed))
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
    if (KivoLicenseCore::waitFor(socket, SocketEvent::Readable, Deadline::inMilliseconds(gapMs)) <
        0)
      return true;
  }
}

void ServiceServer::serve(Connection* connection) {
  const NativeSocket socket = connection->socket.get();
  char chunk[kReadChunk];
  while (!stopping_.load()) {
    const std::ptrdiff_t first = KivoLicenseCore::receiveSome(
        socket, chunk, sizeof(chunk), Deadline::inMilliseconds(kConnectionIdleMs));
    if (first < 0 && errno == ETIMEDOUT) {
      Logger::instance().info(kLogTag, "Closing a connection idle for %d seconds",
                              kConnectionIdleMs / 1000);
      break;
    }
    if (first <= 0)
      break;  // the client shut its side down, or the connection failed
    std::string request(chunk, static_cast<size_t>(first));
    bool peerClosed = false;
    if (!readRequest(socket, request, peerClosed))
      break;
    if (!KivoLicenseCore::sendAll(socket, answer_(request),
                                  Deadline::inSeconds(kSendTimeoutSeconds)) ||
        peerClosed)
      break;
  }
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connection->finished = true;
    connection->socket.reset();
  }
  if (connectionEnded_)
    connectionEnded_();
}

size_t ServiceServer::reap() {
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
  listener_.reset();
  stopping_.store(true);
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& connection : connections_) {
      if (!connection->finished)
        KivoLicenseCore::shutdownBoth(connection->socket.get());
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

}  // namespace Kivolicd
