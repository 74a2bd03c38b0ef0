#include "kivolicensecore/lockfile.h"

// The lock between processes on Windows: a second process of the test
// (kivotest_winhelper) holds or tries the lock, as another client would.

#include <gtest/gtest.h>

#include <string>

#include "kivolicensecore/utils.h"
#include "support/tempdir.h"
#include "support/winhelper.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::WinHelper;

std::string openFailurePrefix(const std::string& path) {
  return "Cannot open lock file \"" + path + "\": ";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What a helper printed when it tried the lock at `path`.
std::string helperTries(const std::string& path) {
  WinHelper helper({"lock", path, "helper"});
  std::string line;
  EXPECT_TRUE(helper.readLine(line)) << "no answer from the helper";
  EXPECT_EQ(helper.finish(), 0);
  return line;
}

TEST(LockFileTest, AnotherProcessIsRefusedAsHeldElsewhere) {
  TempDir dir;
  const std::string path = dir.file("c.lock");
  LockFile lock(path);
  ASSERT_TRUE(lock.tryLock("parent"));
  const std::string refused = helperTries(path);
  EXPECT_TRUE(startsWith(refused, "refused 1 " + openFailurePrefix(path))) << refused;
  EXPECT_GT(refused.size(), ("refused 1 " + openFailurePrefix(path)).size()) << refused;
  EXPECT_EQ(readTextFile(path), "parent");

  ASSERT_TRUE(lock.unlock());
  EXPECT_EQ(helperTries(path), "locked");
  // The helper's lock went with the helper, and its file with it.
  EXPECT_FALSE(pathExists(path));
}

// A holder in another process is seen as one (so that a client waits), not
// as a failure; once it ends, whether it let go or died, the lock is free
// and no tail of its longer content stays behind ours.
TEST(LockFileTest, HolderInAnotherProcessBlocksUntilItEnds) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder let go");
    TempDir dir;
    const std::string path = dir.file("k.lock");
    WinHelper holder({"lock", path, "holder content that is rather long"});
    std::string line;
    ASSERT_TRUE(holder.readLine(line));
    ASSERT_EQ(line, "locked");
    EXPECT_EQ(readTextFile(path), "holder content that is rather long");
    EXPECT_TRUE(LockFile::isHeld(path));

    LockFile lock(path);
    EXPECT_FALSE(lock.tryLock(""));
    EXPECT_TRUE(lock.isHeldElsewhere());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(startsWith(lock.errorString(), openFailurePrefix(path))) << lock.errorString();

    if (killed) {
      holder.kill();
    } else {
      EXPECT_EQ(holder.finish(), 0);
    }
    // Delete-on-close removes the file with the holder's last handle, even
    // when the system closes it for a process that died.
    EXPECT_FALSE(pathExists(path));
    EXPECT_FALSE(LockFile::isHeld(path));
    ASSERT_TRUE(lock.tryLock("")) << lock.errorString();
    EXPECT_EQ(readTextFile(path), std::to_string(processId()));
    EXPECT_TRUE(startsWith(helperTries(path), "refused 1 ")) << "our lock must hold";
  }
}

// Nobody holds these: waiting would not help. The reason names what is in
// the way.
TEST(LockFileTest, WhatStandsInTheWayIsNamedAndNotTakenForAHolder) {
  TempDir dir;
  const std::string regular = dir.file("regular");
  ASSERT_TRUE(KivoTest::writeTextFile(regular, "x"));
  struct Case {
    std::string path;
    std::string error;  // after the path
  };
  const Case cases[] = {
      {dir.file("a/b/f.lock"), "No such file or directory"},
      {regular + "/sub/f.lock", "Not a directory"},
      {dir.path(), "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LockFile failing(c.path);
    EXPECT_FALSE(failing.tryLock(""));
    EXPECT_FALSE(failing.isLocked());
    EXPECT_FALSE(failing.isHeldElsewhere());
    const std::string& error = failing.errorString();
    EXPECT_EQ(error.substr(error.find('"')), "\"" + c.path + "\": " + c.error);
  }
}

}  // namespace
}  // namespace KivoLicenseCore
