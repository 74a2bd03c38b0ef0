/*
 * Plays the far end of loopback connections for tests, each peer on its own thread. One peer
 * accepts a single connection and walks through a fixed script; the other takes connections one
 * after another and answers requests from a list of replies. Both look at stop_ between short
 * waits, so that their destructors can end the thread. The script's results are read only after
 * joining it, while the request list is guarded by a mutex and can be read at any time. Helpers
 * for ports and for temporary environment variables follow.
 */
#include "support/servicepeers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kivolicensecore/socketio.h"
#include "support/platform.h"

namespace KivoTest {

using KivoLicenseCore::Deadline;
using KivoLicenseCore::NativeSocket;
using KivoLicenseCore::SocketEvent;
using KivoLicenseCore::UniqueSocket;
using Clock = std::chrono::steady_clock;

namespace {

// A socket listening on 127.0.0.1; invalid after a failure.
UniqueSocket loopbackListener(uint16_t& port) {
  std::string error;
  UniqueSocket listener;
  if (!KivoLicenseCore::initializeSockets(error) ||
      !KivoLicenseCore::listenOnLoopback(0, listener, error)) {
    return UniqueSocket();
  }
  // Port 0 leaves the choice to the system, so the number has to be asked for afterwards. `port`
  // stays as it was after a failure.
  port = KivoLicenseCore::boundPort(listener.get());
  return listener;
}

}  // namespace

// ---- ScriptedPeer

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listen_ = loopbackListener(port_);
  if (!listen_.valid()) {
    ADD_FAILURE() << "cannot set up the listening socket";
    return;
  }
  // The socket already listens here, so a client may connect before the thread first runs.
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  // Set before joining, or a wait for a silent client could hold the destructor for up to 20 s.
  stop_ = true;
  finish();
}

void ScriptedPeer::finish() {
  if (thread_.joinable())
    thread_.join();
}

// Blocks until the script has ended. The join is also what makes `received_` readable without a
// lock, since the thread appends to it.
const std::string& ScriptedPeer::received() {
  finish();
  return received_;
}

bool ScriptedPeer::sawEof() {
  finish();
  return sawEof_;
}

// True when `socket` is ready for `event`; false on stop or after 20 s.
// Short waits let the stop request be seen.
bool ScriptedPeer::wait(NativeSocket socket, SocketEvent event) {
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!stop_ && Clock::now() < end) {
    if (KivoLicenseCore::waitFor(socket, event, Deadline::inMilliseconds(50)) == 1)
      return !stop_;
    if (errno != ETIMEDOUT && errno != EINTR)
      return false;
  }
  return false;
}

void ScriptedPeer::run() {
  // A client may vanish between the wait and the accept, so these errors lead back to waiting.
  do {
    if (!wait(listen_.get(), SocketEvent::Readable))
      return;
    connection_ = KivoLicenseCore::acceptClient(listen_.get());
  } while (!connection_.valid() && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED));
  if (!connection_.valid())
    return;
  // A step that clears `go` ends the run without the reset below, so the connection is not closed
  // at that point.
  bool go = true;
  for (const Step& step : script_) {
    play(step, go);
    if (!go)
      return;
  }
  // Closing at the end lets the client's drain finish at once.
  connection_.reset();
}

