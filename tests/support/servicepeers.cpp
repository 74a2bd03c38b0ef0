#include "support/servicepeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

namespace KivoTest {

using KivoLicenseCore::UniqueFd;
using Clock = std::chrono::steady_clock;

// ---- ScriptedPeer

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int stop[2];
  if (!listen_.valid() ||
      ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_.get(), 4) != 0 ||
      ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the listening socket";
    return;
  }
  stopRead_.reset(stop[0]);
  stopWrite_.reset(stop[1]);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  if (stopWrite_.valid())
    (void)!::write(stopWrite_.get(), "x", 1);
  finish();
}

void ScriptedPeer::finish() {
  if (thread_.joinable())
    thread_.join();
}

const std::string& ScriptedPeer::received() {
  finish();
  return received_;
}

bool ScriptedPeer::sawEof() {
  finish();
  return sawEof_;
}

// True when `fd` has `events`; false on stop or after 20 s.
bool ScriptedPeer::wait(int fd, short events) {
  pollfd p[2] = {{fd, events, 0}, {stopRead_.get(), POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(p, 2, 20000);
    if (rc > 0)
      return p[1].revents == 0;
    if (rc == 0 || errno != EINTR)
      return false;
  }
}

bool ScriptedPeer::stopRequested() {
  pollfd p{stopRead_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void ScriptedPeer::run() {
  if (!wait(listen_.get(), POLLIN))
    return;
  connection_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection_.valid())
    return;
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
  const int fd = connection_.get();
  switch (step.kind) {
    case Step::Read:
      for (std::size_t left = step.count; left > 0;) {
        const ssize_t n =
            wait(fd, POLLIN) ? ::recv(fd, buffer, std::min(left, sizeof buffer), 0) : -1;
        if (n <= 0) {
          go = false;
          return;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
      }
      return;
    case Step::Write:
      go = ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(step.bytes.size());
      return;
    case Step::Pause:
      std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
      return;
    case Step::Close:
      connection_.reset();
      return;
    case Step::AwaitEof:
      for (;;) {
        if (!wait(fd, POLLIN)) {
          go = false;
          return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          sawEof_ = n == 0;
          return;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    case Step::TrickleUntilReset:
      for (int i = 0; i < 200 && ::send(fd, "z", 1, MSG_NOSIGNAL) == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    case Step::Flood: {
      // Blocking sends keep the client's receive buffer full; a send
      // time-out lets the stop request and the time bound be seen.
      const timeval sendTimeout{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
      const std::string chunk(1 << 20, 'f');
      const auto end = Clock::now() + std::chrono::seconds(15);
      while (Clock::now() < end && !stopRequested()) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0 && errno != EAGAIN &&
            errno != EWOULDBLOCK && errno != EINTR) {
          break;
        }
      }
      return;
    }
  }
}

// ---- ScriptedService

ScriptedService::ScriptedService(std::vector<std::string> replies)
    : replies_(std::move(replies)), listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::listen(listen_.get(), 8) == 0 &&
      ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
  thread_ = std::thread([this]() { run(); });
}

ScriptedService::~ScriptedService() {
  stop_ = true;
  thread_.join();
}

std::vector<std::string> ScriptedService::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

void ScriptedService::run() {
  while (!stop_) {
    pollfd waiting{listen_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0)
      continue;
    UniqueFd connection(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid())
      continue;
    ++connections_;
    serve(connection.get());
  }
}

void ScriptedService::serve(int fd) {
  std::string request;
  while (readRequest(fd, request)) {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(request);
      index = requests_.size() - 1;
    }
    if (index >= replies_.size())
      return;
    const std::string& reply = replies_[index];
    for (size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return;
      sent += static_cast<size_t>(n);
    }
  }
}

bool ScriptedService::readRequest(int fd, std::string& request) {
  request.clear();
  char buffer[4096];
  while (!stop_) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, request.empty() ? 50 : 100);
    if (ready == 0) {
      if (!request.empty())
        return true;
      continue;
    }
    if (ready < 0)
      return false;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      return !request.empty();
    request.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// ---- Ports and the environment

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot reserve a port";
  }
  port_ = ntohs(address.sin_port);
}

bool ReservedPort::listenNow() {
  return ::listen(fd_.get(), 4) == 0;
}

bool ReservedPort::acceptAndClose() {
  return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid();
}

uint16_t closedPort() {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  hadOld_ = old != nullptr;
  if (hadOld_)
    old_ = old;
  ::setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadOld_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace KivoTest
