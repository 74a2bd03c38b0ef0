/*
 * Runs the INI reader, the section writer, the stale-file cleanup and the settings migration
 * against real files, and judges them by return value, log and what is left on disk: content, mode
 * and directory entries. Each test works in a temporary directory of its own. Where several
 * processes or a process-wide limit are needed, the test forks: the child gives its verdict as an
 * exit status, and the parent waits for it before it looks at the files.
 */
#include "kivolicensecore/inifileparser.h"

// Modes, fifos, fork, file times, flock and the file size limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/utils.h"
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

// Returns a set, so a comparison does not depend on the order in which the directory is listed.
std::set<std::string> directoryEntries(const std::string& path) {
  std::set<std::string> names;
  std::vector<DirectoryEntry> entries;
  listDirectory(path, entries);
  for (const DirectoryEntry& entry : entries) {
    names.insert(entry.name);
  }
  return names;
}

TEST(IniFileParserTest, WriteSectionKeepsPermissionBits) {
  TempDir dir;
  const std::string path = dir.file("w.ini");
  ASSERT_TRUE(writeTextFile(path, "[S]\na=1\n"));
  // Set by chmod because the umask can alter a mode given at creation. 0640 also differs from the
  // 0600 of a new file, so a rewrite that fell back to the default would show.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(IniFileParser(path).writeSection("S", {{"a", "2"}}));
  EXPECT_EQ(fileMode(path), 0640);
  EXPECT_EQ(readTextFile(path), "[S]\na=2\n");
  // A new file (and every temporary copy) is owner-only.
  ASSERT_TRUE(IniFileParser(dir.file("new.ini")).writeSection("S", {{"a", "1"}}));
  EXPECT_EQ(fileMode(dir.file("new.ini")), 0600);
}

// The cases fail at two points: the directory and the fifo are refused as files to read, the other
// three because their lock file cannot be opened. In both, the target and its surroundings must
// stay as they were.
TEST(IniFileParserTest, WriteSectionFailuresLeaveTheFileAlone) {
  TempDir dir;
  const std::string content = "[S]\na=1\n";
  const std::string regular = dir.file("regular");
  ASSERT_TRUE(writeTextFile(regular, content));
  const std::string directoryAsFile = dir.file("adir.ini");
  ASSERT_EQ(::mkdir(directoryAsFile.c_str(), 0700), 0);
  const std::string fifo = dir.file("fifo.ini");
  // Opening a fifo for reading normally blocks until a writer appears, so a careless open would
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string blockedLock = dir.file("blocked.ini");
  ASSERT_TRUE(writeTextFile(blockedLock, content));
  // A directory in the lock file's place makes the lock impossible to open, even for a user whom
  // permission bits would not stop.
  ASSERT_EQ(::mkdir((blockedLock + ".lock").c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::vector<std::string> messages;
  };
  // The lock messages end in the system's error text: a directory in the lock's place, a parent
  // that does not exist, and a regular file used as a parent.
  const Case cases[] = {
      {directoryAsFile,
       {"Cannot read " + directoryAsFile + ": not a regular file",
        "Unable to write section 'S'. Can't open: " + directoryAsFile + ""}},
      {fifo,
       {"Cannot read " + fifo + ": not a regular file",
        "Unable to write section 'S'. Can't open: " + fifo + ""}},
      {blockedLock,
       {"Unable to write section 'S'. Can't lock: " + blockedLock + ".lock: Is a directory"}},
      {dir.file("missing/w.ini"),
       {"Unable to write section 'S'. Can't lock: " + dir.file("missing/w.ini") +
        ".lock: No such file or directory"}},
      {regular + "/w.ini",
       {"Unable to write section 'S'. Can't lock: " + regular + "/w.ini.lock: Not a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    EXPECT_FALSE(IniFileParser(c.path).writeSection("S", {{"a", "2"}}));
    std::vector<std::string> expected;
    for (const std::string& message : c.messages) {
      expected.push_back("[ERROR] [inifileparser]: " + message);
    }
    // Compares the whole log, so an extra, missing or reordered message fails too.
    EXPECT_EQ(log.lines(), expected);
  }
  EXPECT_EQ(readTextFile(blockedLock), content);
  EXPECT_EQ(readTextFile(regular), content);
  // blocked.ini is left out here because its .lock is the directory made above. The last check
  // shows that a missing parent directory is not created on the way.
  EXPECT_FALSE(pathExists(directoryAsFile + ".lock"));
  EXPECT_FALSE(pathExists(fifo + ".lock"));
  EXPECT_FALSE(pathExists(dir.file("missing")));
}

TEST(IniFileParserTest, ReadingRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large.ini");
  // 2 << 20 is 2097152 bytes of filler, twice the 1048576 that the reader accepts.
  ASSERT_TRUE(writeTextFile(large, "[S]\n" + std::string(2 << 20, 'x') + "\n"));
  // /dev/zero has no end, so a reader that went on to end of file would never return. It must be
  // refused for its type, before its size matters.
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {large, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    LogCapture log;
    IniSections sections;
    EXPECT_FALSE(IniFileParser(c.first).parse(sections));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[ERROR] [inifileparser]: Cannot read " + c.first + ": " + c.second,
                  "[ERROR] [inifileparser]: Unable to open file for reading: " + c.first}));
  }
}

