/*
 * Covers the parts of the logger that depend on POSIX files and environments, by logging through
 * the process-wide Logger and then looking at the file, its mode and the captured echo. Because
 * the logger outlives each test, a test ends its use of a file with setLogFile(""), which closes
 * it and keeps later lines out.
 */
#include "kivolicensecore/logger.h"

// File modes, symbolic links and an empty environment value, which a
// Windows environment cannot hold.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "kivolicensecore/logger_testfixture.h"
#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using loggertest::LoggerTest;

TEST_F(LoggerTest, AppendsToExistingFileWithPrivateModeForNewFiles) {
  KivoTest::TempDir dir;
  const std::string existing = dir.file("existing.log");
  ASSERT_TRUE(KivoTest::writeTextFile(existing, "earlier line\n"));
  Logger& logger = Logger::instance();
  // Called before the log file is set, because it logs a line of its own: with the file already
  // set, the count below would be four instead of three.
  logger.setPrintToStdout(false);
  logger.setLogFile(existing);
  logger.error("t", "first");
  logger.setLogFile(existing);  // reopening appends again
  logger.error("t", "second");
  logger.setLogFile("");
  const std::vector<std::string> lines = KivoTest::lines(KivoTest::readTextFile(existing));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("]: first"), std::string::npos);
  EXPECT_NE(lines[2].find("]: second"), std::string::npos);
  EXPECT_TRUE(log_.text().empty());

  const std::string fresh = dir.file("fresh.log");
  logger.setLogFile(fresh);
  logger.error("t", "x");
  logger.setLogFile("");
  // Only the owner may read and write a file the logger has created.
  EXPECT_EQ(KivoTest::fileMode(fresh), 0600);
}

// A log file named through the environment may be a link planted by someone
// else: appending through it would write to the link's target. A FIFO would
// hold every call until a reader came, and a device is no log.
TEST_F(LoggerTest, LinkOrNonRegularFileAsLogFileIsRefusedWithOneLine) {
  KivoTest::TempDir dir;
  const std::string target = dir.file("target");
  ASSERT_TRUE(KivoTest::writeTextFile(target, "kept\n"));
  const std::string fifo = dir.file("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string linkTo;  // "" for `path` itself
    std::string path;
    const char* reason;
  };
  const std::string link = dir.file("link.log");
  const char* const linkReason = "a symbolic link";
  const char* const notRegular = "not a regular file";
  // The link cases differ in whether the target exists. Following a dangling link with a creating
  // open would make the file "absent", which the last check of the loop rules out.
  for (const Case& c : {Case{"existing target", target, link, linkReason},
                        Case{"dangling", dir.file("absent"), link, linkReason},
                        Case{"FIFO without a reader", "", fifo, notRegular},
                        Case{"device", "", "/dev/null", notRegular}}) {
    SCOPED_TRACE(c.name);
    // Both link cases use the same link path, so the earlier link has to go or symlink() would
    // fail with EEXIST. In the first case there is nothing to remove, and the ignored result of
    // unlink() does not matter.
    if (!c.linkTo.empty()) {
      ::unlink(link.c_str());
      ASSERT_EQ(::symlink(c.linkTo.c_str(), link.c_str()), 0);
    }
    Logger& logger = Logger::instance();
    logger.disableOutputs();
    logger.setPrintToFile(true);
    logger.setLogFile(c.path);
    // Drops what the setup calls may have echoed, so that the comparison below sees the refusal
    // alone.
    log_.clear();
    EXPECT_EQ(logger.writeLine("one"), -1);
    logger.error("t", "two");
    logger.error("t", "three");
    logger.setLogFile("");
    // Three lines were tried and one report came out. It appears although the echo is switched
    // off, because the refusal is written to the echo stream regardless of that switch.
    EXPECT_EQ(output(), (std::vector<std::string>{"Refusing to write the log file '" + c.path +
                                                  "': it is " + c.reason}));
    EXPECT_EQ(KivoTest::readTextFile(target), "kept\n");
    EXPECT_FALSE(KivoTest::pathExists(dir.file("absent")));
  }
}

TEST(LoggerEnvironmentTest, FileRequest) {
  std::string path = "untouched";
  ::unsetenv("KIVOLICD_CLIENT_LOG_TO_FILE");
  EXPECT_FALSE(logFileFromEnvironment(path));
  EXPECT_EQ(path, "untouched");
  ::setenv("KIVOLICD_CLIENT_LOG_TO_FILE", "", 1);
  // A variable that is set but empty gives false like an unset one, yet it does overwrite the
  // path.
  EXPECT_FALSE(logFileFromEnvironment(path));
  EXPECT_EQ(path, "");
  ::setenv("KIVOLICD_CLIENT_LOG_TO_FILE", " /Tmp/Log File.txt ", 1);
  EXPECT_TRUE(logFileFromEnvironment(path));
  // The value is taken as it stands: spaces at both ends and the letter case are kept.
  EXPECT_EQ(path, " /Tmp/Log File.txt ");
  ::unsetenv("KIVOLICD_CLIENT_LOG_TO_FILE");
}

}  // namespace
}  // namespace KivoLicenseCore
