/*
 * Exercises LockFile through what it leaves on disk: whether the file exists, what it contains and
 * which object can lock it next. The tests use a temporary directory and create contention with
 * two objects in one process, so no helper process is needed.
 */
#include "kivolicensecore/lockfile.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;

std::string openFailurePrefix(const std::string& path) {
  return "Cannot open lock file \"" + path + "\": ";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(LockFileTest, UnlockWithoutLockIsQuiet) {
  TempDir dir;
  LockFile lock(dir.file("never.lock"));
  EXPECT_TRUE(lock.unlock());
  EXPECT_EQ(lock.errorString(), "");
  EXPECT_FALSE(pathExists(dir.file("never.lock")));
}

TEST(LockFileTest, DestructorReleasesTheLock) {
  TempDir dir;
  const std::string path = dir.file("d.lock");
  {
    LockFile lock(path);
    ASSERT_TRUE(lock.tryLock(""));
  }
  EXPECT_FALSE(pathExists(path));
  LockFile next(path);
  EXPECT_TRUE(next.tryLock(""));
}

TEST(LockFileTest, TwoObjectsExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.file("b.lock");
  LockFile first(path);
  LockFile second(path);
  ASSERT_TRUE(first.tryLock("first"));
  // The failed attempt must leave the holder's file alone: had it truncated or written before
  // getting the lock, the content read below would no longer be "first".
  EXPECT_FALSE(second.tryLock("second"));
  EXPECT_TRUE(startsWith(second.errorString(), openFailurePrefix(path))) << second.errorString();
  EXPECT_TRUE(second.isHeldElsewhere());
  EXPECT_FALSE(second.isLocked());
  EXPECT_EQ(readTextFile(path), "first");

  ASSERT_TRUE(first.unlock());
  EXPECT_TRUE(second.tryLock("second")) << second.errorString();
  // Success clears the error text and the held-elsewhere flag that the failed attempt left on this
  // same object.
  EXPECT_EQ(second.errorString(), "");
  EXPECT_FALSE(second.isHeldElsewhere());
  EXPECT_EQ(readTextFile(path), "second");
}

}  // namespace
}  // namespace KivoLicenseCore
