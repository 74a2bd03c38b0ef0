/*
 * Checks ownership on real pipe descriptors: after each step the tests ask the kernel whether a
 * number is still open, besides asking the object what it holds.
 */
#include "kivolicensecore/uniquefd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace KivoLicenseCore {
namespace {

// F_GETFD changes nothing and fails for a closed number. The answer is meaningful only while no
// other open has reused that number.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, DestructionClosesAndReleaseHandsOver) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd closed(fds[0]);
    UniqueFd released(fds[1]);
    EXPECT_TRUE(closed.valid());
    EXPECT_EQ(closed.get(), fds[0]);
    EXPECT_EQ(released.release(), fds[1]);
    EXPECT_FALSE(released.valid());
    EXPECT_EQ(released.get(), -1);
  }
  // The scope's end ran both destructors, but only the one still owning a descriptor closed it;
  // the test must close the released one itself.
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_TRUE(isOpen(fds[1]));
  ::close(fds[1]);

  const UniqueFd empty;
  EXPECT_FALSE(empty.valid());
  EXPECT_EQ(empty.get(), -1);
}

TEST(UniqueFdTest, MoveLeavesTheSourceEmptyAndClosesOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd target(fds[1]);
  {
    UniqueFd source(fds[0]);
    UniqueFd moved(std::move(source));
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    // Assignment closes what the target held before.
    target = std::move(moved);
    EXPECT_FALSE(moved.valid());
    EXPECT_FALSE(isOpen(fds[1]));
  }
  // The emptied objects are gone without closing the descriptor they gave up.
  EXPECT_TRUE(isOpen(fds[0]));
  // The target still owns this end and closes it when the test returns.
  EXPECT_EQ(target.get(), fds[0]);
}

TEST(UniqueFdTest, ResetClosesTheOldDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd fd(fds[0]);
  fd.reset(fds[1]);
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_EQ(fd.get(), fds[1]);
  // Without an argument, reset closes the descriptor and takes nothing in its place.
  fd.reset();
  EXPECT_FALSE(isOpen(fds[1]));
  EXPECT_FALSE(fd.valid());
}

TEST(UniqueFdTest, CloseReportsTheOutcomeAndEmpties) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd fd(fds[0]);
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_TRUE(fd.close());  // nothing owned

  // A number closed behind the object's back makes close() fail.
  UniqueFd stale(fds[1]);
  ASSERT_EQ(::close(fds[1]), 0);
  // The failed close still empties the object, so its destructor does not close the number a
  // second time.
  EXPECT_FALSE(stale.close());
  EXPECT_FALSE(stale.valid());
}

}  // namespace
}  // namespace KivoLicenseCore
