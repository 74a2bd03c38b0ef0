/* Holds COUNT idle connections to the service on 127.0.0.1:PORT, as a stuck
 * client of the same user would, and writes "ready" to READYFILE once all
 * are connected. Sends nothing; ends on SIGTERM.
 *
 * Usage: idleholder PORT COUNT READYFILE
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: idleholder PORT COUNT READYFILE\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const int count = atoi(argv[2]);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
      perror("idleholder: connect");
      return 1;
    }
  }
  FILE* ready = fopen(argv[3], "w");
  if (ready == NULL || fputs("ready\n", ready) < 0 || fclose(ready) != 0) {
    perror("idleholder: ready file");
    return 1;
  }
  for (;;)
    pause();
}