// Plays one step; clears `go` when the script must end here.
void ScriptedPeer::play(const Step& step, bool& go) {
  char buffer[4096];
  const NativeSocket fd = connection_.get();
  const Deadline later = Deadline::inSeconds(20);
  switch (step.kind) {
    case Step::Read:
      // Takes exactly `count` bytes and leaves later ones for the next step: for 5000 it asks for
      // at most 4096, then for the 904 left if all of those came. An early end of input stops the
      // script.
      for (std::size_t left = step.count; left > 0;) {
        const std::ptrdiff_t n =
            wait(fd, SocketEvent::Readable)
                ? KivoLicenseCore::receiveSome(fd, buffer, std::min(left, sizeof buffer), later)
                : -1;
        if (n <= 0) {
          go = false;
          return;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
      }
      return;
    case Step::Write:
      go = KivoLicenseCore::sendAll(fd, step.bytes, later);
      return;
    case Step::Pause:
      // Here `count` is in milliseconds, not bytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
      return;
    case Step::Close:
      connection_.reset();
      return;
    case Step::AwaitEof:
      for (;;) {
        if (!wait(fd, SocketEvent::Readable)) {
          go = false;
          return;
        }
        const std::ptrdiff_t n = KivoLicenseCore::receiveSome(fd, buffer, sizeof buffer, later);
        if (n <= 0) {
          // Only an orderly close counts as end of file; a reset gives a negative result and
          // leaves this false. The script goes on in both cases.
          sawEof_ = n == 0;
          return;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    case Step::TrickleUntilReset:
      // The pauses alone add up to 20 s (200 times 100 ms) if no send fails before that.
      for (int i = 0; i < 200 && KivoLicenseCore::sendAll(fd, "z", Deadline::inSeconds(1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    case Step::Flood: {
      // Sends bounded by a second keep the client's receive buffer full
      // and still let the stop request and the time bound be seen.
      const std::string chunk(1 << 20, 'f');
      const auto end = Clock::now() + std::chrono::seconds(15);
      while (Clock::now() < end && !stop_) {
        // A timed-out send is the expected state once the client's buffer is full, so only other
        // errors end the flood.
        if (!KivoLicenseCore::sendAll(fd, chunk, Deadline::inSeconds(1)) && errno != ETIMEDOUT &&
            errno != EAGAIN && errno != EINTR) {
          break;
        }
      }
      return;
    }
  }
}

// ---- ScriptedService

ScriptedService::ScriptedService(std::vector<std::string> replies) : replies_(std::move(replies)) {
  listen_ = loopbackListener(port_);
  thread_ = std::thread([this]() { run(); });
}

ScriptedService::~ScriptedService() {
  stop_ = true;
  thread_.join();
}

// Returns a copy made under the lock, since the thread may be adding requests meanwhile.
std::vector<std::string> ScriptedService::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

void ScriptedService::run() {
  while (!stop_) {
    if (KivoLicenseCore::waitFor(listen_.get(), SocketEvent::Readable,
                                 Deadline::inMilliseconds(50)) != 1)
      continue;
    UniqueSocket connection = KivoLicenseCore::acceptClient(listen_.get());
    if (!connection.valid())
      continue;
    ++connections_;
    // Connections are served one at a time: the next is accepted only after this call returns.
    serve(connection.get());
  }
}

void ScriptedService::serve(NativeSocket fd) {
  std::string request;
  while (readRequest(fd, request)) {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(request);
      // The index counts requests over all connections, so a client that reconnects gets the next
      // reply, not the first again. With two replies, the third request is recorded but gets no
      // answer, and serving its connection ends.
      index = requests_.size() - 1;
    }
    if (index >= replies_.size())
      return;
    const std::string& reply = replies_[index];
    if (!KivoLicenseCore::sendAll(fd, reply, Deadline::inSeconds(20)))
      return;
  }
}

bool ScriptedService::readRequest(NativeSocket fd, std::string& request) {
  request.clear();
  char buffer[4096];
  while (!stop_) {
    // The content is not parsed: a request ends when 100 ms pass with no more bytes. Before its
    // first byte, the 50 ms waits only give stop_ a chance to be seen.
    const std::ptrdiff_t n = KivoLicenseCore::receiveSome(
        fd, buffer, sizeof(buffer), Deadline::inMilliseconds(request.empty() ? 50 : 100));
    if (n < 0 && errno == ETIMEDOUT) {
      if (!request.empty())
        return true;
      continue;
    }
    // When the connection ends or fails, bytes already received still count as a request.
    if (n <= 0)
      return !request.empty();
    request.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// ---- Ports and the environment

ReservedPort::ReservedPort() {
  if (!bindLoopbackOnly(fd_, port_))
    ADD_FAILURE() << "cannot reserve a port";
}

bool ReservedPort::listenNow() {
  return startListening(fd_.get(), 4);
}

bool ReservedPort::acceptAndClose() {
  UniqueSocket client;
  // A failed accept is tried again, up to 100 times, but 5 s without a client gives up at once.
  for (int attempt = 0; attempt < 100 && !client.valid(); ++attempt) {
    if (KivoLicenseCore::waitFor(fd_.get(), SocketEvent::Readable, Deadline::inSeconds(5)) != 1)
      return false;
    client = KivoLicenseCore::acceptClient(fd_.get());
  }
  return client.valid();
}

// The socket goes out of scope on return, which leaves a port number that was just free. 0 means
// that binding failed.
uint16_t closedPort() {
  UniqueSocket socket;
  uint16_t port = 0;
  return bindLoopbackOnly(socket, port) ? port : 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Kept apart from the value, so that a variable that was set but empty is restored as empty and
  // not removed.
  hadOld_ = old != nullptr;
  if (hadOld_)
    old_ = old;
  setEnvironment(name, value);
}

// Nested scopes for one name restore correctly because they are destroyed in reverse order.
ScopedEnv::~ScopedEnv() {
  if (hadOld_)
    setEnvironment(name_, old_);
  else
    unsetEnvironment(name_);
}

}  // namespace KivoTest
