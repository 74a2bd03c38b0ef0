/*
 * Checks peerSocketOwner against live loopback sockets, so the kernel's own socket state decides
 * the outcome. Each test opens a listener on a free port, reads that port back, connects to it and
 * asks who owns the opposite end. The first cases keep both ends in this process, the middle ones
 * cover descriptors without a TCP peer and peers that have gone away, and the last two put a
 * second user at one end. Failed lookups must give an error text.
 */
#include "kivolicensecore/socketowner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kivolicensecore/uniquefd.h"
#include "support/otheruser.h"

namespace {

using KivoLicenseCore::peerSocketOwner;
using KivoLicenseCore::UniqueFd;

// Builds a socket address for either family and reports through `size` how many bytes of it count,
// as bind and connect need the length of the concrete type. Any family other than AF_INET is
// treated as IPv6. `port` is in host order; 0 lets the kernel choose when binding.
sockaddr_storage address(int family, const char* text, uint16_t port, socklen_t& size) {
  sockaddr_storage storage = {};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    size = sizeof(in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    size = sizeof(in6);
  }
  return storage;
}

// Reads back the port the kernel picked for a socket bound to port 0, in the host order that
// address() takes.
uint16_t portOf(int fd) {
  sockaddr_storage storage = {};
  socklen_t size = sizeof(storage);
  getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size);
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
}

// A listener on `text` (any free port); invalid when the address is not
// available here (no IPv6).
UniqueFd listenOn(int family, const char* text) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t size = 0;
  const sockaddr_storage where = address(family, text, 0, size);
  // The backlog lets the kernel finish handshakes before anyone calls accept, so a test can
  // connect and then accept on one thread without blocking itself.
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), size) != 0 ||
      listen(fd.get(), 16) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd connectTo(int family, const char* text, uint16_t port) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t size = 0;
  const sockaddr_storage where = address(family, text, port, size);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), size) != 0)
    return UniqueFd();
  return fd;
}

// The owner of the other end of `fd`; fails the test when none is found.
uid_t ownerOf(int fd) {
  // EXPECT_TRUE records a failure but does not return, so a failed lookup that leaves `owner`
  // alone hands this placeholder to the caller's comparison.
  uid_t owner = 4242;
  std::string error;
  EXPECT_TRUE(peerSocketOwner(fd, owner, error)) << error;
  return owner;
}

struct LoopbackCase {
  // Becomes the last part of the test's name, so it must be unique and free of spaces and
  // punctuation.
  const char* name;
  int listenFamily;
  const char* listenAddress;
  int connectFamily;
  const char* connectAddress;
};

class OwnConnection : public ::testing::TestWithParam<LoopbackCase> {};

// Both ends belong to this process. The client asks before and after the
// connection is accepted: a connection still in the accept queue has its
// owner too.
TEST_P(OwnConnection, FindsOwnerOfBothEnds) {
  const LoopbackCase& c = GetParam();
  const UniqueFd listener = listenOn(c.listenFamily, c.listenAddress);
  // Only IPv6 may be missing; an IPv4 listener that fails falls through to the assertion below.
  if (!listener.valid() && c.listenFamily == AF_INET6) {
    GTEST_SKIP() << "cannot listen on " << c.listenAddress << " here: no IPv6";
  }
  ASSERT_TRUE(listener.valid());
  const UniqueFd client = connectTo(c.connectFamily, c.connectAddress, portOf(listener.get()));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(ownerOf(client.get()), geteuid());
  const UniqueFd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(ownerOf(client.get()), geteuid());
  EXPECT_EQ(ownerOf(server.get()), geteuid());
}

