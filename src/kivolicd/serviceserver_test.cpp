#include "serviceserver.h"

#include "kivolicensecore/socketio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivolicensecore/serviceprotocol.h"
#include "support/servicewire.h"

namespace Kivolicd {
namespace {

using KivoLicenseCore::kMaxRequestBytes;
using KivoTest::headerBytes;
using KivoTest::requestLine;
using KivoTest::ServiceConnection;
using KivoTest::waitUntil;

// A server on a free loopback port whose answer records every request it
// is given and replies "ok"; the main loop runs on a thread of its own.
class RecordingServer {
 public:
  // A request that contains "hold" is answered only once release() is
  // called.
  explicit RecordingServer(size_t maxConnections = ServiceServer::kMaxConnections)
      : server_(
            [this](const std::string& request) {
              std::unique_lock<std::mutex> lock(mutex_);
              requests_.push_back(request);
              released_.wait(lock, [this, &request] {
                return request.find("hold") == std::string::npos || release_;
              });
              return std::string("ok");
            },
            [] {}, maxConnections) {
    std::string error;
    listening_ = server_.listen(0, error);
    EXPECT_TRUE(listening_) << error;
    if (listening_)
      loop_ = std::thread([this] { run(); });
  }
  ~RecordingServer() {
    release();
    stop_.store(true);
    if (loop_.joinable())
      loop_.join();
    server_.stop();
  }
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  void run() {
    while (!stop_.load()) {
      // Ended connections are reaped on every round, so no wake-up is needed.
      server_.reap();
      if (KivoLicenseCore::waitFor(server_.listener(), KivoLicenseCore::SocketEvent::Readable,
                                   KivoLicenseCore::Deadline::inMilliseconds(50)) > 0)
        server_.acceptClients();
    }
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<std::string> requests_;
  ServiceServer server_;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// A get_settings request of `size` bytes in all: its key fills it, so any
// cut inside it leaves a request that looks whole.
std::string requestOfSize(size_t size) {
  const std::string head = headerBytes() + requestLine("get_settings", " -key ");
  return head + std::string(size - head.size(), 'k');
}

TEST(ServiceServerTest, LongRequestsAreAnsweredWholeOrRefusedWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent 100 ms apart
    bool answered;                    // else: closed without a reply
  };
  const std::string atLimit = requestOfSize(kMaxRequestBytes);
  const Case cases[] = {
      {"larger than one read", {requestOfSize(10000)}, true},
      {"at the limit", {atLimit}, true},
      {"one byte over the limit", {atLimit + "k"}, false},
      {"over the limit, the last byte late", {atLimit, "k"}, false},
      {"far over the limit", {atLimit + std::string(10000, 'k')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    ServiceConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    std::string sent;
    for (const std::string& bytes : c.writes) {
      if (!sent.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(connection.send(bytes));
      sent += bytes;
    }
    const std::string reply = connection.receive(500);
    // Compared by size first: the requests are too long to print.
    const std::vector<std::string> requests = server.requests();
    if (c.answered) {
      EXPECT_EQ(reply, "ok");
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].size(), sent.size());
      EXPECT_TRUE(requests[0] == sent);
    } else {
      EXPECT_EQ(reply, "");
      EXPECT_TRUE(connection.closedByPeer());
      EXPECT_EQ(requests.size(), 0u);
    }
  }
}

// Connections run short at three: the fourth and the fifth client each
// close the connection that has gone longest without a whole request,
// whether it is silent or sends one slowly; a connection whose request is
// being answered is kept.
TEST(ServiceServerTest, ConnectionsRunningShortCloseTheOldestWithoutAWholeRequest) {
  RecordingServer server(3);
  ServiceConnection answering(server.port());
  ASSERT_TRUE(answering.send(headerBytes() + requestLine("get_settings", " -key hold")));
  ASSERT_TRUE(
      waitUntil([&server] { return server.requests().size() == 1; }, std::chrono::seconds(10)));
  ServiceConnection slow(server.port());
  ASSERT_TRUE(slow.send(headerBytes() + requestLine("daemon_version").substr(0, 20)));
  // Blanks keep the request incomplete, and never leave the pause after
  // which it would be answered as it stands.
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling.load() && slow.send(" "))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  ServiceConnection second(server.port());
  ServiceConnection third(server.port());
  EXPECT_TRUE(second.connected() && third.connected());
  EXPECT_EQ(slow.receive(100, 5000), "");
  EXPECT_TRUE(slow.closedByPeer());
  trickling.store(false);
  trickle.join();

  ServiceConnection fourth(server.port());
  ASSERT_TRUE(fourth.connected());
  EXPECT_EQ(second.receive(100, 5000), "");
  EXPECT_TRUE(second.closedByPeer());
  for (ServiceConnection* kept : {&third, &fourth}) {
    ASSERT_TRUE(kept->send(headerBytes() + requestLine("daemon_version")));
    EXPECT_EQ(kept->receive(), "ok");
  }
  server.release();
  EXPECT_EQ(answering.receive(), "ok");
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace Kivolicd