// Writers in several processes and threads, each adding keys of its own one
// by one, and a migration merging another file in beside them: no update
// may get lost and nothing may be left behind.
TEST(IniFileParserTest, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const std::string path = dir.file("kivolicd.ini");
  ASSERT_TRUE(
      writeTextFile(path, "\n[KivoLicenseDaemon]\n# note\nhw_id=1\n\n[/KivoLicenseDaemon]\n"));
  const std::string source = dir.file("old.ini");
  ASSERT_TRUE(writeTextFile(source, "[KivoLicenseDaemon]\nmigrated=yes\n[Extra]\nx=1\n"));
  // 2 processes with 2 threads of 50 keys make 200 updates. Threads take part beside processes
  // because a lock owned by a whole process, as fcntl record locks are, would not keep two of its
  // threads apart.
  constexpr int kWriters = 2;
  constexpr int kThreads = 2;
  constexpr int kKeysPerThread = 50;

  auto key = [](int writer, int thread, int i) {
    return "w" + std::to_string(writer) + "_t" + std::to_string(thread) + "_" + std::to_string(i);
  };
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the rest of the test a second time
    // and the destructors of objects such as dir, which the parent still uses. A failed
    // expectation would be recorded in the child's memory only, hence the count.
    if (child == 0) {
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int thread = 0; thread < kThreads; ++thread) {
        // thread is captured by value because the loop changes it while earlier threads run. The
        // rest is captured by reference and outlives the joins below.
        threads.emplace_back([&, thread] {
          const IniFileParser parser(path);
          for (int i = 0; i < kKeysPerThread; ++i) {
            if (!parser.writeSection("KivoLicenseDaemon", {{key(writer, thread, i), "v"}})) {
              ++failures;
            }
          }
        });
      }
      for (std::thread& t : threads) {
        t.join();
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  const pid_t migration = ::fork();
  ASSERT_GE(migration, 0);
  if (migration == 0) {
    bool ok = true;
    for (int i = 0; i < 20; ++i) {
      // The call stands left of &&, so every round runs even after one has failed. All rounds
      // merge the same source, so the outcome must equal that of a single merge.
      ok = LicdSetup::migrateSettings(source, path, {"migrated"}) && ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  children.push_back(migration);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first. EXPECT lets
    // the loop go on to wait for the remaining children.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
  }

  IniSections sections;
  ASSERT_TRUE(IniFileParser(path).parse(sections));
  const IniEntries& keys = sections["KivoLicenseDaemon"];
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int thread = 0; thread < kThreads; ++thread) {
      for (int i = 0; i < kKeysPerThread; ++i) {
        EXPECT_EQ(keys.count(key(writer, thread, i)), 1u) << key(writer, thread, i);
      }
    }
  }
  // 200 written keys plus 2 make 202. The loop above finds lost keys, this count finds stray ones.
  EXPECT_EQ(keys.size(), kWriters * kThreads * kKeysPerThread + 2u);  // + hw_id, migrated
  EXPECT_EQ(keys.at("migrated"), "yes");
  EXPECT_EQ(sections["Extra"], (IniEntries{{"x", "1"}}));
  // Neither a lock file nor a temporary copy may outlive the writers.
  EXPECT_EQ(directoryEntries(dir.path()), (std::set<std::string>{"kivolicd.ini", "old.ini"}));
}

