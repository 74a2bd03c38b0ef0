#include "serviceserver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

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
using KivoLicenseCore::UniqueSocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kLogTag[] = "licenseservice";
// A connection that sends nothing for this long is closed.
constexpr std::chrono::milliseconds kConnectionIdle(60 * 1000);
// A request that is not yet whole (isCompleteRequest) is answered as it
// stands once the client has sent nothing more for this long; a whole one is
// answered at once unless it is longer than kSettleAboveBytes.
constexpr std::chrono::milliseconds kRequestGap(250);
// Bounds a send to a client that stopped reading.
constexpr int kSendTimeoutSeconds = 60;
// How much one recv() takes.
constexpr size_t kReadChunk = 4096;
// A longer request may arrive in several TCP segments even when the client
// wrote it at once, and one cut inside its last value looks whole: it is
// taken only once the client has paused for kRequestGap.
constexpr size_t kSettleAboveBytes = 16 * 1024;
// A request may wait a minute on the license server; this many are answered
// at once and the rest wait their turn. The threads start as they are needed.
constexpr size_t kWorkerThreads = 16;
// Descriptors left to what answering opens: the log, settings files, HTTPS.
constexpr size_t kReservedDescriptors = 64;
// What the unfinished requests of all connections may hold together; beyond
// it connections are closed as when there are too many.
constexpr size_t kMaxBufferedBytes = 16 * 1024 * 1024;
// Refused and dropped connections are logged at most this often per key.
constexpr std::chrono::minutes kReportInterval(1);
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

// Wakes the serving thread; a byte already waiting does that as well.
void poke(NativeSocket wakeWrite) {
  KivoLicenseCore::sendAll(wakeWrite, std::string(1, '\0'), Deadline::inMilliseconds(0));
}

void drain(NativeSocket wakeRead) {
  char bytes[256];
  while (KivoLicenseCore::receiveSome(wakeRead, bytes, sizeof(bytes), Deadline::inMilliseconds(0)) >
         0) {
  }
}

int msUntil(Clock::time_point at, Clock::time_point now) {
  if (at <= now)
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace

struct ServiceServer::Connection {
  explicit Connection(UniqueSocket connected) : socket(std::move(connected)) {}
  UniqueSocket socket;
  ConnectionList::iterator self;
  std::string request;
  // The accept or the last reply: the idle time counts from it.
  Clock::time_point lastReply = Clock::now();
  Clock::time_point firstByte;
  Clock::time_point lastByte;
  bool peerClosed = false;
  // While set, a worker owns `socket` and `request` and the serving thread
  // leaves them alone.
  bool beingAnswered = false;
  // Set by the worker: the connection goes on after the reply.
  bool keep = false;
};

ServiceServer::ServiceServer(Answer answer, std::function<void()> connectionEnded,
                             size_t maxConnections)
    : answer_(std::move(answer)),
      connectionEnded_(std::move(connectionEnded)),
      ownUser_(KivoLicenseCore::currentUser()),
      maxConnections_(std::max<size_t>(maxConnections, 1)),
      refusalReports_(kReportInterval),
      dropReports_(kReportInterval) {}

ServiceServer::~ServiceServer() {
  stop();
}

bool ServiceServer::listen(uint16_t port, std::string& error) {
  if (!KivoLicenseCore::initializeSockets(error) ||
      !KivoLicenseCore::listenOnLoopback(port, listener_, error) ||
      !KivoLicenseCore::openWakePair(wakeRead_, wakeWrite_, error))
    return false;
  const size_t sockets = KivoLicenseCore::raiseSocketLimit();
  if (sockets != SIZE_MAX) {
    const size_t usable =
        sockets > 2 * kReservedDescriptors ? sockets - kReservedDescriptors : sockets / 2;
    maxConnections_ = std::max<size_t>(std::min(maxConnections_, usable), 1);
  }
  try {
    loopThread_ = std::thread(&ServiceServer::loop, this);
  } catch (const std::system_error& e) {
    error = std::string("Cannot start the connection thread: ") + e.what();
    return false;
  }
  return true;
}

uint16_t ServiceServer::port() const {
  return KivoLicenseCore::boundPort(listener_.get());
}

// One over the limit is taken: the serving thread then closes the oldest
// connection without a whole request, if there is one.
NativeSocket ServiceServer::listener() const {
  return open_.load() <= maxConnections_ ? listener_.get() : KivoLicenseCore::kInvalidSocket;
}

// Takes every waiting client before looking at their owners: where a look
// reads the whole connection table (Windows), a burst of clients then costs
// one read, not one each, so the service keeps up with hundreds of them.
void ServiceServer::acceptClients() {
  bool waiting = true;
  while (waiting && open_.load() <= maxConnections_) {
    std::vector<UniqueSocket> accepted;
    bool failed = false;
    while (open_.load() + accepted.size() <= maxConnections_) {
      UniqueSocket client = KivoLicenseCore::acceptClient(listener_.get());
      if (client.valid()) {
        accepted.push_back(std::move(client));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Logger::instance().warning(kLogTag, "Accepting a connection failed: %s",
                                   KivoLicenseCore::lastSystemErrorMessage().c_str());
        failed = true;
      }
      waiting = false;
      break;
    }
    admit(accepted);
    if (failed) {
      // Out of descriptors, for instance: let others finish first.
      KivoLicenseCore::sleepMs(100);
    }
  }
}

// The port is reachable by every local user; the settings and the login
// it serves belong to one. Checked before a byte is read, on the accepting
// thread, so a refused connection never holds a slot.
void ServiceServer::admit(std::vector<UniqueSocket>& accepted) {
  if (accepted.empty())
    return;
  std::vector<NativeSocket> sockets;
  for (const UniqueSocket& socket : accepted)
    sockets.push_back(socket.get());
  const std::vector<KivoLicenseCore::PeerOwner> owners = KivoLicenseCore::peerSocketOwners(sockets);
  std::vector<UniqueSocket> admitted;
  for (size_t i = 0; i < accepted.size(); ++i) {
    if (owners[i].found && owners[i].owner == ownUser_)
      admitted.push_back(std::move(accepted[i]));
    else
      reportRefusal(owners[i]);
  }
  if (admitted.empty())
    return;
  // Counted before the serving thread can close them.
  open_ += admitted.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (UniqueSocket& socket : admitted)
      accepted_.push_back(std::move(socket));
  }
  poke(wakeWrite_.get());
}

