#include "kivolicensecore/lockfile.h"

// The lock between processes made by fork, file modes and folders that
// refuse a removal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kivolicensecore/utils.h"
#include "support/frozendirectory.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::fileMode;
using KivoTest::LogCapture;
using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::writeTextFile;

std::string openFailurePrefix(const std::string& path) {
  return "Cannot open lock file \"" + path + "\": ";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Exit codes of a child that tries a lock held by its parent.
enum ChildResult { kRefusedAtOnce = 0, kGotLock = 1, kWrongError = 2, kTooSlow = 3 };

// Tries the lock in a separate process and reports how that went.
int tryLockInChild(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    int result = kRefusedAtOnce;
    {
      LockFile lock(path);
      const auto start = std::chrono::steady_clock::now();
      const bool locked = lock.tryLock("child");
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (locked) {
        result = kGotLock;
      } else if (!startsWith(lock.errorString(), openFailurePrefix(path)) ||
                 lock.errorString().size() == openFailurePrefix(path).size()) {
        result = kWrongError;
      } else if (elapsed > std::chrono::seconds(1)) {
        result = kTooSlow;
      }
    }  // a lock taken here is released the ordinary way
    ::_exit(result);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// A child that takes the lock, says so through a pipe and then waits to be
// killed. Killed on destruction if the test has not done so.
class LockHolder {
 public:
  LockHolder(const std::string& path, const std::string& content) {
    int fds[2];
    if (::pipe(fds) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      LockFile lock(path);
      const char status = lock.tryLock(content) ? 'y' : 'n';
      (void)!::write(fds[1], &status, 1);
      for (;;) {
        ::pause();
      }
    }
    ::close(fds[1]);
    char status = 0;
    locked_ = pid_ > 0 && ::read(fds[0], &status, 1) == 1 && status == 'y';
    ::close(fds[0]);
  }
  ~LockHolder() { kill(); }
  bool locked() const { return locked_; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(LockFileTest, HolderContentIsInTheFileUntilUnlock) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string expected;
  };
  const Case cases[] = {
      {"", std::to_string(processId())},
      {"some text", "some text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string path = dir.file("a.lock");
    LockFile lock(path);
    ASSERT_TRUE(lock.tryLock(c.content)) << lock.errorString();
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.errorString(), "");
    EXPECT_EQ(readTextFile(path), c.expected);
    EXPECT_EQ(fileMode(path), 0600);

    // A second tryLock on the holder changes nothing.
    EXPECT_TRUE(lock.tryLock("other"));
    EXPECT_EQ(readTextFile(path), c.expected);

    EXPECT_TRUE(lock.unlock());
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(pathExists(path));
  }
}

// A lock whose file cannot be removed stays held by unlock(); the destructor
// reports that and still lets go, or the lock would stay taken for the rest
// of the process with nobody left to release it.
TEST(LockFileTest, DestructorReleasesALockWhoseFileCannotBeRemoved) {
  TempDir dir;
  const std::string path = dir.file("sub/u.lock");
  LogCapture log;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  KivoTest::FrozenDirectory frozen(dir.file("sub"));
  {
    LockFile lock(path);
    ASSERT_TRUE(lock.tryLock("held")) << lock.errorString();
    if (!frozen.freeze()) {
      GTEST_SKIP() << KivoTest::kCannotFreezeReason;
    }
    EXPECT_FALSE(lock.unlock());
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.errorString(), "Cannot remove lock \"" + path + "\": " + frozen.removalError());
    EXPECT_EQ(tryLockInChild(path), kRefusedAtOnce);
  }
  frozen.thaw();
  EXPECT_NE(log.text().find("[ERROR] [lockfile_posix]: Could not unlock lock file " + path +
                            ": Cannot remove lock \"" + path + "\": " + frozen.removalError()),
            std::string::npos)
      << log.text();
  EXPECT_EQ(readTextFile(path), "held");
  EXPECT_EQ(tryLockInChild(path), kGotLock);
}

TEST(LockFileTest, AnotherProcessIsRefusedAtOnce) {
  TempDir dir;
  const std::string path = dir.file("c.lock");
  LockFile lock(path);
  ASSERT_TRUE(lock.tryLock("parent"));
  EXPECT_EQ(tryLockInChild(path), kRefusedAtOnce);
  EXPECT_EQ(readTextFile(path), "parent");

  ASSERT_TRUE(lock.unlock());
  EXPECT_EQ(tryLockInChild(path), kGotLock);
  // The child's lock went with the child.
  EXPECT_FALSE(pathExists(path));
}

TEST(LockFileTest, KilledHolderDoesNotBlock) {
  TempDir dir;
  const std::string path = dir.file("k.lock");
  LockHolder holder(path, "holder content that is rather long");
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(readTextFile(path), "holder content that is rather long");

  LockFile lock(path);
  EXPECT_FALSE(lock.tryLock(""));
  EXPECT_TRUE(startsWith(lock.errorString(), openFailurePrefix(path))) << lock.errorString();
  EXPECT_TRUE(lock.isHeldElsewhere());

  holder.kill();
  EXPECT_TRUE(pathExists(path)) << "a killed holder cannot clean up";
  ASSERT_TRUE(lock.tryLock("")) << lock.errorString();
  // No tail of the dead holder's longer text stays behind our pid.
  EXPECT_EQ(readTextFile(path), std::to_string(processId()));
  EXPECT_EQ(tryLockInChild(path), kRefusedAtOnce);
}

TEST(LockFileTest, MissingParentIsCreatedButNotGrandparent) {
  TempDir dir;
  const std::string created = dir.file("sub/e.lock");
  LockFile lock(created);
  ASSERT_TRUE(lock.tryLock("")) << lock.errorString();
  EXPECT_EQ(fileMode(dir.file("sub")), 0700);

  const std::string regular = dir.file("regular");
  ASSERT_TRUE(writeTextFile(regular, "x"));
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {dir.file("a/b/f.lock"), "Cannot create directory for lock file \""},
      {regular + "/sub/f.lock", "Cannot create directory for lock file \""},
      {regular + "/f.lock", "Cannot open lock file \""},
      {dir.path(), "Cannot open lock file \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LockFile failing(c.path);
    EXPECT_FALSE(failing.tryLock(""));
    EXPECT_FALSE(failing.isLocked());
    // Nobody holds it: waiting would not help.
    EXPECT_FALSE(failing.isHeldElsewhere());
    EXPECT_TRUE(startsWith(failing.errorString(), c.prefix + c.path + "\": "))
        << failing.errorString();
    EXPECT_GT(failing.errorString().size(), c.prefix.size() + c.path.size() + 3);
  }
  EXPECT_FALSE(pathExists(dir.file("a")));

  // A failed attempt can be retried once the obstacle is gone.
  LockFile retry(dir.file("a/b/f.lock"));
  ASSERT_FALSE(retry.tryLock(""));
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0700), 0);
  EXPECT_TRUE(retry.tryLock("")) << retry.errorString();
  EXPECT_EQ(retry.errorString(), "");
}

}  // namespace
}  // namespace KivoLicenseCore
