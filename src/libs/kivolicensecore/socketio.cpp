#include "kivolicensecore/socketio.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace KivoLicenseCore {

int Deadline::remainingMs() const {
  const auto left = end_ - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

int waitFor(int fd, short events, const Deadline& deadline, short* revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, deadline.remainingMs());
    if (rc > 0) {
      if (revents != nullptr)
        *revents = p.revents;
      return 1;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR)
      return -1;
  }
}

ssize_t receiveSome(int fd, char* buffer, size_t length, const Deadline& deadline) {
  for (;;) {
    if (waitFor(fd, POLLIN, deadline) < 0)
      return -1;
    const ssize_t n = ::recv(fd, buffer, length, MSG_DONTWAIT);
    if (n >= 0)
      return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
  }
}

bool sendAll(int fd, const std::string& bytes, const Deadline& deadline) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return false;
    if (waitFor(fd, POLLOUT, deadline) < 0)
      return false;
  }
  return true;
}

}  // namespace KivoLicenseCore
