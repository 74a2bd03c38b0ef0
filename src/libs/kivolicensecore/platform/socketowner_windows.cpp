// Owners on Windows are SIDs. The other end of a TCP connection is found in
// the system's TCP table, which names the owning process of each
// connection; that process's token names its user.
#include "kivolicensecore/platform/windowsapi.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text))
    return std::string();
  const std::string result = narrowText(text);
  ::LocalFree(text);
  return result;
}

std::string windowsErrorText(const char* what) {
  setErrnoFromWindowsError(::GetLastError());
  return std::string(what) + ": " + lastSystemErrorMessage();
}

// The user SID of the process `pid`; false with `error`.
bool processUser(DWORD pid, UserId& user, std::string& error) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    error = windowsErrorText("Cannot open the process at the other end");
    return false;
  }
  HANDLE token = nullptr;
  const bool opened = ::OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
  ::CloseHandle(process);
  if (!opened) {
    error = windowsErrorText("Cannot read the token of the process at the other end");
    return false;
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size > 0 ? size : 1);
  const bool read = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
  ::CloseHandle(token);
  if (!read) {
    error = windowsErrorText("Cannot read the user of the process at the other end");
    return false;
  }
  user = sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  if (user.empty()) {
    error = "Cannot read the user of the process at the other end";
    return false;
  }
  return true;
}

bool connectionEnds(NativeSocket socket, sockaddr_in& local, sockaddr_in& remote,
                    std::string& error) {
  int size = sizeof(local);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    error = "Cannot read the socket's own address";
    return false;
  }
  size = sizeof(remote);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &size) != 0) {
    error = "Cannot read the address of the other end";
    return false;
  }
  if (local.sin_family != AF_INET) {
    error = "The socket is not an IPv4 socket";
    return false;
  }
  return true;
}

// Wine's TCP table names no owning process (every row has process id 0),
// and every process of one Wine server runs as one user with one SID.
bool runningUnderWine() {
  static const bool wine = []() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The system's IPv4 TCP table of the class `tableClass`; false with `error`.
bool readTcpTable(TCP_TABLE_CLASS tableClass, std::vector<unsigned char>& buffer,
                  std::string& error) {
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the two calls (under load it does, as other
  // clients connect): ask with room to spare and try again.
  for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    size += 16 * 1024;
    buffer.resize(size);
    rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, tableClass, 0);
  }
  if (rc != NO_ERROR) {
    ::SetLastError(rc);
    error = windowsErrorText("Cannot read the TCP table");
    return false;
  }
  return true;
}

template <typename Table>
using RowOf = std::remove_extent_t<decltype(Table::table)>;

// The row of the connection from `from` to `to` in a table read above; null
// when the table holds none.
template <typename Table>
const RowOf<Table>* findConnection(const std::vector<unsigned char>& buffer,
                                   const sockaddr_in& from, const sockaddr_in& to) {
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwLocalAddr == from.sin_addr.s_addr &&
        static_cast<uint16_t>(row.dwLocalPort) == from.sin_port &&
        row.dwRemoteAddr == to.sin_addr.s_addr &&
        static_cast<uint16_t>(row.dwRemotePort) == to.sin_port) {
      return &row;
    }
  }
  return nullptr;
}

constexpr char kNoSuchSocket[] = "No socket of this machine holds the other end";

// The system's IPv4 TCP table: with the owning process of each row, or under
// Wine the basic one. Asking Wine for the owners costs it a scan of every
// process's handles for each row: seconds once a few thousand closed
// connections linger, for process ids that are all 0. The basic table still
// proves that the other end is a socket of this machine.
struct TcpTable {
  std::vector<unsigned char> buffer;
  bool withOwners = false;
};

bool readConnections(TcpTable& table, std::string& error) {
  table.withOwners = !runningUnderWine();
  return readTcpTable(table.withOwners ? TCP_TABLE_OWNER_PID_ALL : TCP_TABLE_BASIC_ALL,
                      table.buffer, error);
}

// The process that owns the connection from `from` to `to` in `table` (0
// under Wine, which names none); false when the table holds none.
bool owningProcess(const TcpTable& table, const sockaddr_in& from, const sockaddr_in& to,
                   DWORD& pid, std::string& error) {
  if (!table.withOwners) {
    if (findConnection<MIB_TCPTABLE>(table.buffer, from, to) == nullptr) {
      error = kNoSuchSocket;
      return false;
    }
    pid = 0;
    return true;
  }
  const auto* row = findConnection<MIB_TCPTABLE_OWNER_PID>(table.buffer, from, to);
  if (row == nullptr) {
    error = kNoSuchSocket;
    return false;
  }
  pid = row->dwOwningPid;
  return true;
}

