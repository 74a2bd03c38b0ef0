#ifndef KIVOLICENSECORE_SOCKETIO_H_
#define KIVOLICENSECORE_SOCKETIO_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kivolicensecore/uniquesocket.h"

// The TCP sockets of the client and the bundled service, the same on every
// platform: loopback or resolved IPv4 only, every wait bounded by a deadline
// and resumed after a signal. A failure leaves its reason in errno, with the
// POSIX code also on Windows (ECONNREFUSED, ETIMEDOUT, ...), so callers
// report it with lastSystemErrorMessage(). The functions keep no state; one
// socket is used by one thread at a time.
namespace KivoLicenseCore {

// A point in time on the monotonic clock.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::duration fromNow) : end_(Clock::now() + fromNow) {}
  static Deadline inSeconds(int seconds) { return Deadline(std::chrono::seconds(seconds)); }
  static Deadline inMilliseconds(int ms) { return Deadline(std::chrono::milliseconds(ms)); }

  bool passed() const { return Clock::now() >= end_; }
  // Rounded up so that a wait never wakes just before the deadline; 0 once
  // it has passed.
  int remainingMs() const;

 private:
  Clock::time_point end_;
};

enum class SocketEvent { Readable, Writable };

// Starts the socket layer once per process (Winsock); true at once on POSIX.
// Thread safe. False with `error`.
bool initializeSockets(std::string& error);

// A new TCP/IPv4 socket that no child process inherits; invalid with errno.
UniqueSocket openTcpSocket();
// Connects `socket` to `ipv4`:`port` (host byte order), waiting for the
// outcome when a signal interrupts. False with errno (ECONNREFUSED when
// nobody listens).
bool connectSocket(NativeSocket socket, uint32_t ipv4, uint16_t port);
// The IPv4 address of `host` (a dotted address or a name). False with
// `error`, the resolver's text.
bool resolveIpv4(const std::string& host, uint32_t& ipv4, std::string& error);
constexpr uint32_t kLoopbackIpv4 = 0x7F000001;

// Binds 127.0.0.1:`port` (0: a free port) and listens, non-blocking. False
// with `error` naming the step.
bool listenOnLoopback(uint16_t port, UniqueSocket& listener, std::string& error);
// The bound port; 0 when it cannot be read (errno set).
uint16_t boundPort(NativeSocket socket);
// Takes one waiting client. Invalid with errno: EAGAIN when none waits,
// ECONNABORTED or EINTR for one to skip.
UniqueSocket acceptClient(NativeSocket listener);
// Ends our sending side (the peer reads end of stream). False with errno.
bool shutdownSending(NativeSocket socket);
// Ends both directions, waking a thread blocked on `socket`.
void shutdownBoth(NativeSocket socket);

// Waits until `socket` is ready for `event` or the deadline. 1 when ready
// (`peerClosed`, when given, tells whether the peer has closed its side as
// far as the system reports it), -1 with errno otherwise; a deadline that
// runs out gives ETIMEDOUT.
int waitFor(NativeSocket socket, SocketEvent event, const Deadline& deadline,
            bool* peerClosed = nullptr);

// One receive of at most `length` bytes once data is there: >0 bytes, 0
// when the peer closed, -1 with errno set (ETIMEDOUT at the deadline).
std::ptrdiff_t receiveSome(NativeSocket socket, char* buffer, size_t length,
                           const Deadline& deadline);

// The bytes that are there now, without taking them and without waiting:
// >0 bytes, 0 when the peer closed, -1 with errno (EAGAIN: none yet).
std::ptrdiff_t peekSome(NativeSocket socket, char* buffer, size_t length);

// One socket of a wait on many, for a thread that serves them all.
struct SocketReadiness {
  NativeSocket socket = kInvalidSocket;
  // Set by waitForAnyReadable(): data, a client to accept, the end of the
  // stream or an error waits; the next receive or accept does not block.
  bool readable = false;
};
// Waits until one of `sockets` is readable or `timeoutMs` (-1: no bound)
// has passed, resuming after a signal. How many are readable (0 at the
// time-out), -1 with errno. A socket this process shut down is not
// reported on every system: its owner must not rely on that.
int waitForAnyReadable(std::vector<SocketReadiness>& sockets, int timeoutMs);

// Two connected sockets that no child inherits, both non-blocking: a byte
// sent on `writeEnd` makes `readEnd` readable, which wakes a thread that
// waits on it with other sockets. False with `error`.
bool openWakePair(UniqueSocket& readEnd, UniqueSocket& writeEnd, std::string& error);

// How many sockets this process may hold open, after raising its soft limit
// of open descriptors to the hard one where the system has such limits;
// SIZE_MAX where none applies.
size_t raiseSocketLimit();

// Sends all of `bytes`, resuming short sends, until the deadline. A peer
// that closed gives EPIPE, never SIGPIPE. False with errno set.
bool sendAll(NativeSocket socket, const std::string& bytes, const Deadline& deadline);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SOCKETIO_H_
