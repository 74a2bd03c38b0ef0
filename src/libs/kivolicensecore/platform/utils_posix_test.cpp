/*
 * Exercises the POSIX behaviour of the helpers in utils.h against a real file system, environment
 * and child process. Each test builds its own temporary directory or sets the variables it needs,
 * calls the helper, then compares the result, the error text and, in places, the captured log. The
 * tests share the UtilsTest fixture, whose takeLog() hands over what was logged. The process test
 * works across a process boundary: a shell script writes its findings to a file, which the test
 * polls for and parses.
 */
#include "kivolicensecore/utils.h"

// Fifos, sparse files, modes, the XDG variables, /proc and sessions.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils_testfixture.h"
#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using utilstest::UtilsTest;

// Settings, registry and migration sources come from users: whatever the
// path names, the read ends at once and holds at most the limit in memory.
TEST_F(UtilsTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  KivoTest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string atLimit = dir.file("at-limit");
  // The limit is inclusive: exactly kMaxReadFileSize bytes must still be read, and one byte more
  // must be refused.
  ASSERT_TRUE(KivoTest::writeTextFile(atLimit, std::string(kMaxReadFileSize, 'a')));
  const std::string overLimit = dir.file("over-limit");
  ASSERT_TRUE(KivoTest::writeTextFile(overLimit, std::string(kMaxReadFileSize + 1, 'a')));
  const std::string sparse = dir.file("sparse");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Shifting in off_t matters, since 2 << 30 is 2147483648, one more than a 32-bit int holds.
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);  // 2 GiB, no blocks
    ::close(fd);
  }

  struct Case {
    std::string path;
    std::string error;  // "" when the read succeeds
  };
  const Case cases[] = {
      {atLimit, ""},
      {overLimit, "larger than 1048576 bytes"},
      {sparse, "larger than 1048576 bytes"},
      {fifo, "not a regular file"},  // no writer: must not wait for one
      {"/dev/zero", "not a regular file"},
      {dir.path(), "not a regular file"},
      {dir.file("missing"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The marker shows that a refused read leaves the caller's buffer alone instead of clearing or
    // partly filling it.
    std::string bytes = "untouched";
    std::string error;
    const bool read = readRegularFile(c.path, bytes, error);
    EXPECT_EQ(read, c.error.empty());
    EXPECT_EQ(error, c.error);
    if (read) {
      EXPECT_EQ(bytes.size(), kMaxReadFileSize);
    } else {
      EXPECT_EQ(bytes, "untouched");
    }
    std::string text = "untouched";
    // readTextFile gives no reason, but it must accept and refuse the same paths as
    // readRegularFile.
    EXPECT_EQ(readTextFile(c.path, text), read);
  }
  // Refusals reach the caller through the error string only; neither reader may log them.
  EXPECT_EQ(takeLog(), "");
}

TEST_F(UtilsTest, CreateDirectories) {
  KivoTest::TempDir dir;
  // An empty path counts as success, with nothing to create.
  EXPECT_TRUE(createDirectories(""));
  EXPECT_TRUE(createDirectories(dir.file("a/b/c")));
  EXPECT_EQ(KivoTest::fileMode(dir.file("a/b/c")), 0700);
  // The directory exists by now, so this covers both the repeated call and the trailing slash.
  EXPECT_TRUE(createDirectories(dir.file("a/b/c/")));
  ASSERT_TRUE(KivoTest::writeTextFile(dir.file("plain"), "x"));
  // A regular file in the middle of the path cannot become a directory, so the call must fail.
  EXPECT_FALSE(createDirectories(dir.file("plain/sub")));
}

TEST_F(UtilsTest, AtomicReplacementKeepsModeAndLeavesNothingOnFailure) {
  KivoTest::TempDir dir;
  const std::string path = dir.file("settings.ini");
  std::string error;
  ASSERT_TRUE(writeFileAtomically(path, "first", error)) << error;
  // 0640 differs from the 0600 used below, so the checks can tell a kept mode from a newly applied
  // one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomically(path, "second", error)) << error;
  EXPECT_EQ(KivoTest::readTextFile(path), "second");
  EXPECT_EQ(KivoTest::fileMode(path), 0640);

  // The final true makes the given mode win over the existing file's: 0640 becomes 0600 here,
  // whereas the plain rewrite above kept 0640.
  ASSERT_TRUE(writeFileAtomically(path, "secret", error, 0600, true)) << error;
  EXPECT_EQ(KivoTest::fileMode(path), 0600);
  ASSERT_TRUE(writeFileAtomically(dir.file("new"), "n", error, 0600)) << error;
  EXPECT_EQ(KivoTest::fileMode(dir.file("new")), 0600);

  // A directory in the target's place: the rename fails, the directory stays
  // and no temporary file is left behind.
  ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0700), 0);
  ASSERT_TRUE(KivoTest::writeTextFile(dir.file("taken/inside"), "keep"));
  EXPECT_FALSE(writeFileAtomically(dir.file("taken"), "x", error));
  EXPECT_NE(error.find(dir.file("taken")), std::string::npos) << error;
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/file"), "x", error));
  EXPECT_NE(error.find("missing/file"), std::string::npos) << error;
  // The -A option lists dot files too, so a leftover temporary file would show up even under a
  // hidden name.
  const KivoTest::ProcessResult listing = KivoTest::runProcess("/bin/ls", {"-A", dir.path()});
  EXPECT_EQ(listing.out, "new\nsettings.ini\ntaken\n");
}

