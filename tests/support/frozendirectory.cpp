#include "support/frozendirectory.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace KivoTest {

FrozenDirectory::FrozenDirectory(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

FrozenDirectory::~FrozenDirectory() {
  thaw();
}

bool FrozenDirectory::freeze() {
  return frozen_ = setImmutable(true);
}

void FrozenDirectory::thaw() {
  if (frozen_) {
    frozen_ = !setImmutable(false);
  }
}

bool FrozenDirectory::setImmutable(bool on) {
  int flags = 0;
  if (!fd_.valid() || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return false;
  }
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace KivoTest