INSTANTIATE_TEST_SUITE_P(
    PeerSocketOwnerTest, OwnConnection,
    ::testing::Values(LoopbackCase{"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
                      LoopbackCase{"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
                      LoopbackCase{"DualStackListener", AF_INET6, "::", AF_INET, "127.0.0.1"}),
    [](const ::testing::TestParamInfo<LoopbackCase>& info) { return info.param.name; });

TEST(PeerSocketOwnerTest, RefusesWhatIsNoConnectedTcpSocket) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  const UniqueFd readEnd(pipeEnds[0]);
  const UniqueFd writeEnd(pipeEnds[1]);
  const UniqueFd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const UniqueFd listener = listenOn(AF_INET, "127.0.0.1");
  const UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  socklen_t size = 0;
  const sockaddr_storage target = address(AF_INET, "127.0.0.1", portOf(listener.get()), size);
  // Connecting a UDP socket sends nothing and only fixes its peer address. It therefore has a
  // peer, at a port where a TCP listener exists, yet no TCP connection.
  ASSERT_EQ(connect(udp.get(), reinterpret_cast<const sockaddr*>(&target), size), 0);
  for (int fd : {-1, readEnd.get(), unconnected.get(), listener.get(), udp.get()}) {
    uid_t owner = 4242;
    std::string error;
    EXPECT_FALSE(peerSocketOwner(fd, owner, error)) << fd;
    EXPECT_FALSE(error.empty());
    // On failure the caller's value must survive, so that no half-found owner can be mistaken for
    // a result.
    EXPECT_EQ(owner, 4242u) << "owner changed on failure";
  }
}

// A reset removes the other end at once (and disconnects ours); a graceful
// close leaves the kernel's TIME_WAIT stand-in, which answers with uid 0 and
// must not count as an owner (it would pass for root).
TEST(PeerSocketOwnerTest, FindsNoOwnerOnceTheOtherEndIsClosed) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "graceful close");
    const UniqueFd listener = listenOn(AF_INET, "127.0.0.1");
    UniqueFd client = connectTo(AF_INET, "127.0.0.1", portOf(listener.get()));
    const UniqueFd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server.valid());
    if (reset) {
      // Lingering switched on with a time of 0 makes close send a reset instead of a FIN. It has
      // to be set before the close below.
      const linger abort = {1, 0};
      setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    client.reset();
    // The closing end passes through FIN_WAIT states, in which it still is a
    // socket with its owner; it ends in TIME_WAIT within milliseconds here.
    uid_t owner = 4242;
    std::string error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms for at most 5 seconds. While the lookup still succeeds it must name this
    // user, so an answer of uid 0 fails here unless the test runs as root.
    while (peerSocketOwner(server.get(), owner, error) &&
           std::chrono::steady_clock::now() < deadline) {
      EXPECT_EQ(owner, geteuid());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more because the loop also ends at the deadline, when the last lookup may have
    // succeeded.
    EXPECT_FALSE(peerSocketOwner(server.get(), owner, error));
    // Only the graceful close pins the wording; after a reset any non-empty error will do.
    if (!reset) {
      EXPECT_NE(error.find("closed"), std::string::npos) << error;
    }
    EXPECT_FALSE(error.empty());
  }
}

TEST(PeerSocketOwnerTest, FindsOtherUserConnectingToOurListener) {
  KIVOTEST_SKIP_WITHOUT_OTHER_USER();
  const UniqueFd listener = listenOn(AF_INET, "127.0.0.1");
  KivoTest::OtherUserPeer peer({"hold", std::to_string(portOf(listener.get())), "2"});
  // Waits until the helper reports both connections, matching the "2" it was given; otherwise the
  // blocking accepts below could hang.
  ASSERT_EQ(peer.nextNumber("holding"), 2) << peer.output();
  for (int i = 0; i < 2; ++i) {
    const UniqueFd server(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server.valid());
    // Tells the peer's owner from our own: a lookup that returned this process's uid would pass
    // the same-user tests but fail here.
    EXPECT_EQ(ownerOf(server.get()), KivoTest::kOtherUid);
  }
}

// The reverse direction: the other user holds the listening side and this process asks as the
// client. Nothing here waits for an accept, so the owner may have to be found while the connection
// is still queued.
TEST(PeerSocketOwnerTest, FindsOtherUserListeningWhereWeConnect) {
  KIVOTEST_SKIP_WITHOUT_OTHER_USER();
  KivoTest::OtherUserPeer peer({"listen"});
  const int port = peer.nextNumber("listening");
  // Checked before the port is narrowed to 16 bits and used.
  ASSERT_GT(port, 0) << peer.output();
  const UniqueFd client = connectTo(AF_INET, "127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(ownerOf(client.get()), KivoTest::kOtherUid);
}

}  // namespace
