/*
 * Exercises the client's socket exchange over loopback against scripted peers and checks reply
 * bytes, error texts and elapsed times. A typical test lists the peer's steps, connects a client
 * to its port, sends a request and compares the reply or error, which share one string. The peer's
 * read steps count the request's bytes: 7 for "abc" under protocol version 1, a 4-byte header word
 * and three letters. Reserved ports cover a listener that is absent, late or gone. The client
 * takes its reply time-out from the environment when constructed, so tests that shorten it set the
 * variable first.
 */
#include "kivolicenseclient/tcpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/serviceprotocol.h"
#include "support/logcapture.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"

namespace {

using KivoLicenseClient::TcpClient;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Repeatable letters in which lost, repeated or shifted bytes show up. The i / 26 term moves each
// row of 26 on by one letter: index 0 gives 'a' and index 26 gives (182 + 1) % 26 = 1, 'b'. The
// sequence repeats only after 676 bytes, which does not divide the client's 1024-byte chunk.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  }
  return bytes;
}

// The explicit length keeps the zero bytes, at which a plain C string would end. The literal is
// split because "\x01abc" would read the letters as further hex digits.
const std::string kVersion1Abc(
    "\x80\x00\x00\x01"
    "abc",
    7);

using KivoTest::bigEndian;
using KivoTest::frame;
using KivoTest::ReservedPort;
using KivoTest::ScopedEnv;
using Peer = KivoTest::ScriptedPeer;

// What the service puts on the wire, in both forms, reaches the caller as
// the reply's JSON; and the client's request reaches the service's reader.
TEST(TcpClientTest, ReplyBytesOfTheServiceSideAreRead) {
  // The 3000-character message takes the framed reply past one 1024-byte chunk, so its payload
  // needs more than one receive.
  const KivoLicenseCore::ServiceReply reply{"3.4.0", false, 303, std::string(3000, 'm')};
  const std::string json = KivoLicenseCore::replyJson(reply);
  for (bool framed : {true, false}) {
    SCOPED_TRACE(framed);
    const std::string line = KivoTest::requestLine("get_settings", " -key x");
    // Version 1 puts a 4-byte header word before the line and version 0 sends the line alone, so
    // the count to read differs by 4.
    Peer peer({Peer::read((framed ? 4 : 0) + line.size()),
               Peer::write(framed ? KivoLicenseCore::frameMessage(json) : json), Peer::awaitEof()});
    TcpClient client("127.0.0.1", peer.port());
    if (!framed) {
      client.setProtocolVersion(0);
    }
    std::string error;
    ASSERT_TRUE(client.connect(error, 1)) << error;
    std::string replyOrError;
    ASSERT_TRUE(client.request(line, replyOrError)) << replyOrError;
    EXPECT_EQ(replyOrError, json);
    // Gives the peer the end of stream that its last step waits for, before its record is
    // examined.
    client.disconnect();

    const std::string received = peer.received();
    EXPECT_EQ(received.size() >= 4 && KivoLicenseCore::readBigEndian(received.data()) ==
                                          KivoLicenseCore::kProtocolHeader,
              framed);
    KivoLicenseCore::RequestLine request;
    ASSERT_TRUE(KivoLicenseCore::parseRequestLine(received.substr(framed ? 4 : 0), request, error))
        << error;
    EXPECT_EQ(request.operation, "get_settings");
    EXPECT_EQ(request.key, std::string("x"));
  }
}

TEST(TcpClientTest, RequestBytesInBothProtocolVersions) {
  // One connection serves both exchanges: 4 + 3 bytes with the header word, then 3 bytes once
  // version 0 is set. The replies stay framed, since the client tells their form from the reply
  // itself and not from its own version.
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
  // 65536 is the largest length accepted and 65537 the first refused. The two largest values would
  // be negative as signed 32-bit numbers, so they show that the length is compared unsigned and
  // cannot slip under the limit.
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
    // A refused length comes without payload, so the client has to decide from the length word
    // alone; waiting for the bytes announced would run into the reply time-out.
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
      // A refused length leaves unknown bytes in the stream, so request() closes the socket; after
      // an accepted reply it stays open for another exchange.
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
    // The pause lets the client see a partial word: with 2 header bytes peeked and bit 7 set, it
    // sleeps and peeks again until all 4 are there.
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
  // Must come before the clients are constructed. A client that wrongly waits for more bytes then
  // fails after 5 seconds instead of 120.
  const ScopedEnv timeout("KIVOLICD_CLIENT_REPLY_TIMEOUT", "5");
  const std::string json = R"({"service_response":{"status":{"success":true}}})";
  // The leading '{' is 0x7b, with bit 7 clear, so the reply is taken as unframed after the first
  // byte. Its 5001 bytes exceed the limit of a single receive.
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
    // Well below the 5-second time-out, so a reply that came only after waiting for a full header
    // word would fail here.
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
  // A stream receive may return any part of what was sent, so only the range and the matching
  // prefix can be checked.
  EXPECT_GT(reply.size(), 0u);
  EXPECT_LE(reply.size(), 4096u);
  EXPECT_EQ(reply, large.substr(0, reply.size()));
}

