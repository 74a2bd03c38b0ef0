// Reply frames off a real socket: the fuzz input is what a service sends
// back over a loopback connection after the client's request, followed by
// the end of the stream. The client must never crash, never hand out more
// than a frame may hold, and must return a complete frame's payload as sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzzcheck.h"
#include "kivolicenseclient/tcpclient.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/uniquefd.h"

namespace {

using KivoLicenseCore::UniqueFd;

using KivoFuzz::check;

UniqueFd listener;
uint16_t listenerPort = 0;

void listenOnLoopback() {
  listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(listener.valid(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0,
        "bind");
  check(::listen(listener.get(), 4) == 0, "listen");
  socklen_t length = sizeof(address);
  check(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0,
        "getsockname");
  listenerPort = ntohs(address.sin_port);
}

// Closing with a reset leaves no TIME_WAIT entry per input behind.
void closeWithReset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  ::close(fd);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

uint32_t wordAt(const uint8_t* data) {
  return KivoLicenseCore::readBigEndian(data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KivoLicenseCore::Logger::instance().disableOutputs();
  ::setenv("KIVOLICD_CLIENT_REPLY_TIMEOUT", "2", 1);
  listenOnLoopback();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The sockets' buffers take the whole input before the client reads.
  if (size > 2 * KivoLicenseCore::kMaxFramedPayload) {
    return 0;
  }
  KivoLicenseClient::TcpClient client("127.0.0.1", listenerPort);
  std::string error;
  check(client.connect(error, 1), "connect to the loopback listener");
  const int peer = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  check(peer >= 0, "accept");
  const int bufferBytes = 1 << 20;
  ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
  check(writeAll(peer, data, size), "write the reply");
  ::shutdown(peer, SHUT_WR);

  std::string reply;
  const bool received = client.request(" -o daemon_version", reply);
  closeWithReset(peer);
  if (!received) {
    check(!reply.empty(), "a failure has a text");
    return 0;
  }
  check(!reply.empty(), "a reply is never empty");
  const bool framed = size >= 4 && (wordAt(data) & KivoLicenseCore::kProtocolHeaderBit) != 0 &&
                      (data[3] & 0x01) != 0;
  if (framed) {
    check(size >= 8, "a frame has its length");
    const uint32_t length = wordAt(data + 4);
    check(length <= KivoLicenseCore::kMaxFramedPayload, "a frame within bounds");
    check(reply == std::string(reinterpret_cast<const char*>(data + 8), length),
          "the payload as sent");
  } else {
    check(reply.size() <= size, "no more than was sent");
  }
  return 0;
}
