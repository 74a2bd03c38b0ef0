#ifndef KIVOLICENSECORE_UNIQUESOCKET_H_
#define KIVOLICENSECORE_UNIQUESOCKET_H_

#include <cstdint>

namespace KivoLicenseCore {

// The system's socket handle: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
constexpr NativeSocket kInvalidSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
constexpr NativeSocket kInvalidSocket = -1;
#endif

// Closes `socket`; errors are ignored. Defined with the socket I/O of each
// platform.
void closeSocket(NativeSocket socket) noexcept;

// Owns one socket (kInvalidSocket: none) and closes it when destroyed or
// given another one. Move-only; a moved-from object owns nothing. Not safe
// for concurrent use of one object.
class UniqueSocket {
 public:
  explicit UniqueSocket(NativeSocket socket = kInvalidSocket) noexcept : socket_(socket) {}
  ~UniqueSocket() { reset(); }

  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;

  NativeSocket get() const noexcept { return socket_; }
  bool valid() const noexcept { return socket_ != kInvalidSocket; }

  // Gives up ownership without closing.
  NativeSocket release() noexcept {
    const NativeSocket socket = socket_;
    socket_ = kInvalidSocket;
    return socket;
  }

  // Closes the owned socket and takes `socket` instead.
  void reset(NativeSocket socket = kInvalidSocket) noexcept {
    if (socket_ != kInvalidSocket)
      closeSocket(socket_);
    socket_ = socket;
  }

 private:
  NativeSocket socket_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_UNIQUESOCKET_H_
