#ifndef KIVOLICENSECORE_SOCKETIO_H_
#define KIVOLICENSECORE_SOCKETIO_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

// Socket waits shared by the client and the bundled service: every wait is
// bounded by a deadline and resumes after a signal. The functions keep no
// state; one descriptor is used by one thread at a time.
namespace KivoLicenseCore {

// A point in time on the monotonic clock.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::duration fromNow) : end_(Clock::now() + fromNow) {}
  static Deadline inSeconds(int seconds) { return Deadline(std::chrono::seconds(seconds)); }
  static Deadline inMilliseconds(int ms) { return Deadline(std::chrono::milliseconds(ms)); }

  bool passed() const { return Clock::now() >= end_; }
  // Rounded up so that poll never wakes just before the deadline; 0 once
  // it has passed.
  int remainingMs() const;

 private:
  Clock::time_point end_;
};

// poll() on one descriptor for `events` until the deadline. 1 when ready
// (`revents` filled when given), -1 with errno set otherwise; a deadline
// that runs out gives ETIMEDOUT.
int waitFor(int fd, short events, const Deadline& deadline, short* revents = nullptr);

// One receive of at most `length` bytes once data is there: >0 bytes, 0
// when the peer closed, -1 with errno set (ETIMEDOUT at the deadline).
ssize_t receiveSome(int fd, char* buffer, size_t length, const Deadline& deadline);

// Sends all of `bytes`, resuming short sends, until the deadline. A peer
// that closed gives EPIPE, never SIGPIPE. False with errno set.
bool sendAll(int fd, const std::string& bytes, const Deadline& deadline);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SOCKETIO_H_
