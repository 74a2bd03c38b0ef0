/* The least a client can do for `--daemonversion`: read the port file, send
 * one framed daemon_version request, read the framed reply, print the
 * version. Its time is the floor the tool is measured against.
 *
 * Usage: floorclient [PORTFILE]   (default: the service's port file of $HOME)
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int fail(const char* what) {
  fprintf(stderr, "floorclient: %s\n", what);
  return 1;
}

static int readAll(int fd, unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = recv(fd, buffer + done, length - done, 0);
    if (n <= 0)
      return -1;
    done += (size_t)n;
  }
  return 0;
}

static uint32_t bigEndian(const unsigned char* b) {
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

int main(int argc, char** argv) {
  char portFile[4096];
  if (argc > 1) {
    snprintf(portFile, sizeof portFile, "%s", argv[1]);
  } else {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    if (xdg != NULL && xdg[0] == '/')
      snprintf(portFile, sizeof portFile, "%s/Kivo/kivolicd/kivolicd.port", xdg);
    else if (home != NULL && home[0] != '\0')
      snprintf(portFile, sizeof portFile, "%s/.config/Kivo/kivolicd/kivolicd.port", home);
    else
      return fail("neither XDG_CONFIG_HOME nor HOME is set");
  }

  FILE* in = fopen(portFile, "r");
  if (in == NULL)
    return fail("cannot open the port file");
  int port = 0;
  const int scanned = fscanf(in, "%d", &port);
  fclose(in);
  if (scanned != 1 || port <= 0 || port > 65535)
    return fail("no port in the port file");

  const char* user = getenv("KIVOLICD_CLIENT_USERNAME");
  if (user == NULL || user[0] == '\0') {
    const struct passwd* entry = getpwuid(getuid());
    user = entry != NULL ? entry->pw_name : "user";
  }

  /* Same request as the tool: header word 0x80000001, then the line. */
  unsigned char request[1024] = {0x80, 0x00, 0x00, 0x01};
  const int lineLength =
      snprintf((char*)request + 4, sizeof request - 4,
               " -pv 1.0.0 -o daemon_version -a kivolicensetool -v 3.4.0 -u %s -c 3.4.0", user);
  if (lineLength <= 0 || (size_t)lineLength >= sizeof request - 4)
    return fail("user name too long");

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return fail("socket failed");
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0)
    return fail("connect failed");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  /* Like the tool, the write side stays open until the reply is in. */
  const size_t total = 4 + (size_t)lineLength;
  if (send(fd, request, total, MSG_NOSIGNAL) != (ssize_t)total)
    return fail("send failed");

  unsigned char head[8];
  if (readAll(fd, head, sizeof head) != 0)
    return fail("no reply header");
  if ((head[0] & 0x80) == 0 || (head[3] & 0x01) == 0)
    return fail("reply is not framed");
  const uint32_t length = bigEndian(head + 4);
  if (length == 0 || length > 65536)
    return fail("reply length out of bounds");
  char* payload = malloc(length + 1);
  if (payload == NULL || readAll(fd, (unsigned char*)payload, length) != 0)
    return fail("short reply");
  payload[length] = '\0';
  close(fd);

  /* The message of a daemon_version reply is the version. */
  const char* key = "\"message\":\"";
  const char* at = strstr(payload, key);
  if (at == NULL || strstr(payload, "\"success\":true") == NULL)
    return fail("reply is not a success");
  at += strlen(key);
  const char* end = strchr(at, '"');
  if (end == NULL)
    return fail("malformed reply");
  printf("%.*s\n", (int)(end - at), at);
  free(payload);
  return 0;
}
