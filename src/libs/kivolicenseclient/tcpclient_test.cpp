#include "kivolicenseclient/tcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/uniquefd.h"
#include "support/logcapture.h"

namespace {

using KivoLicenseClient::TcpClient;
using KivoLicenseCore::UniqueFd;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string bigEndian(uint32_t word) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>(word >> 24);
  bytes[1] = static_cast<char>(word >> 16);
  bytes[2] = static_cast<char>(word >> 8);
  bytes[3] = static_cast<char>(word);
  return bytes;
}

std::string frame(const std::string& payload) {
  return bigEndian(0x80000001u) + bigEndian(static_cast<uint32_t>(payload.size())) + payload;
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  }
  return bytes;
}

const std::string kVersion1Abc(
    "\x80\x00\x00\x01"
    "abc",
    7);

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    hadOld_ = old != nullptr;
    if (hadOld_) {
      old_ = old;
    }
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (hadOld_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

// A peer on 127.0.0.1 that accepts one connection and plays a script on it
// in its own thread, recording what it reads. Every wait ends after 20 s or
// when the peer is destroyed, so a failing test cannot hang.
class ScriptedPeer {
 public:
  struct Step {
    enum Kind { Read, Write, Pause, Close, AwaitEof, TrickleUntilReset, Flood } kind;
    std::size_t count = 0;
    std::string bytes;
  };
  static Step read(std::size_t n) { return {Step::Read, n, {}}; }
  static Step write(std::string bytes) { return {Step::Write, 0, std::move(bytes)}; }
  static Step pause(std::size_t ms) { return {Step::Pause, ms, {}}; }
  static Step close() { return {Step::Close, 0, {}}; }
  // Reads until the client shuts down its sending side.
  static Step awaitEof() { return {Step::AwaitEof, 0, {}}; }
  // Sends a byte every 100 ms, without closing, until the client has closed.
  static Step trickleUntilReset() { return {Step::TrickleUntilReset, 0, {}}; }
  // Sends as fast as the client takes it, for at most 15 s or until the
  // client has closed.
  static Step flood() { return {Step::Flood, 0, {}}; }

  explicit ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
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

  ~ScriptedPeer() {
    if (stopWrite_.valid()) {
      (void)!::write(stopWrite_.get(), "x", 1);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  uint16_t port() const { return port_; }

  // Waits until the script has ended.
  void finish() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  const std::string& received() {
    finish();
    return received_;
  }
  bool sawEof() {
    finish();
    return sawEof_;
  }

 private:
  // True when `fd` has `events`; false on stop or after 20 s.
  bool wait(int fd, short events) {
    pollfd p[2] = {{fd, events, 0}, {stopRead_.get(), POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(p, 2, 20000);
      if (rc > 0) {
        return p[1].revents == 0;
      }
      if (rc == 0 || errno != EINTR) {
        return false;
      }
    }
  }

  bool stopRequested() {
    pollfd p{stopRead_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void run() {
    if (!wait(listen_.get(), POLLIN)) {
      return;
    }
    connection_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection_.valid()) {
      return;
    }
    char buffer[4096];
    for (const Step& step : script_) {
      switch (step.kind) {
        case Step::Read:
          for (std::size_t left = step.count; left > 0;) {
            if (!wait(connection_.get(), POLLIN)) {
              return;
            }
            const ssize_t n = ::recv(connection_.get(), buffer, std::min(left, sizeof buffer), 0);
            if (n <= 0) {
              return;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
            left -= static_cast<std::size_t>(n);
          }
          break;
        case Step::Write:
          if (::send(connection_.get(), step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(step.bytes.size())) {
            return;
          }
          break;
        case Step::Pause:
          std::this_thread::sleep_for(std::chrono::milliseconds(step.count));
          break;
        case Step::Close:
          connection_.reset();
          break;
        case Step::AwaitEof:
          for (;;) {
            if (!wait(connection_.get(), POLLIN)) {
              return;
            }
            const ssize_t n = ::recv(connection_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
              sawEof_ = n == 0;
              break;
            }
            received_.append(buffer, static_cast<std::size_t>(n));
          }
          break;
        case Step::TrickleUntilReset:
          for (int i = 0; i < 200; ++i) {
            if (::send(connection_.get(), "z", 1, MSG_NOSIGNAL) != 1) {
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          break;
        case Step::Flood: {
          // Blocking sends keep the client's receive buffer full; a send
          // time-out lets the stop request and the time bound be seen.
          const timeval sendTimeout{1, 0};
          ::setsockopt(connection_.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout,
                       sizeof sendTimeout);
          const std::string chunk(1 << 20, 'f');
          const auto end = Clock::now() + std::chrono::seconds(15);
          while (Clock::now() < end && !stopRequested()) {
            if (::send(connection_.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0 &&
                errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
              break;
            }
          }
          break;
        }
      }
    }
    // Closing at the end lets the client's drain finish at once.
    connection_.reset();
  }

  std::vector<Step> script_;
  UniqueFd listen_;
  UniqueFd connection_;
  // Written to on destruction, to end every wait.
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  uint16_t port_ = 0;
  std::string received_;
  bool sawEof_ = false;
  std::thread thread_;
};

using Peer = ScriptedPeer;

// A port on 127.0.0.1 that is bound but not (yet) listening: connecting to
// it is refused, and nobody else can take it meanwhile.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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
  uint16_t port() const { return port_; }
  bool listenNow() { return ::listen(fd_.get(), 4) == 0; }
  // Accepts one pending connection and closes it at once.
  bool acceptAndClose() {
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)).valid();
  }
  void closeNow() { fd_.reset(); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

TEST(TcpClientTest, StatusTexts) {
  const TcpClient client("localhost", 1);
  const std::vector<std::string> expected = {
      "TCP: Ok",
      "TCP: Error while connecting",
      "TCP: Error while sending data",
      "TCP: Error while receiving data",
      "TCP: Error while resolving the hostname",
      "TCP: Error while setting up the socket",
      "TCP: Error while initializing socket subsystem",
      "TCP: Remote side disconnected socket",
      "TCP: Received message length is out of bounds",
      "TCP: Length of message to receive is zero",
  };
  for (int32_t code = 0; code < 10; ++code) {
    EXPECT_EQ(client.statusText(code), expected[static_cast<std::size_t>(code)]) << code;
  }
  EXPECT_EQ(client.statusText(10), "");
  EXPECT_EQ(client.statusText(-1), "");
}

TEST(TcpClientTest, RequestBytesInBothProtocolVersions) {
  Peer peer({Peer::read(7), Peer::write(frame("hello")), Peer::read(3), Peer::write(frame("again")),
             Peer::awaitEof()});
  TcpClient client("127.0.0.1", peer.port());
  std::string error;
  ASSERT_TRUE(client.connect(error, 1)) << error;
  ASSERT_TRUE(client.isConnected());

  std::string reply;
  ASSERT_TRUE(client.request("abc", reply)) << reply;
  EXPECT_EQ(reply, "hello");
  client.setProtocolVersion(0);
  ASSERT_TRUE(client.request("abc", reply)) << reply;
  EXPECT_EQ(reply, "again");
  client.disconnect();

  EXPECT_EQ(peer.received(), kVersion1Abc + "abc");
  EXPECT_TRUE(peer.sawEof());
}

TEST(TcpClientTest, FramedReplyLengthBounds) {
  struct Case {
    uint32_t length;
    std::string error;  // "" when the reply must be accepted
  };
  const Case cases[] = {
      {5, ""},
      {65536, ""},
      {65537, "TCP: Received message length is out of bounds"},
      {0x80000000u, "TCP: Received message length is out of bounds"},
      {0xffffffffu, "TCP: Received message length is out of bounds"},
      {0, "TCP: Length of message to receive is zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string payload = c.error.empty() ? pattern(c.length) : std::string();
    Peer peer({Peer::read(7), Peer::write(bigEndian(0x80000001u) + bigEndian(c.length) + payload),
               Peer::awaitEof()});
    TcpClient client("127.0.0.1", peer.port());
    std::string error;
    ASSERT_TRUE(client.connect(error, 1)) << error;
    std::string reply;
    if (c.error.empty()) {
      ASSERT_TRUE(client.request("abc", reply)) << reply;
      EXPECT_EQ(reply, payload);
      EXPECT_TRUE(client.isConnected());
    } else {
      EXPECT_FALSE(client.request("abc", reply));
      EXPECT_EQ(reply, c.error);
      EXPECT_FALSE(client.isConnected());
    }
    client.disconnect();
    EXPECT_TRUE(peer.sawEof());
  }
}

TEST(TcpClientTest, FramedReplyArrivingInPieces) {
  const std::string payload = pattern(3000);
  const std::string bytes = frame(payload);
  // Header word and length word are split too, so both must be waited for.
  const std::vector<std::size_t> cuts = {2, 6, 700, 1500, 2900, bytes.size()};
  std::vector<Peer::Step> script = {Peer::read(7)};
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    script.push_back(Peer::write(bytes.substr(from, cut - from)));
    script.push_back(Peer::pause(40));
    from = cut;
  }
  script.push_back(Peer::awaitEof());
  Peer peer(script);

  TcpClient client("127.0.0.1", peer.port());
  std::string error;
  ASSERT_TRUE(client.connect(error, 1)) << error;
  std::string reply;
  ASSERT_TRUE(client.request("abc", reply)) << reply;
  EXPECT_EQ(reply.size(), payload.size());
  EXPECT_EQ(reply, payload);
}

TEST(TcpClientTest, UnframedReplies) {
  const ScopedEnv timeout("KIVOLICD_CLIENT_REPLY_TIMEOUT", "5");
  const std::string json = R"({"service_response":{"status":{"success":true}}})";
  const std::string large = "{" + pattern(5000);
  struct Case {
    const char* name;
    std::vector<Peer::Step> reply;
    std::string expected;
  };
  const Case cases[] = {
      {"plain json", {Peer::write(json)}, json},
      // Shorter than a header word and the connection stays open: no wait
      // for more bytes.
      {"two bytes", {Peer::write("{}")}, "{}"},
      // A header word with bit 0 clear is dropped; the rest arrives later.
      {"header 0x80000002",
       {Peer::write(bigEndian(0x80000002u)), Peer::pause(50), Peer::write(json)},
       json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Peer::Step> script = {Peer::read(7)};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    script.push_back(Peer::awaitEof());
    Peer peer(script);
    TcpClient client("127.0.0.1", peer.port());
    std::string error;
    ASSERT_TRUE(client.connect(error, 1)) << error;
    std::string reply;
    const auto start = Clock::now();
    ASSERT_TRUE(client.request("abc", reply)) << reply;
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(reply, c.expected);
  }

  // One receive of at most 4096 bytes; the rest stays unread.
  Peer peer({Peer::read(7), Peer::write(large), Peer::awaitEof()});
  TcpClient client("127.0.0.1", peer.port());
  std::string error;
  ASSERT_TRUE(client.connect(error, 1)) << error;
  std::string reply;
  ASSERT_TRUE(client.request("abc", reply)) << reply;
  EXPECT_GT(reply.size(), 0u);
  EXPECT_LE(reply.size(), 4096u);
  EXPECT_EQ(reply, large.substr(0, reply.size()));
}

TEST(TcpClientTest, PeerClosingBeforeOrDuringTheReply) {
  struct Case {
    const char* name;
    std::string sent;  // what the peer sends before it closes
  };
  const Case cases[] = {
      {"no reply", ""},
      {"only the header word", bigEndian(0x80000001u)},
      {"inside the length word", bigEndian(0x80000001u) + std::string(2, '\0')},
      {"inside the payload", bigEndian(0x80000001u) + bigEndian(10) + "abc"},
      {"after a header with bit 0 clear", bigEndian(0x80000002u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({Peer::read(7), Peer::write(c.sent), Peer::close()});
    TcpClient client("127.0.0.1", peer.port());
    std::string error;
    ASSERT_TRUE(client.connect(error, 1)) << error;
    std::string reply;
    EXPECT_FALSE(client.request("abc", reply));
    EXPECT_EQ(reply, "TCP: Remote side disconnected socket");
    EXPECT_FALSE(client.isConnected());

    // The failed client only serves disconnect and destruction now.
    EXPECT_FALSE(client.request("abc", reply));
    EXPECT_EQ(reply, "TCP: Error while sending data: Bad file descriptor");
    client.disconnect();
  }
}

TEST(TcpClientTest, ReplyWaitIsBoundedByTheEnvironment) {
  const ScopedEnv timeout("KIVOLICD_CLIENT_REPLY_TIMEOUT", "1");
  Peer peer({Peer::read(7), Peer::awaitEof()});
  TcpClient client("127.0.0.1", peer.port());
  std::string error;
  ASSERT_TRUE(client.connect(error, 1)) << error;
  std::string reply;
  const auto start = Clock::now();
  EXPECT_FALSE(client.request("abc", reply));
  const double elapsed = secondsSince(start);
  EXPECT_EQ(reply, "TCP: Error while receiving data: Connection timed out");
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_FALSE(client.isConnected());
  // The socket was closed, so the peer saw the end of the stream.
  EXPECT_TRUE(peer.sawEof());
  EXPECT_EQ(peer.received(), kVersion1Abc);
}

TEST(TcpClientTest, PeerClosingWhileWeSend) {
  Peer peer({Peer::close()});
  TcpClient client("127.0.0.1", peer.port());
  std::string error;
  ASSERT_TRUE(client.connect(error, 1)) << error;
  peer.finish();

  // Far more than the socket buffers hold, so sending goes on after the
  // peer's reset; without MSG_NOSIGNAL this would end the process.
  const std::string message(16 * 1024 * 1024, 'm');
  std::string reply;
  EXPECT_FALSE(client.request(message, reply));
  const std::string prefix = "TCP: Error while sending data: ";
  EXPECT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  EXPECT_TRUE(reply == prefix + "Broken pipe" || reply == prefix + "Connection reset by peer")
      << reply;
  EXPECT_FALSE(client.isConnected());
}

TEST(TcpClientTest, RefusedConnectionIsRetriedPerAttempts) {
  ReservedPort reserved;
  struct Case {
    int32_t attempts;
    double minSeconds;
    double maxSeconds;
  };
  const Case cases[] = {{0, 0.0, 0.5}, {1, 0.0, 0.5}, {3, 1.9, 3.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    TcpClient client("127.0.0.1", reserved.port());
    std::string error = "untouched";
    const auto start = Clock::now();
    EXPECT_FALSE(client.connect(error, c.attempts));
    const double elapsed = secondsSince(start);
    EXPECT_EQ(error, "TCP: Error while connecting: Connection refused");
    EXPECT_GE(elapsed, c.minSeconds);
    EXPECT_LT(elapsed, c.maxSeconds);
    EXPECT_FALSE(client.isConnected());
  }
}

TEST(TcpClientTest, UnlimitedAttemptsWaitForTheListener) {
  ReservedPort reserved;
  std::atomic<bool> listening{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    listening = reserved.listenNow();
  });
  TcpClient client("127.0.0.1", reserved.port());
  std::string error;
  const auto start = Clock::now();
  const bool connected = client.connect(error, -1);
  const double elapsed = secondsSince(start);
  opener.join();
  EXPECT_TRUE(listening);
  ASSERT_TRUE(connected) << error;
  EXPECT_GE(elapsed, 1.4);
  EXPECT_LT(elapsed, 4.0);
  EXPECT_TRUE(reserved.acceptAndClose());
  const auto drainStart = Clock::now();
  client.disconnect();
  EXPECT_LT(secondsSince(drainStart), 1.0);
}

TEST(TcpClientTest, DisconnectOfAResetConnectionLogsTheShutdownFailure) {
  ReservedPort reserved;
  ASSERT_TRUE(reserved.listenNow());
  TcpClient client("127.0.0.1", reserved.port());
  std::string error;
  ASSERT_TRUE(client.connect(error, 1)) << error;
  // Closing the listener resets the connection nobody accepted.
  reserved.closeNow();
  KivoTest::LogCapture log(KivoLicenseCore::SILLY);
  client.disconnect();
  EXPECT_FALSE(client.isConnected());
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[ERROR] [tcpclient]: Failed to shutdown socket: Transport endpoint is not connected");
}

TEST(TcpClientTest, DottedAddressAndLocalhost) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Peer peer({Peer::read(7), Peer::write(frame("ok")), Peer::awaitEof()});
    TcpClient client(host, peer.port());
    std::string error;
    ASSERT_TRUE(client.connect(error, 0)) << error;
    std::string reply;
    ASSERT_TRUE(client.request("abc", reply)) << reply;
    EXPECT_EQ(reply, "ok");
  }

  // A dotted address is taken as it is: the peer listens on 127.0.0.1 only.
  Peer peer({});
  TcpClient client("127.0.0.2", peer.port());
  std::string error;
  EXPECT_FALSE(client.connect(error, 1));
  EXPECT_EQ(error, "TCP: Error while connecting: Connection refused");
}

TEST(TcpClientTest, DisconnectShutsDownAndDrains) {
  TcpClient never("127.0.0.1", 1);
  never.disconnect();
  never.disconnect();
  EXPECT_FALSE(never.isConnected());
  std::string reply;
  EXPECT_FALSE(never.request("abc", reply));
  EXPECT_EQ(reply, "TCP: Error while sending data: Bad file descriptor");

  // The peer sends more after our shutdown; the drain discards it.
  Peer peer({Peer::read(7), Peer::write(frame("hi")), Peer::awaitEof(), Peer::write(pattern(5000)),
             Peer::close()});
  TcpClient client("localhost", peer.port());
  std::string error;
  ASSERT_TRUE(client.connect(error, 1)) << error;
  ASSERT_TRUE(client.request("abc", reply)) << reply;
  EXPECT_EQ(reply, "hi");
  const auto start = Clock::now();
  client.disconnect();
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_FALSE(client.isConnected());
  EXPECT_TRUE(peer.sawEof());
  client.disconnect();
}

TEST(TcpClientTest, DrainEndsAfterFiveSecondsWhenThePeerNeverCloses) {
  // A peer that sends now and then, and one that never stops sending: data
  // that is always ready must not keep the drain going.
  const std::pair<const char*, Peer::Step> cases[] = {{"trickle", Peer::trickleUntilReset()},
                                                      {"flood", Peer::flood()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Peer peer({Peer::awaitEof(), c.second});
    {
      TcpClient client("127.0.0.1", peer.port());
      std::string error;
      ASSERT_TRUE(client.connect(error, 1)) << error;
      const auto start = Clock::now();
      client.disconnect();
      const double elapsed = secondsSince(start);
      EXPECT_GE(elapsed, 4.9);
      EXPECT_LT(elapsed, 7.0);
      EXPECT_FALSE(client.isConnected());
    }
    EXPECT_TRUE(peer.sawEof());
  }
}

}  // namespace