TEST(TcpClientTest, PeerClosingBeforeOrDuringTheReply) {
  struct Case {
    const char* name;
    std::string sent;  // what the peer sends before it closes
  };
  // The peer stops at successive stages of the reply. With no bytes at all the header peek returns
  // 0, which counts as unframed, and the following receive reports the close; inside the payload,
  // 3 of the 10 announced bytes arrive.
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
    // The failed request closed the socket, so send() reports EBADF before any network call and
    // replaces the earlier text.
    EXPECT_EQ(reply, "TCP: Error while sending data: Bad file descriptor");
    client.disconnect();
  }
}

TEST(TcpClientTest, ReplyWaitIsBoundedByTheEnvironment) {
  // Set before the client exists, because the constructor reads the variable once.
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
  // The lower bound shows that the client really waited its second; the upper one leaves room for
  // a slow machine.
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
  // Which error appears depends on whether a send meets the reset itself or a connection already
  // broken by it.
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
  // 0 and 1 both mean a single call without a sleep. 3 means three calls with two one-second
  // sleeps between them, about 2 seconds.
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
  // The port opens after 1.5 seconds. With calls at about 0, 1 and 2 seconds, the third is the one
  // that connects.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    listening = reserved.listenNow();
  });
  TcpClient client("127.0.0.1", reserved.port());
  std::string error;
  const auto start = Clock::now();
  const bool connected = client.connect(error, -1);
  const double elapsed = secondsSince(start);
  // Joined before the first ASSERT, whose early return would destroy a joinable thread and end the
  // process.
  opener.join();
  EXPECT_TRUE(listening);
  ASSERT_TRUE(connected) << error;
  EXPECT_GE(elapsed, 1.4);
  EXPECT_LT(elapsed, 4.0);
  // With the accepted side closed, the drain in disconnect() meets the end of the stream at once
  // instead of using its 5 seconds.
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
  // Capturing starts after the connect, so the one line expected below can only come from
  // disconnect(). The failed shutdown also makes it skip the drain and close the socket directly.
  KivoTest::LogCapture log(KivoLicenseCore::SILLY);
  client.disconnect();
  EXPECT_FALSE(client.isConnected());
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[ERROR] [tcpclient]: Failed to shutdown socket: Transport endpoint is not connected");
}

TEST(TcpClientTest, DottedAddressAndLocalhost) {
  // The name skips the resolver and uses the loopback constant, while the dotted form goes through
  // resolveIpv4(); both must reach the same peer.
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
  // Port 1 is not contacted, since without a connect both disconnect() and request() stop at the
  // invalid socket.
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
  // The 5000 bytes take several 1024-byte reads, and the drain ends as soon as the peer closes,
  // not at its time limit.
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
    // The peer starts sending only after it has seen the client's shutdown, so all its data falls
    // into the drain.
    Peer peer({Peer::awaitEof(), c.second});
    {
      TcpClient client("127.0.0.1", peer.port());
      std::string error;
      ASSERT_TRUE(client.connect(error, 1)) << error;
      const auto start = Clock::now();
      client.disconnect();
      const double elapsed = secondsSince(start);
      // The drain has its own fixed 5-second limit, independent of the reply time-out.
      EXPECT_GE(elapsed, 4.9);
      EXPECT_LT(elapsed, 7.0);
      EXPECT_FALSE(client.isConnected());
    }
    EXPECT_TRUE(peer.sawEof());
  }
}

}  // namespace
