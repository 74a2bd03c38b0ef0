#ifndef KIVOTEST_FROZENDIRECTORY_H_
#define KIVOTEST_FROZENDIRECTORY_H_

#include <string>

#include "kivolicensecore/uniquefd.h"

namespace KivoTest {

// Makes a directory immutable between freeze() and thaw() (or destruction),
// so that no file in it can be removed, not even by root. freeze() is false
// where the file system or the process cannot do that.
class FrozenDirectory {
 public:
  explicit FrozenDirectory(const std::string& path);
  ~FrozenDirectory();
  FrozenDirectory(const FrozenDirectory&) = delete;
  FrozenDirectory& operator=(const FrozenDirectory&) = delete;

  bool freeze();
  void thaw();

 private:
  bool setImmutable(bool on);

  KivoLicenseCore::UniqueFd fd_;
  bool frozen_ = false;
};

}  // namespace KivoTest

#endif  // KIVOTEST_FROZENDIRECTORY_H_