void ServiceServer::reportRefusal(const KivoLicenseCore::PeerOwner& peer) {
  const std::string ownerText = KivoLicenseCore::userIdText(peer.owner);
  const std::string key = peer.found ? ownerText : kUnknownOwnerKey;
  if (!refusalReports_.shouldReport(key, ReportLimiter::Clock::now()))
    return;
  if (peer.found)
    Logger::instance().warning(kLogTag,
                               "Closed a connection of user id %s: only user id %s is served",
                               ownerText.c_str(), KivoLicenseCore::userIdText(ownUser_).c_str());
  else
    Logger::instance().warning(kLogTag, "Closed a connection whose user cannot be found: %s",
                               peer.error.c_str());
}

size_t ServiceServer::reap() {
  return open_.load();
}

void ServiceServer::stop() {
  listener_.reset();
  if (!loopThread_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
    // Ends a reply's send to a client that does not read.
    for (Connection* connection : beingAnswered_)
      KivoLicenseCore::shutdownBoth(connection->socket.get());
  }
  workAvailable_.notify_all();
  poke(wakeWrite_.get());
  loopThread_.join();
}

// The serving thread: waits on the wake-up socket and every connection not
// being answered, reads what is there and hands whole requests to workers.
void ServiceServer::loop() {
  std::vector<KivoLicenseCore::SocketReadiness> sockets;
  std::vector<ConnectionList::iterator> polled;
  while (!stopping_.load()) {
    takeHandedOver();
    const int timeoutMs = expireConnections();
    sockets.assign(1, {wakeRead_.get(), false});
    polled.clear();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (!(*it)->beingAnswered) {
        sockets.push_back({(*it)->socket.get(), false});
        polled.push_back(it);
      }
    }
    if (KivoLicenseCore::waitForAnyReadable(sockets, timeoutMs) < 0) {
      Logger::instance().error(kLogTag, "Waiting on connections failed: %s",
                               KivoLicenseCore::lastSystemErrorMessage().c_str());
      KivoLicenseCore::sleepMs(100);
      continue;
    }
    if (sockets[0].readable)
      drain(wakeRead_.get());
    // readFrom() closes only the connection it reads, so the other
    // iterators stay valid.
    for (size_t i = 0; i < polled.size(); ++i) {
      if (sockets[i + 1].readable)
        readFrom(polled[i]);
    }
    makeRoom();
  }
  endWorkers();
  while (!connections_.empty())
    close(connections_.begin());
}

// Takes the accepted connections and those whose reply has gone out.
void ServiceServer::takeHandedOver() {
  std::vector<UniqueSocket> accepted;
  std::vector<Connection*> answered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted.swap(accepted_);
    answered.swap(answered_);
  }
  for (Connection* connection : answered) {
    connection->beingAnswered = false;
    if (!connection->keep) {
      close(connection->self);
      continue;
    }
    bufferedBytes_ -= connection->request.size();
    connection->request.clear();
    connection->lastReply = Clock::now();
    // The list runs from the longest without a reply to the most recent.
    connections_.splice(connections_.end(), connections_, connection->self);
  }
  for (UniqueSocket& socket : accepted) {
    connections_.push_back(std::make_unique<Connection>(std::move(socket)));
    connections_.back()->self = std::prev(connections_.end());
  }
  makeRoom();
}

