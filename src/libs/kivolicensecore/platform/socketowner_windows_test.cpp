#include "kivolicensecore/socketowner.h"

// The owner of the other end of a connection on Windows: the user SID of
// the process that holds it, found through the TCP table. Under Wine the
// table names no process (every row has process id 0), so there the product
// takes a row it finds as this user's, every Wine process sharing one SID;
// what these tests assert holds for both.

#include "kivolicensecore/platform/windowsapi.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/uniquesocket.h"
#include "support/winhelper.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::WinHelper;

// This process's user SID, read here rather than through the code under test.
std::string ownSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return "";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size > 0 ? size : 1);
  LPWSTR text = nullptr;
  std::string sid;
  if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    sid = narrowText(text);
    ::LocalFree(text);
  }
  ::CloseHandle(token);
  return sid;
}

class PeerSocketOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override { ::WSACleanup(); }

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static uint16_t portOf(NativeSocket s, bool own = true) {
    sockaddr_in address{};
    int size = sizeof(address);
    if (own) {
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    } else {
      ::getpeername(s, reinterpret_cast<sockaddr*>(&address), &size);
    }
    return ntohs(address.sin_port);
  }
  static UniqueSocket listener() {
    UniqueSocket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const sockaddr_in any = loopback(0);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
        ::listen(s.get(), 16) != 0)
      return UniqueSocket();
    return s;
  }
  static UniqueSocket connectTo(uint16_t port, int type = SOCK_STREAM) {
    UniqueSocket s(::socket(AF_INET, type, 0));
    const sockaddr_in to = loopback(port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
      return UniqueSocket();
    return s;
  }
  static UniqueSocket accepted(NativeSocket listening) {
    return UniqueSocket(::accept(listening, nullptr, nullptr));
  }
  // The owner found for `s`; fails the test when none is.
  static UserId ownerOf(NativeSocket s) {
    UserId owner = "untouched";
    std::string error;
    EXPECT_TRUE(peerSocketOwner(s, owner, error)) << error;
    return owner;
  }

 private:
  WSADATA data_{};
};

TEST_F(PeerSocketOwnerTest, ConnectionFromAnotherProcessOfThisUserGivesThisUsersSid) {
  const std::string sid = ownSid();
  ASSERT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  const UniqueSocket listening = listener();
  ASSERT_TRUE(listening.valid());
  WinHelper peer({"connect", std::to_string(portOf(listening.get()))});
  std::string line;
  ASSERT_TRUE(peer.readLine(line));
  ASSERT_EQ(line.rfind("connected ", 0), 0u) << line;
  const UniqueSocket server = accepted(listening.get());
  ASSERT_TRUE(server.valid());
  // The accepted connection is the helper's.
  EXPECT_EQ(std::to_string(portOf(server.get(), false)), line.substr(10));
  EXPECT_EQ(ownerOf(server.get()), sid);
  EXPECT_EQ(currentUser(), sid);
}

// Both ends are this process's: before the accept, as the client, and after.
TEST_F(PeerSocketOwnerTest, OwnConnectionGivesThisUsersSidAtBothEnds) {
  const UniqueSocket listening = listener();
  ASSERT_TRUE(listening.valid());
  const UniqueSocket client = connectTo(portOf(listening.get()));
  ASSERT_TRUE(client.valid());
  EXPECT_EQ(ownerOf(client.get()), ownSid());
  const UniqueSocket server = accepted(listening.get());
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(ownerOf(client.get()), ownSid());
  EXPECT_EQ(ownerOf(server.get()), ownSid());
}

TEST_F(PeerSocketOwnerTest, RefusesWhatIsNoConnectedTcpSocket) {
  const UniqueSocket unconnected(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const UniqueSocket listening = listener();
  ASSERT_TRUE(listening.valid());
  // A UDP socket has a peer address but no row in the TCP table.
  const UniqueSocket udp = connectTo(portOf(listening.get()), SOCK_DGRAM);
  ASSERT_TRUE(udp.valid());
  const struct {
    const char* name;
    NativeSocket socket;
  } cases[] = {
      {"no socket", kInvalidSocket},
      {"unconnected", unconnected.get()},
      {"listener", listening.get()},
      {"UDP", udp.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserId owner = "untouched";
    std::string error;
    EXPECT_FALSE(peerSocketOwner(c.socket, owner, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(owner, "untouched") << "owner changed on failure";
  }
}

// A reset removes the other end from the table at once, on Windows and under
// Wine alike: no row, no owner.
TEST_F(PeerSocketOwnerTest, FindsNoOwnerOnceTheOtherEndIsReset) {
  const UniqueSocket listening = listener();
  ASSERT_TRUE(listening.valid());
  UniqueSocket client = connectTo(portOf(listening.get()));
  ASSERT_TRUE(client.valid());
  const UniqueSocket server = accepted(listening.get());
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(ownerOf(server.get()), ownSid());
  const linger abort = {1, 0};
  ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof(abort));
  client.reset();
  UserId owner = "untouched";
  std::string error;
  EXPECT_FALSE(peerSocketOwner(server.get(), owner, error));
  EXPECT_EQ(owner, "untouched");
  EXPECT_FALSE(error.empty());
}

// A process that ended holds no socket: a closing row it left in the table
// names no process that could be opened, so it has no owner.
TEST_F(PeerSocketOwnerTest, FindsNoOwnerOnceTheOtherProcessHasEnded) {
  const UniqueSocket listening = listener();
  ASSERT_TRUE(listening.valid());
  WinHelper peer({"connect", std::to_string(portOf(listening.get()))});
  std::string line;
  ASSERT_TRUE(peer.readLine(line));
  const UniqueSocket server = accepted(listening.get());
  ASSERT_TRUE(server.valid());
  EXPECT_EQ(ownerOf(server.get()), ownSid());
  ASSERT_EQ(peer.finish(), 0);
  UserId owner = "untouched";
  std::string error;
  EXPECT_FALSE(peerSocketOwner(server.get(), owner, error));
  EXPECT_EQ(owner, "untouched");
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace KivoLicenseCore
