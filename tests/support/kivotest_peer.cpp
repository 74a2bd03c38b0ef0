// kivotest_peer: the other side of a TCP connection on 127.0.0.1, run by
// tests as another user. It reports on standard output, one line per event,
// with bytes in lower-case hex so that a pseudo-terminal cannot alter them:
//
//   kivotest_peer listen [PORT] [REPLY_HEX]
//       Listens on 127.0.0.1:PORT (0 or none: any free port) and prints
//       "listening <port>". Every connection is accepted and read until the
//       other side closes it; then "received <count> <hex>" is printed.
//       With REPLY_HEX, those bytes are sent once the first bytes of a
//       connection arrive.
//   kivotest_peer hold PORT COUNT
//       Opens COUNT connections to 127.0.0.1:PORT, prints "connected <local
//       port>" for each and "holding <count>" at the end, then keeps them
//       open until killed or until standard input ends.
//   kivotest_peer send PORT REQUEST_HEX [TIMEOUT_MS]
//       Connects, sends the bytes, reads until the other side closes or
//       TIMEOUT_MS (default 5000) pass, prints "reply <count> <hex>" and
//       "closed" or "timeout", and exits 0.
// Exit status 2 for a wrong command line, 1 for a failed socket call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

bool fromHex(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0)
    return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return false;
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return true;
}

bool parsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

int fail(const char* what) {
  std::printf("error %s: %s\n", what, std::strerror(errno));
  std::fflush(stdout);
  return 1;
}

void report(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return -1;
  return fd;
}

// Reads what is ready on `fd` into `received`; false once the other side
// has closed (or the connection failed).
bool readReady(int fd, std::string& received) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  if (n > 0) {
    received.append(buffer, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

int listenCommand(uint16_t port, const std::string& reply) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(port);
  socklen_t size = sizeof(address);
  // A port that a killed service held may still have connections in
  // TIME_WAIT; a squatter must be able to take it at once.
  const int on = 1;
  if (listener >= 0)
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail("listen");
  }
  report("listening " + std::to_string(ntohs(address.sin_port)));
  std::map<int, std::string> connections;
  for (;;) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& connection : connections)
      fds.push_back({connection.first, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
      return fail("poll");
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0)
        connections[fd];
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0)
        continue;
      std::string& received = connections[fds[i].fd];
      const bool first = received.empty();
      const bool open = readReady(fds[i].fd, received);
      if (open && first && !received.empty() && !reply.empty()) {
        // A client that left early is what the report below shows.
        const ssize_t written = ::write(fds[i].fd, reply.data(), reply.size());
        (void)written;
      }
      if (!open) {
        report("received " + std::to_string(received.size()) + " " + toHex(received));
        ::close(fds[i].fd);
        connections.erase(fds[i].fd);
      }
    }
  }
}

int holdCommand(uint16_t port, long count) {
  std::vector<int> held;
  for (long i = 0; i < count; ++i) {
    const int fd = connectTo(port);
    if (fd < 0)
      return fail("connect");
    sockaddr_in local = {};
    socklen_t size = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    report("connected " + std::to_string(ntohs(local.sin_port)));
    held.push_back(fd);
  }
  report("holding " + std::to_string(held.size()));
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0 || errno == EINTR) {
  }
  return 0;
}

int sendCommand(uint16_t port, const std::string& request, int timeoutMs) {
  const int fd = connectTo(port);
  if (fd < 0)
    return fail("connect");
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    return fail("write");
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string reply;
  bool closed = false;
  while (!closed && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) > 0)
      closed = !readReady(fd, reply);
  }
  report("reply " + std::to_string(reply.size()) + " " + toHex(reply));
  report(closed ? "closed" : "timeout");
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kivotest_peer listen [PORT] [REPLY_HEX] | hold PORT COUNT |"
               " send PORT REQUEST_HEX [TIMEOUT_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  uint16_t port = 0;
  std::string bytes;
  if (!args.empty() && args[0] == "listen" && args.size() <= 3) {
    if ((args.size() >= 2 && !parsePort(args[1].c_str(), port)) ||
        (args.size() == 3 && !fromHex(args[2], bytes)))
      return usage();
    return listenCommand(port, bytes);
  }
  if (args.size() == 3 && args[0] == "hold" && parsePort(args[1].c_str(), port)) {
    const long count = std::atol(args[2].c_str());
    return count > 0 ? holdCommand(port, count) : usage();
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "send" &&
      parsePort(args[1].c_str(), port) && fromHex(args[2], bytes)) {
    const int timeoutMs = args.size() == 4 ? std::atoi(args[3].c_str()) : 5000;
    return timeoutMs > 0 ? sendCommand(port, bytes, timeoutMs) : usage();
  }
  return usage();
}