// Closes the connections idle too long, answers requests whose client has
// paused and drops those that stay incomplete. The milliseconds until the
// next such moment, -1 when there is none.
int ServiceServer::expireConnections() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (auto it = connections_.begin(); it != connections_.end();) {
    const auto current = it++;
    Connection& connection = **current;
    if (connection.beingAnswered)
      continue;
    if (connection.request.empty()) {
      const Clock::time_point idleEnd = connection.lastReply + kConnectionIdle;
      if (now < idleEnd) {
        next = std::min(next, idleEnd);
        continue;
      }
      Logger::instance().info(kLogTag, "Closing a connection idle for %d seconds",
                              static_cast<int>(kConnectionIdle.count() / 1000));
      close(current);
      continue;
    }
    const Clock::time_point gapEnd = connection.lastByte + kRequestGap;
    const Clock::time_point wholeEnd = connection.firstByte + kConnectionIdle;
    if (now >= gapEnd || (now >= wholeEnd && isCompleteRequest(connection.request))) {
      dispatch(connection);
    } else if (now >= wholeEnd) {
      Logger::instance().warning(kLogTag,
                                 "Dropping a connection whose request stays incomplete for %d "
                                 "seconds",
                                 static_cast<int>(kConnectionIdle.count() / 1000));
      close(current);
    } else {
      next = std::min({next, gapEnd, wholeEnd});
    }
  }
  return next == Clock::time_point::max() ? -1 : msUntil(next, now);
}

// What has already arrived is always read first: the tool writes each
// request at once and waits for its reply, so those bytes belong to the
// request.
void ServiceServer::readFrom(ConnectionList::iterator it) {
  Connection& connection = **it;
  const size_t before = connection.request.size();
  bool peerClosed = false;
  const bool read = readWaiting(connection.socket.get(), connection.request, peerClosed);
  bufferedBytes_ += connection.request.size() - before;
  if (!read) {
    close(it);
    return;
  }
  if (connection.request.size() > KivoLicenseCore::kMaxRequestBytes) {
    Logger::instance().warning(kLogTag, "Dropping a connection whose request exceeds %zu bytes",
                               KivoLicenseCore::kMaxRequestBytes);
    close(it);
    return;
  }
  if (connection.request.empty()) {
    if (peerClosed)
      close(it);  // the client shut its side down between requests
    return;
  }
  const Clock::time_point now = Clock::now();
  if (before == 0)
    connection.firstByte = now;
  if (connection.request.size() > before)
    connection.lastByte = now;
  connection.peerClosed = peerClosed;
  if (peerClosed ||
      (isCompleteRequest(connection.request) && connection.request.size() <= kSettleAboveBytes))
    dispatch(connection);
}

void ServiceServer::dispatch(Connection& connection) {
  connection.beingAnswered = true;
  bool another = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(&connection);
    another = requests_.size() > waitingWorkers_ && workers_.size() < kWorkerThreads;
  }
  if (another) {
    try {
      workers_.emplace_back(&ServiceServer::work, this);
    } catch (const std::system_error& e) {
      // The running workers take the request in turn.
      Logger::instance().warning(kLogTag, "Cannot start a connection thread: %s", e.what());
    }
  }
  workAvailable_.notify_one();
}

// Closes, while there are too many connections or too many buffered bytes,
// the connection longest without a reply that holds no whole request.
void ServiceServer::makeRoom() {
  while (connections_.size() > maxConnections_ || bufferedBytes_ > kMaxBufferedBytes) {
    const auto victim = std::find_if(connections_.begin(), connections_.end(), [](const auto& c) {
      return !c->beingAnswered && !isCompleteRequest(c->request);
    });
    if (victim == connections_.end())
      return;
    if (dropReports_.shouldReport("", ReportLimiter::Clock::now()))
      Logger::instance().info(kLogTag,
                              "Closing the oldest connection without a request: %zu connections "
                              "are open",
                              connections_.size());
    close(victim);
  }
}

void ServiceServer::close(ConnectionList::iterator it) {
  bufferedBytes_ -= (*it)->request.size();
  connections_.erase(it);
  --open_;
  if (connectionEnded_)
    connectionEnded_();
}

// A worker: answers one whole request at a time and hands the connection
// back to the serving thread.
void ServiceServer::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++waitingWorkers_;
    workAvailable_.wait(lock, [this] { return stopping_.load() || !requests_.empty(); });
    --waitingWorkers_;
    if (stopping_.load())
      return;
    Connection* connection = requests_.front();
    requests_.pop_front();
    beingAnswered_.push_back(connection);
    lock.unlock();
    const bool sent =
        KivoLicenseCore::sendAll(connection->socket.get(), answer_(connection->request),
                                 Deadline::inSeconds(kSendTimeoutSeconds));
    connection->keep = sent && !connection->peerClosed;
    lock.lock();
    beingAnswered_.erase(std::find(beingAnswered_.begin(), beingAnswered_.end(), connection));
    answered_.push_back(connection);
    poke(wakeWrite_.get());
  }
}

// Waits for the requests being answered; those still queued are dropped.
void ServiceServer::endWorkers() {
  workAvailable_.notify_all();
  for (std::thread& worker : workers_)
    worker.join();
  workers_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  answered_.clear();
}

}  // namespace Kivolicd
