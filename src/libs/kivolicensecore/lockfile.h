#ifndef KIVOLICENSECORE_LOCKFILE_H_
#define KIVOLICENSECORE_LOCKFILE_H_

#include <cstdint>
#include <string>

namespace KivoLicenseCore {

// An exclusive inter-process lock on a named file. tryLock never waits. The
// holder's content stays in the file while it holds the lock; the file is
// removed on unlock. A file left by a holder that died does not block.
// Two objects on one path exclude each other, also within one process.
// One object is not safe for concurrent use.
class LockFile {
 public:
  explicit LockFile(std::string path);
  // Unlocks; when that fails, logs ERROR "Could not unlock lock file %s: %s"
  // and closes the descriptor anyway, which releases the lock and leaves the
  // file behind (a file nobody holds does not block).
  ~LockFile();

  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Writes `content` (the process id when empty) into the locked file.
  // A lock held elsewhere fails at once with errorString() starting
  // "Cannot open lock file \"<path>\": ". A failure leaves the object
  // unlocked with nothing open.
  bool tryLock(const std::string& content);
  // True when the lock is not held after the call.
  bool unlock();
  bool isLocked() const { return locked_; }
  // After a failed tryLock(): true when only another holder stood in the
  // way, so that waiting may help; false for every other failure (a folder
  // that cannot be made, a path that cannot be opened or written).
  bool isHeldElsewhere() const { return heldElsewhere_; }
  std::string errorString() const { return lastError_; }
  const std::string& path() const { return path_; }

  // True when someone holds the lock of `path` now; a missing file and one
  // nobody holds give false. Creates nothing and never waits.
  static bool isHeld(const std::string& path);

 private:
  // The open lock file: a descriptor on POSIX, a HANDLE on Windows.
  intptr_t handle_ = -1;
  uint32_t bytesWritten_ = 0;
  bool locked_ = false;
  bool heldElsewhere_ = false;
  std::string lastError_;
  std::string path_;
};

// An exclusive lock on a sibling file for one short rewrite, held for the
// object's life: acquire() waits while someone else holds it. The file is
// created when missing (its directory never is) and removed on release, so
// none is left behind; a waiter that then holds a lock on the removed file
// notices it and locks the new one. One thread.
class RewriteLock {
 public:
  RewriteLock() = default;
  ~RewriteLock();
  RewriteLock(const RewriteLock&) = delete;
  RewriteLock& operator=(const RewriteLock&) = delete;

  // False with the system's text in `error`.
  bool acquire(const std::string& path, std::string& error);

 private:
  // A descriptor on POSIX, a HANDLE on Windows; -1 while not held.
  intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_LOCKFILE_H_