// The user of the process `pid` that owns the other end.
bool ownerOfProcess(DWORD pid, UserId& owner, std::string& error) {
  if (pid == 0 && runningUnderWine()) {
    // The row proves the other end is a socket of this machine; Wine cannot
    // say whose, and its processes all share this process's SID.
    if (currentUser().empty()) {
      error = "Cannot read this process's user";
      return false;
    }
    owner = currentUser();
    return true;
  }
  if (pid == 0) {
    error = "The TCP table names no process for the other end";
    return false;
  }
  return processUser(pid, owner, error);
}

bool isLoopback(const sockaddr_in& address) {
  return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// Under Wine, for a peer on a loopback address: its address alone proves a
// socket of this machine, and Wine's table could name no owner to add to
// that, while reading it costs Wine's network driver tens of microseconds
// for each row of the whole machine's table (a tenth of a second once the
// closed connections of a busy minute linger). A peer that reset the
// connection has no owner, as its missing row says on Windows; one that
// closed its end still counts, as its closing row did.
bool wineLoopbackPeer(NativeSocket socket, UserId& owner, std::string& error) {
  int type = 0;
  int size = sizeof(type);
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) != 0 ||
      type != SOCK_STREAM) {
    error = kNoSuchSocket;
    return false;
  }
  WSAPOLLFD entry = {};
  entry.fd = socket;
  entry.events = POLLRDNORM;
  if (::WSAPoll(&entry, 1, 0) < 0) {
    error = windowsErrorText("Cannot check the connection");
    return false;
  }
  // Something to read, an end or an error: a peek tells them apart at once.
  char byte = 0;
  if (entry.revents != 0 && ::recv(socket, &byte, 1, MSG_PEEK) < 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    error = "The other end of the connection is closed";
    return false;
  }
  return ownerOfProcess(0, owner, error);
}

bool isTrustedSid(const std::string& sid) {
  return sid == "S-1-5-18" || sid == "S-1-5-32-544";
}

}  // namespace

UserId currentUser() {
  static const UserId user = []() {
    UserId id;
    std::string error;
    return processUser(::GetCurrentProcessId(), id, error) ? id : UserId();
  }();
  return user;
}

std::string userIdText(const UserId& user) {
  return user;
}

bool fileOwner(const std::string& path, UserId& owner, bool& writableByOthers, std::string& error) {
  PSID ownerSid = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(widePath(path).c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &ownerSid, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    setErrnoFromWindowsError(rc);
    error = lastSystemErrorMessage();
    return false;
  }
  const std::string ownerText = sidText(ownerSid);
  // No DACL at all grants everyone everything.
  bool others = dacl == nullptr;
  constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL |
                                 WRITE_DAC | WRITE_OWNER | DELETE;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry))
      continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
      continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const std::string sid = sidText(const_cast<DWORD*>(&allowed->SidStart));
    if ((allowed->Mask & kWriteRights) != 0 && sid != ownerText && !isTrustedSid(sid))
      others = true;
  }
  ::LocalFree(descriptor);
  owner = ownerText;
  writableByOthers = others;
  return true;
}

bool systemServiceUser(const std::string& portFile, UserId& user, std::string& error) {
  bool writableByOthers = false;
  std::string reason;
  if (!fileOwner(portFile, user, writableByOthers, reason)) {
    error = "Cannot check the port file \"" + portFile + "\": " + reason;
    return false;
  }
  return true;
}

bool peerSocketOwner(NativeSocket socket, UserId& owner, std::string& error) {
  const PeerOwner peer = peerSocketOwners({socket}).front();
  if (!peer.found) {
    error = peer.error;
    return false;
  }
  owner = peer.owner;
  return true;
}

std::vector<PeerOwner> peerSocketOwners(const std::vector<NativeSocket>& sockets) {
  std::vector<PeerOwner> peers(sockets.size());
  std::vector<std::pair<sockaddr_in, sockaddr_in>> ends(sockets.size());
  std::vector<bool> connected(sockets.size(), false);
  // The addresses first: the table read after them holds every one of
  // these connections that is still open.
  for (size_t i = 0; i < sockets.size(); ++i) {
    connected[i] = connectionEnds(sockets[i], ends[i].first, ends[i].second, peers[i].error);
    if (connected[i] && runningUnderWine() && isLoopback(ends[i].second)) {
      peers[i].found = wineLoopbackPeer(sockets[i], peers[i].owner, peers[i].error);
      connected[i] = false;
    }
  }
  if (std::find(connected.begin(), connected.end(), true) == connected.end())
    return peers;
  TcpTable table;
  std::string tableError;
  const bool read = readConnections(table, tableError);
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (!connected[i])
      continue;
    if (!read) {
      peers[i].error = tableError;
      continue;
    }
    // The other end's row runs from its address to ours.
    DWORD pid = 0;
    peers[i].found = owningProcess(table, ends[i].second, ends[i].first, pid, peers[i].error) &&
                     ownerOfProcess(pid, peers[i].owner, peers[i].error);
  }
  return peers;
}

}  // namespace KivoLicenseCore
