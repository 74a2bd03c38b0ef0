// kivotest_winhelper: a second process for the Windows tests, which cannot
// fork. It reports on standard output, one line per event, and lets go when
// its standard input ends (or when the test terminates it):
//
//   kivotest_winhelper lock PATH CONTENT
//       Takes the lock file PATH as every client takes it, with CONTENT in it,
//       and prints "locked", or "refused <held elsewhere: 0|1> <error>" and
//       ends. A held lock is let go the ordinary way when input ends.
//   kivotest_winhelper connect PORT
//       Connects to 127.0.0.1:PORT, prints "connected <own port>" and keeps
//       the connection open until input ends.
// Exit status 2 for a wrong command line, 1 for a failed call.
#include "kivolicensecore/platform/windowsapi.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kivolicensecore/lockfile.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void waitForEndOfInput() {
  char buffer[256];
  DWORD n = 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  while (::ReadFile(in, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
  }
}

int holdLock(const std::string& path, const std::string& content) {
  KivoLicenseCore::LockFile lock(path);
  if (!lock.tryLock(content)) {
    say(std::string("refused ") + (lock.isHeldElsewhere() ? "1 " : "0 ") + lock.errorString());
    return 0;
  }
  say("locked");
  waitForEndOfInput();
  return lock.unlock() ? 0 : 1;
}

int holdConnection(int port) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return 1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    say("failed " + std::to_string(::WSAGetLastError()));
    return 1;
  }
  sockaddr_in own{};
  int size = sizeof(own);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&own), &size);
  say("connected " + std::to_string(ntohs(own.sin_port)));
  waitForEndOfInput();
  ::closesocket(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "lock" && argc == 4)
    return holdLock(argv[2], argv[3]);
  if (command == "connect" && argc == 3)
    return holdConnection(std::atoi(argv[2]));
  std::fputs("usage: kivotest_winhelper lock PATH CONTENT | connect PORT\n", stderr);
  return 2;
}