TEST_F(UtilsTest, AppDataDirectoryFromEnvironment) {
  KivoTest::TempHome home;
  const struct {
    const char* xdg;  // nullptr: unset
    const char* homeDir;
    std::string expected;
  } cases[] = {
      {"/x/conf/", "/h", "/x/conf"},
      {"relative", "/h", "/h/.config"},
      {nullptr, "/h/", "/h/.config"},
      {"", "/h", "/h/.config"},
  };
  // XDG_CONFIG_HOME counts only when it is absolute; relative, empty and unset values all fall
  // back to .config under HOME. Trailing slashes are dropped, so "/x/conf/" gives "/x/conf".
  for (const auto& c : cases) {
    if (c.xdg == nullptr) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    }
    ::setenv("HOME", c.homeDir, 1);
    EXPECT_EQ(appDataDir(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << c.homeDir;
  }
  // Without HOME the password database names the home directory.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  const std::string fromDatabase = appDataDir();
  // "/.config" is eight characters long; the part before it depends on the account running the
  // test.
  EXPECT_EQ(fromDatabase.substr(fromDatabase.size() - 8), "/.config") << fromDatabase;
}

TEST_F(UtilsTest, SystemInformation) {
  std::string name;
  ::setenv("KIVOLICD_CLIENT_USERNAME", "alice", 1);
  EXPECT_TRUE(userName(name));
  EXPECT_EQ(name, "alice");
  ::setenv("KIVOLICD_CLIENT_USERNAME", "", 1);
  // An empty override is treated like an unset one, so the name must come from the system. The
  // check below assumes the account is not itself called alice.
  EXPECT_TRUE(userName(name));
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "alice");
  ::unsetenv("KIVOLICD_CLIENT_USERNAME");

  EXPECT_EQ(osName(), "Linux");
  EXPECT_EQ(hostWordSize(), 64);
  EXPECT_EQ(processId(), static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(hostName().empty());
  const std::string arch = architecture();
  EXPECT_TRUE(arch == "x86_64" || arch == "arm64" || arch == "x86" || arch == "arm") << arch;

  // The message is derived from errno, so the test sets it directly; zero means no error and gives
  // an empty text.
  errno = 0;
  EXPECT_EQ(lastSystemErrorMessage(), "");
  errno = ENOENT;
  EXPECT_EQ(lastSystemErrorMessage(), "No such file or directory");

  // Only the length is checked, because in local time second 0 can fall in 1969 or 1970 depending
  // on the time zone.
  EXPECT_EQ(formatTime(0, "%Y").size(), 4u);
  EXPECT_TRUE(std::regex_match(formatTime(currentTime(), "%Y-%m-%d %H:%M:%S"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

// The started program reports its session, standard streams and open
// descriptors into a file; the test waits for that file.
TEST_F(UtilsTest, StartProcessDetachesTheChild) {
  KivoTest::TempDir dir;
  const std::string report = dir.file("report");
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  // Field 6 of /proc/PID/stat is the session id, and $$ stays the main shell's pid even inside
  // $(...). The output is gathered in r before the report is opened, then written to a .tmp name
  // and renamed, so the waiting test never sees a half-written report.
  const std::string script =
      "r=$(echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$;"
      " for fd in /proc/$$/fd/*; do echo \"$(basename $fd) $(readlink $fd)\"; done);"
      " echo \"$r\" > " +
      report + ".tmp; mv " + report + ".tmp " + report;
  ASSERT_TRUE(startProcess("/bin/sh", {"-c", script}));
  ::close(leaked);
  // The deadline keeps a child that never reports from hanging the test; the steady clock ignores
  // changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!KivoTest::pathExists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> lines = KivoTest::lines(KivoTest::readTextFile(report));
  ASSERT_FALSE(lines.empty());
  std::smatch ids;
  ASSERT_TRUE(std::regex_match(lines[0], ids, std::regex(R"(sid=(\d+) pid=(\d+))"))) << lines[0];
  // A process that has called setsid leads its session, so its session id equals its pid.
  EXPECT_EQ(ids[1], ids[2]);  // a session of its own
  std::set<std::string> fds;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Each line is "number target"; "0 /dev/null", for instance, yields "0".
    const std::string fd = lines[i].substr(0, lines[i].find(' '));
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(lines[i], fd + " /dev/null");
    } else {
      fds.insert(lines[i]);  // descriptors the shell itself opened (the report)
    }
  }
  for (const std::string& line : fds) {
    // The leaked descriptor would appear as a number, a space and the directory's path, which is
    // what this searches for.
    EXPECT_EQ(line.find(" " + dir.path()), std::string::npos) << "inherited: " << line;
  }

  // A program that cannot be executed must be reported by the call itself, with the system's
  // reason in the log.
  EXPECT_FALSE(startProcess(dir.file("no-such-program"), {}));
  EXPECT_NE(takeLog().find("[ERROR] [utils]: Failed to create process " +
                           dir.file("no-such-program") + ": No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace KivoLicenseCore