// Three files have the full temporary name and an old time; one of them is protected by a held
// lock. freshTemp has such a name too but is new, so its age must keep it.
TEST(IniFileParserTest, RemovesStaleTemporaryFilesOnly) {
  TempDir dir;
  const std::string uuid = "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
  const std::string oldTemp = "kivolicd.ini.tmp-" + uuid;
  const std::string oldPortTemp = "kivolicd.port.tmp-" + uuid;
  const std::string freshTemp = "fresh.ini.tmp-" + uuid;
  const std::string lockedTemp = "locked.ini.tmp-" + uuid;
  const std::set<std::string> kept = {freshTemp,
                                      lockedTemp,
                                      "locked.ini.lock",
                                      "kivolicd.ini",
                                      "kivolicd.ini.tmp",
                                      "kivolicd.ini.tmp-notauuid",
                                      "x.tmp-0f8e2a4c_1b3d-4e5f-8a6b-7c8d9e0f1a2b"};
  for (const std::string& name : kept) {
    ASSERT_TRUE(writeTextFile(dir.file(name), "x"));
  }
  for (const std::string& name : {oldTemp, oldPortTemp, lockedTemp}) {
    ASSERT_TRUE(writeTextFile(dir.file(name), "x"));
    // Access and modification time, both far in the past. They are set after the write, which
    // would otherwise move the modification time back to now.
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(dir.file(name).c_str(), old), 0);
  }
  // A writer of locked.ini is at work.
  const int lockFd = ::open(dir.file("locked.ini.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  // flock belongs to the open file, not the process, so this descriptor shuts out a second open of
  // the same lock file even from within the test.
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);

  EXPECT_EQ(removeStaleTemporaryFiles(dir.path()), 2);
  EXPECT_EQ(directoryEntries(dir.path()), kept);
  ::close(lockFd);
  // With the lock released, lockedTemp is the 1 file that goes; freshTemp still stays.
  EXPECT_EQ(removeStaleTemporaryFiles(dir.path()), 1);
  EXPECT_FALSE(pathExists(dir.file(lockedTemp)));
  EXPECT_EQ(removeStaleTemporaryFiles(dir.file("missing")), 0);
}

// A write that runs out of room (here: the file size limit) must not replace
// the file with a cut-off copy.
TEST(IniFileParserTest, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("w.ini");
  const std::string content = "[S]\na=1\n";
  ASSERT_TRUE(writeTextFile(path, content));

  // A child takes the limit because it covers the whole process and an unprivileged process cannot
  // raise its hard limit again.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The old content is 8 bytes and fits into 16; the new one needs 107 (4 for the header line, 2
    // for "a=", 100 for the value, 1 for the line end), so writing stops partway. SIGXFSZ is
    // ignored because it would kill the child before the write could return an error.
    const struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool written = IniFileParser(path).writeSection("S", {{"a", std::string(100, 'x')}});
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to judge, so this is settled first. Status 0
  // means that writeSection returned false, as it should.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "writeSection reported success";
  EXPECT_EQ(readTextFile(path), content);
  EXPECT_EQ(directoryEntries(dir.path()), std::set<std::string>{"w.ini"});
}

}  // namespace
}  // namespace KivoLicenseCore
