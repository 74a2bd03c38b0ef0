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

 private:
  int fd_ = -1;
  uint32_t bytesWritten_ = 0;
  bool locked_ = false;
  bool heldElsewhere_ = false;
  std::string lastError_;
  std::string path_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_LOCKFILE_H_
