#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/uniquefd.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "lockfile_posix";

// A holder that unlocks between our open() and flock() leaves us a locked
// descriptor of a file that no longer has the name; then we open again. The
// bound only guards against a pathological stream of such replacements.
constexpr int kMaxOpenAttempts = 16;

std::string failure(const char* prefix, const std::string& path, const std::string& reason) {
  return prefix + ("\"" + path + "\": ") + reason;
}

std::string errnoText(int error) {
  errno = error;
  return lastSystemErrorMessage();
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool writeAt0(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // A file left by a holder that died may hold a longer text; a reader of the
  // pid must not see its tail.
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// Creates the folder of the lock file `path` (mode 0700) unless it exists.
bool makeLockDirectory(const std::string& path, std::string& error) {
  const size_t separator = path.rfind('/');
  if (separator != std::string::npos && separator > 0) {
    const std::string directory = path.substr(0, separator);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      error = failure("Cannot create directory for lock file ", path, lastSystemErrorMessage());
      return false;
    }
  }
  return true;
}

// Opens `path` and locks it without waiting, opening again while a holder
// that unlocked meanwhile leaves us a locked file that lost the name. None
// on failure, with `error` set and `heldElsewhere` true when only another
// holder stood in the way.
UniqueFd openLocked(const std::string& path, std::string& error, bool& heldElsewhere) {
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    UniqueFd candidate(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!candidate.valid()) {
      error = failure("Cannot open lock file ", path, lastSystemErrorMessage());
      return UniqueFd();
    }
    if (::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0) {
      const int flockError = errno;
      heldElsewhere = flockError == EWOULDBLOCK;
      error = failure(flockError == EWOULDBLOCK ? "Cannot open lock file " : "Cannot apply lock ",
                      path, errnoText(flockError));
      return UniqueFd();
    }
    struct stat opened;
    struct stat named;
    if (::fstat(candidate.get(), &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
        sameFile(opened, named)) {
      return candidate;
    }
  }
  heldElsewhere = true;
  error = failure("Cannot open lock file ", path, errnoText(EWOULDBLOCK));
  return UniqueFd();
}

}  // namespace

LockFile::LockFile(std::string path) : path_(std::move(path)) {}

LockFile::~LockFile() {
  if (!unlock()) {
    Logger::instance().error(kLogTag, "Could not unlock lock file %s: %s", path_.c_str(),
                             lastError_.c_str());
    // Nobody is left to release it later. Closing lets go of the lock; the
    // file stays, and a file nobody holds does not block.
    ::close(static_cast<int>(handle_));
  }
}

bool LockFile::isHeld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool LockFile::tryLock(const std::string& content) {
  lastError_.clear();
  heldElsewhere_ = false;
  if (locked_) {
    return true;
  }

  if (!makeLockDirectory(path_, lastError_)) {
    return false;
  }
  UniqueFd fd = openLocked(path_, lastError_, heldElsewhere_);
  if (!fd.valid()) {
    return false;
  }

  const std::string text = content.empty() ? std::to_string(processId()) : content;
  if (!writeAt0(fd.get(), text)) {
    lastError_ = failure("Cannot write to lock file ", path_, lastSystemErrorMessage());
    // Still ours: remove it before letting go, as unlock() would.
    ::unlink(path_.c_str());
    return false;
  }
  // No fsync: the content is read only while its holder lives, and a crash
  // that loses it also ends the holder. Syncing cost every client that starts
  // the service several milliseconds, and clients queue on this lock.
  bytesWritten_ = static_cast<uint32_t>(text.size());

  handle_ = fd.release();
  locked_ = true;
  return true;
}

bool LockFile::unlock() {
  lastError_.clear();
  if (!locked_) {
    return true;
  }
  // Removed while the lock is still held, so nobody can lock the old file
  // under its name between our unlink and close; a late opener notices the
  // replaced name and opens again.
  struct stat opened;
  struct stat named;
  const int fd = static_cast<int>(handle_);
  if (::fstat(fd, &opened) == 0 && ::stat(path_.c_str(), &named) == 0 && sameFile(opened, named) &&
      ::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    lastError_ = failure("Cannot remove lock ", path_, lastSystemErrorMessage());
    return false;
  }
  ::close(fd);
  handle_ = -1;
  locked_ = false;
  return true;
}

bool RewriteLock::acquire(const std::string& path, std::string& error) {
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    int locked = -1;
    if (fd.valid()) {
      do {
        locked = ::flock(fd.get(), LOCK_EX);
      } while (locked != 0 && errno == EINTR);
    }
    if (locked != 0) {
      error = lastSystemErrorMessage();
      return false;
    }
    struct stat held;
    struct stat named;
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        sameFile(held, named)) {
      path_ = path;
      handle_ = fd.release();
      return true;
    }
  }
}

RewriteLock::~RewriteLock() {
  if (handle_ < 0)
    return;
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
}

}  // namespace KivoLicenseCore
