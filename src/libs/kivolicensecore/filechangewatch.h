#ifndef KIVOLICENSECORE_FILECHANGEWATCH_H_
#define KIVOLICENSECORE_FILECHANGEWATCH_H_

#include <cstdint>
#include <string>

#include "kivolicensecore/uniquefd.h"

struct stat;

namespace KivoLicenseCore {

// Tells cheaply, without reading it, whether the file at a path is still the
// one seen at the last mark(): the same file (device and inode) with the same
// size and modification and change times. On POSIX mark() keeps that file
// open, so no later file can take its inode number and pass as unchanged; on
// Windows it holds nothing (an open file could not be replaced, and NTFS
// counts the reuse of a file index). A change made
// in place within one tick of the file system's clock that keeps the size is
// not seen; writers that replace the file (writeFileAtomically) always are.
// Not synchronised: one thread at a time.
class FileChangeWatch {
 public:
  explicit FileChangeWatch(std::string path);

  // Remembers the file as it is now; a missing or unopenable file is
  // remembered as missing. Call before reading the file, so that a change
  // made while it is read is seen by the next changed().
  void mark();
  // True when the path names another file than at mark(), or the file's
  // size or times differ, or it appeared or went missing since. True before
  // the first mark().
  bool changed() const;

  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const Stamp& other) const;
  };
  static Stamp stampOf(const struct stat& info);

  std::string path_;
  bool marked_ = false;
  Stamp stamp_;
  UniqueFd held_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_FILECHANGEWATCH_H_
