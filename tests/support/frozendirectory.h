#ifndef KIVOTEST_FROZENDIRECTORY_H_
#define KIVOTEST_FROZENDIRECTORY_H_

#include <string>

#include "kivolicensecore/uniquefd.h"

namespace KivoTest {

// A directory in which no file can be removed between freeze() and thaw()
// (or destruction): made immutable where the process may do that, which
// holds even for root; otherwise, for a user other than root, by taking
// away the write permission. freeze() is false where neither works: root
// without the capability for the immutable flag, as in most containers.
class FrozenDirectory {
 public:
  explicit FrozenDirectory(const std::string& path);
  ~FrozenDirectory();
  FrozenDirectory(const FrozenDirectory&) = delete;
  FrozenDirectory& operator=(const FrozenDirectory&) = delete;

  bool freeze();
  void thaw();
  // The system's text for a removal that the last freeze() refuses.
  const std::string& removalError() const { return removalError_; }

 private:
  enum class Way { None, Immutable, ReadOnly };
  bool setImmutable(bool on);

  KivoLicenseCore::UniqueFd fd_;
  Way frozen_ = Way::None;
  unsigned savedMode_ = 0;
  std::string removalError_;
};

// Why freeze() cannot work here, for a GTEST_SKIP.
extern const char kCannotFreezeReason[];

}  // namespace KivoTest

#endif  // KIVOTEST_FROZENDIRECTORY_H_
