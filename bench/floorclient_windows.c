/* The Windows floor client (see floorclient.c): read the port file, send one
 * framed daemon_version request over Winsock, read the framed reply, print
 * the version. Built static by the same compiler as the programs.
 *
 * Usage: floorclient.exe [PORTFILE]   (default: the service's port file in
 * %APPDATA%)
 */
#define WIN32_LEAN_AND_MEAN
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <winsock2.h>

static int fail(const char* what) {
  fprintf(stderr, "floorclient: %s\n", what);
  return 1;
}

/* TCP may deliver the reply in pieces, so this loops until exactly length bytes are in. A
   connection closed early (0) fails just as a socket error does. */
static int readAll(SOCKET s, unsigned char* buffer, int length) {
  int done = 0;
  while (done < length) {
    const int n = recv(s, (char*)buffer + done, length - done, 0);
    if (n <= 0)
      return -1;
    done += n;
  }
  return 0;
}

/* The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow a
   signed int. Bytes 00 00 01 02 give 258. */
static uint32_t bigEndian(const unsigned char* b) {
  return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

int main(int argc, char** argv) {
  char portFile[4096];
  if (argc > 1) {
    snprintf(portFile, sizeof portFile, "%s", argv[1]);
  } else {
    const char* appData = getenv("APPDATA");
    if (appData == NULL || appData[0] == '\0')
      return fail("APPDATA is not set");
    snprintf(portFile, sizeof portFile, "%s\\Kivo\\kivolicd\\kivolicd.port", appData);
  }
  FILE* in = fopen(portFile, "r");
  if (in == NULL)
    return fail("cannot open the port file");
  int port = 0;
  const int scanned = fscanf(in, "%d", &port);
  fclose(in);
  /* Checked before the cast to u_short below, which would turn 65537 into port 1. */
  if (scanned != 1 || port <= 0 || port > 65535)
    return fail("no port in the port file");

  /* The user name, as the tool finds it. */
  char userBuffer[256];
  const char* user = getenv("KIVOLICD_CLIENT_USERNAME");
  if (user == NULL || user[0] == '\0') {
    /* In: the buffer's capacity, which GetUserNameA needs to bound its write. */
    DWORD size = sizeof userBuffer;
    user = GetUserNameA(userBuffer, &size) ? userBuffer : "user";
  }

  unsigned char request[1024] = {0x80, 0x00, 0x00, 0x01};
  const int lineLength =
      snprintf((char*)request + 4, sizeof request - 4,
               " -pv 1.0.0 -o daemon_version -a kivolicensetool -v 3.4.0 -u %s -c 3.4.0", user);
  /* snprintf returns the length the full line would need, so 1020 or more means it was cut off. */
  if (lineLength <= 0 || (size_t)lineLength >= sizeof request - 4)
    return fail("user name too long");

  WSADATA data;
  /* Winsock must be started before the first socket call. */
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return fail("WSAStartup failed");
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET)
    return fail("socket failed");
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((u_short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (const struct sockaddr*)&address, sizeof address) != 0)
    return fail("connect failed");
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);

  /* The four header bytes plus the line; snprintf's terminating zero is not sent. */
  const int total = 4 + lineLength;
  if (send(s, (const char*)request, total, 0) != total)
    return fail("send failed");
  unsigned char head[8];
  if (readAll(s, head, sizeof head) != 0)
    return fail("no reply header");
  /* The same two bits that are set in the request's header word mark a framed reply. */
  if ((head[0] & 0x80) == 0 || (head[3] & 0x01) == 0)
    return fail("reply is not framed");
  const uint32_t length = bigEndian(head + 4);
  /* Bounded before the allocation; the limit also keeps the cast to int below lossless. */
  if (length == 0 || length > 65536)
    return fail("reply length out of bounds");
  char* payload = malloc(length + 1);
  if (payload == NULL || readAll(s, (unsigned char*)payload, (int)length) != 0)
    return fail("short reply");
  /* The extra byte allocated above holds this terminator, which strstr and strchr rely on. */
  payload[length] = '\0';
  closesocket(s);
  WSACleanup();

  const char* key = "\"message\":\"";
  /* A plain text search, not a JSON parse: it takes the first match and needs the colon without
     spaces. From "message":"3.4.0" it leaves 3.4.0. */
  const char* at = strstr(payload, key);
  if (at == NULL || strstr(payload, "\"success\":true") == NULL)
    return fail("reply is not a success");
  at += strlen(key);
  const char* end = strchr(at, '"');
  if (end == NULL)
    return fail("malformed reply");
  /* The precision stops the output at the closing quote; at points into payload, so the free comes
     after. */
  printf("%.*s\n", (int)(end - at), at);
  free(payload);
  return 0;
}
