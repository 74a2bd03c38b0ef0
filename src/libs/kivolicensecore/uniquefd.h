#ifndef KIVOLICENSECORE_UNIQUEFD_H_
#define KIVOLICENSECORE_UNIQUEFD_H_

#include <unistd.h>

namespace KivoLicenseCore {

// Owns one file descriptor (-1: none) and closes it when destroyed or given
// another one. Move-only; a moved-from object owns nothing. Errors of the
// implicit closes are ignored; call close() where they matter. Not safe for
// concurrent use of one object.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the owned descriptor and takes `fd` instead.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

  // Closes now and tells whether close() succeeded (true when nothing was
  // owned): delayed write errors of some file systems only show up here. The
  // object owns nothing afterwards either way; close() is never retried,
  // because on Linux the descriptor is gone even when it fails.
  bool close() noexcept {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_UNIQUEFD_H_
