/* A service that answers every request at once with a fixed framed
 * daemon_version reply: the floor client's time against it shows what the
 * bundled service's own latency adds.
 *
 * Usage: zeroresponder PORTFILE [VERSION]
 * Listens on 127.0.0.1 on a free port, writes the port to PORTFILE (the file
 * appears only once the socket listens), and serves until killed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void putBigEndian(unsigned char* b, uint32_t value) {
  b[0] = (unsigned char)(value >> 24);
  b[1] = (unsigned char)(value >> 16);
  b[2] = (unsigned char)(value >> 8);
  b[3] = (unsigned char)value;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: zeroresponder PORTFILE [VERSION]\n");
    return 2;
  }
  const char* version = argc > 2 ? argv[2] : "3.4.0";
  signal(SIGPIPE, SIG_IGN);

  char payload[512];
  const int payloadLength =
      snprintf(payload, sizeof payload,
               "{\"service_response\":{\"service_version\":\"%s\",\"status\":{\"success\":true,"
               "\"code\":0,\"message\":\"%s\"}}}",
               version, version);
  if (payloadLength <= 0 || (size_t)payloadLength >= sizeof payload)
    return 2;
  unsigned char reply[8 + sizeof payload];
  putBigEndian(reply, 0x80000001u);
  putBigEndian(reply + 4, (uint32_t)payloadLength);
  memcpy(reply + 8, payload, (size_t)payloadLength);
  const size_t replyLength = 8 + (size_t)payloadLength;

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addressLength = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &addressLength) != 0) {
    perror("zeroresponder");
    return 1;
  }

  /* Written beside and renamed, so a reader never sees a partial file. */
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.tmp", argv[1]);
  FILE* out = fopen(temporary, "w");
  if (out == NULL || fprintf(out, "%d", ntohs(address.sin_port)) < 0 || fclose(out) != 0 ||
      rename(temporary, argv[1]) != 0) {
    perror("zeroresponder: port file");
    return 1;
  }

  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    /* The first bytes of a request are enough to answer; no waiting for
     * more. Then drain until the client closes. */
    char buffer[4096];
    if (recv(fd, buffer, sizeof buffer, 0) > 0) {
      send(fd, reply, replyLength, MSG_NOSIGNAL);
      while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    close(fd);
  }
}
