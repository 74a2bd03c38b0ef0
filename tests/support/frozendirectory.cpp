/*
 * Freezes a directory through one descriptor opened in the constructor, so later renames of the
 * path do not matter. freeze() tries the immutable flag, then the mode bits, and frozen_ records
 * which way worked so that thaw() undoes just that one.
 */
#include "support/frozendirectory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KivoTest {

const char kCannotFreezeReason[] =
    "root without the capability to make a directory immutable cannot be kept from removing a "
    "file; the CTest tests run as nobody cover this";

FrozenDirectory::FrozenDirectory(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FrozenDirectory::~FrozenDirectory() {
  thaw();
}

bool FrozenDirectory::freeze() {
  if (frozen_ != Way::None) {
    return true;
  }
  if (setImmutable(true)) {
    frozen_ = Way::Immutable;
    removalError_ = std::strerror(EPERM);
    return true;
  }
  // Root may write in any directory whatever its mode.
  struct stat status;
  if (::geteuid() == 0 || !fd_.valid() || ::fstat(fd_.get(), &status) != 0 ||
      ::fchmod(fd_.get(), status.st_mode & 0555) != 0) {
    return false;
  }
  // Kept only once fchmod() has succeeded, with the special bits that 0555 drops: 01755 becomes
  // 0555 and returns as 01755.
  savedMode_ = status.st_mode & 07777;
  frozen_ = Way::ReadOnly;
  removalError_ = std::strerror(EACCES);
  return true;
}

void FrozenDirectory::thaw() {
  // A failed undo leaves frozen_ set, so a later thaw() or the destructor tries again.
  if (frozen_ == Way::Immutable && setImmutable(false)) {
    frozen_ = Way::None;
  } else if (frozen_ == Way::ReadOnly && ::fchmod(fd_.get(), savedMode_) == 0) {
    frozen_ = Way::None;
  }
}

bool FrozenDirectory::setImmutable(bool on) {
  int flags = 0;
  // Read first, so that the directory's other flags are written back unchanged.
  if (!fd_.valid() || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return false;
  }
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace KivoTest
