/*
 * Tells whether the file at a path was created, removed, replaced or altered since mark(), by
 * comparing the identity, size and times stamped then with those changed() reads.
 */
#include "kivolicensecore/filechangewatch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace KivoLicenseCore {

namespace {

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

bool FileChangeWatch::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

FileChangeWatch::Stamp FileChangeWatch::stampOf(const struct stat& info) {
  Stamp stamp;
  stamp.exists = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs = nanoseconds(info.st_mtim);
  stamp.changedNs = nanoseconds(info.st_ctim);
  return stamp;
}

FileChangeWatch::FileChangeWatch(std::string path) : path_(std::move(path)) {}

void FileChangeWatch::mark() {
  marked_ = true;
  stamp_ = Stamp();
  // Kept open so that the inode number cannot pass to a new file once this one is deleted;
  // O_NONBLOCK keeps a FIFO without a writer from blocking here.
  held_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat info;
  if (!held_.valid() || ::fstat(held_.get(), &info) != 0) {
    held_.reset();
    return;
  }
  stamp_ = stampOf(info);
}

bool FileChangeWatch::changed() const {
  if (!marked_)
    return true;
  struct stat info;
  // Asks the path, as held_ would still show the old file after a replacement. Missing both times
  // compares equal: unchanged.
  const Stamp now = ::stat(path_.c_str(), &info) == 0 ? stampOf(info) : Stamp();
  return !(now == stamp_);
}

}  // namespace KivoLicenseCore
