/*
 * Checks what the logger writes, and where, by capturing its echo and reading its log file back.
 * The tests share one process-wide Logger, so they set the threshold, outputs and file they depend
 * on and clear the capture after setup calls that log lines themselves. Failure cases use paths
 * whose directory is missing, and one test logs from several threads at once. The last two tests
 * cover the environment variables that choose the outputs.
 */
#include "kivolicensecore/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "kivolicensecore/logger_testfixture.h"
#include "kivolicensecore/utils.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using loggertest::LoggerTest;

TEST_F(LoggerTest, ThresholdDecidesWhichLevelsAreWritten) {
  struct Case {
    int32_t threshold;
    const char* expected;  // levels written, one letter each
  };
  // The last two thresholds lie outside the enum: 7 lets each level through and -1 none, because
  // the level methods only compare with the stored number.
  const Case cases[] = {{NONE, ""},      {ERROR, "E"},     {WARNING, "EW"}, {INFO, "EWI"},
                        {DEBUG, "EWID"}, {SILLY, "EWIDS"}, {7, "EWIDS"},    {-1, ""}};
  for (const Case& c : cases) {
    Logger& logger = Logger::instance();
    logger.setLogLevel(c.threshold);
    // setLogLevel() logs lines of its own, which must not be counted below.
    log_.clear();
    logger.error("t", "E");
    logger.warning("t", "W");
    logger.info("t", "I");
    KIVO_LOG_DEBUG("D");
    KIVO_LOG_SILLY("S");
    std::string written;
    // Each message is a single letter at the end of its line, so the last characters joined give
    // the levels in the order written: threshold 2 gives "EW".
    for (const std::string& line : output())
      written += line.substr(line.size() - 1);
    EXPECT_EQ(written, c.expected) << "threshold " << c.threshold;
  }
}

TEST_F(LoggerTest, LineFormatAndTags) {
  Logger& logger = Logger::instance();
  logger.warning("utils", "No file %s found to delete", "/tmp/a.txt");
  // Called without the macros so that the test can choose the source path. Backslashes and slashes
  // both count as separators, and the extension stays in the tag.
  logger.debug("C:\\work\\src\\libs\\kivolicensecore\\licdsetup.ext", "f", 1, "x");
  logger.silly("/src/libs/kivolicensecore/licdsetup.cpp", "f", 1, "y");
  // The last 14 characters compared at the end are the length of " [licdsetup]: ", so nothing may
  // follow the tag.
  logger.info("licdsetup", "%s", "");
  const std::vector<std::string> lines = output();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\] \[utils\]: )"
                           R"(No file /tmp/a\.txt found to delete)")))
      << lines[0];
  EXPECT_NE(lines[1].find(" [DEBUG] [licdsetup.ext]: x"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" [SILLY] [licdsetup.cpp]: y"), std::string::npos) << lines[2];
  // An empty message still gives a line, ending right after the tag.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 14), " [licdsetup]: ") << lines[3];
}

TEST_F(LoggerTest, LongMessageIsWrittenWhole) {
  // Far longer than a typical fixed buffer; the "|" after it shows that the end of the message was
  // not cut off.
  const std::string message(20000, 'k');
  Logger::instance().error("t", "%s|", message.c_str());
  const std::vector<std::string> lines = output();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(message + "|"), std::string::npos);
}

TEST_F(LoggerTest, InvalidLevelIsReportedAndStored) {
  // Both messages get through: the warning passes the threshold in force before the call, and the
  // second line passes the new value 9, which has no name and is shown as "Unknown".
  Logger::instance().setLogLevel(9);
  EXPECT_EQ(Logger::instance().logLevel(), 9);
  const std::string out = log_.text();
  EXPECT_NE(out.find("[WARNING] [Logger]: Not a valid loglevel 9"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] [Logger]: Log level is set to Unknown"), std::string::npos) << out;
}

TEST_F(LoggerTest, UnopenableFileIsReportedOnStdoutAndRetried) {
  KivoTest::TempDir dir;
  const std::string path = dir.file("missing/dir/tool.log");
  Logger& logger = Logger::instance();
  // Switching the echo off shows that the failure report does not depend on it.
  logger.disableOutputs();
  logger.setPrintToFile(true);
  logger.setLogFile(path);
  EXPECT_EQ(logger.writeLine("one"), -1);
  logger.error("t", "two");
  // Each of the two lines is replaced by its own report, unlike a refused link, which is reported
  // once.
  EXPECT_EQ(output(), (std::vector<std::string>{"Failed to open log file '" + path + "'",
                                                "Failed to open log file '" + path + "'"}));
  // Once the directory exists, the next line opens the file.
  ASSERT_TRUE(KivoTest::makeDirectories(dir.file("missing/dir")));
  EXPECT_EQ(logger.writeLine("three"), 0);
  logger.setLogFile("");
  // Only the third line is in the file, as lines lost while it could not be opened are not written
  // later. There is no timestamp because writeLine() takes a finished line.
  EXPECT_EQ(KivoTest::readTextFile(path), KivoTest::nativeLineEnds("three\n"));
}

// Log lines carry text from outside (paths, server replies, settings values):
// neither the echo nor the file may pass a byte that steers a terminal.
TEST_F(LoggerTest, OutsideTextIsEscapedInEverySink) {
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  // The C1 message is split into two literals because a hex escape takes in every hex digit that
  // follows: written in one piece, the 2 would become part of the escape. The last case shows that
  // well-formed multi-byte characters pass unchanged, while stray bytes of such sequences are
  // escaped one by one.
  const Case cases[] = {
      {"title sequence", "/x\x1b]0;PWNED\x07.ini", "/x\\x1b]0;PWNED\\x07.ini"},
      {"C1 control",
       "a\xc2\x9b"
       "2J",
       "a\\xc2\\x9b2J"},
      {"invalid UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
      {"DEL and C0", "a\x7f\x01", "a\\x7f\\x01"},
      {"valid UTF-8 unchanged", "J\xc3\xbcrgen \xe2\x82\xac", "J\xc3\xbcrgen \xe2\x82\xac"},
  };
  KivoTest::TempDir dir;
  const std::string path = dir.file("tool.log");
  Logger& logger = Logger::instance();
  logger.setLogFile(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    logger.warning("t", "%s", c.message.c_str());
    ASSERT_EQ(log_.lines().size(), 1u);
    EXPECT_EQ(log_.lines()[0], "[WARNING] [t]: " + c.written);
    const std::vector<std::string> fileLines = KivoTest::nativeLines(KivoTest::readTextFile(path));
    ASSERT_FALSE(fileLines.empty());
    // Skips the 20 characters of "YYYY-mm-dd HH:MM:SS " (10 + 1 + 8 + 1), as the time differs from
    // run to run.
    EXPECT_EQ(fileLines.back().substr(20), "[WARNING] [t]: " + c.written);
  }
  logger.setLogFile("");

  // The report of an unopenable log file names the path escaped as well.
  const std::string missing = dir.file("no\x1b[2Jdir/tool.log");
  logger.disableOutputs();
  logger.setPrintToFile(true);
  logger.setLogFile(missing);
  // Needed because setPrintToStdout() and its like may have echoed lines before; only the report
  // may remain.
  log_.clear();
  logger.error("t", "x");
  EXPECT_EQ(output(), (std::vector<std::string>{"Failed to open log file '" + dir.path() +
                                                "/no\\x1b[2Jdir/tool.log'"}));
}

TEST_F(LoggerTest, LinesFromSeveralThreadsNeverInterleave) {
  KivoTest::TempDir dir;
  const std::string path = dir.file("threads.log");
  Logger& logger = Logger::instance();
  logger.setLogFile(path);
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats one letter of its own, so a line mixed from two threads would hold two
      // different letters and fail the pattern below.
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        Logger::instance().info("t", "%s", payload.c_str());
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Done after the joins: closing the file earlier would lose the lines of threads still running
  // and spoil the count.
  logger.setLogFile("");
  const std::regex whole(R"(.* \[INFO\] \[t\]: (a{200}|b{200}|c{200}|d{200}))");
  for (const std::vector<std::string>& lines :
       {KivoTest::nativeLines(KivoTest::readTextFile(path)), output()}) {
    // Both outputs must hold 4 * 300 = 1200 lines, so a lost line is noticed as well as a broken
    // one. setLogFile() logs nothing, which keeps the count exact.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string& line : lines)
      ASSERT_TRUE(std::regex_match(line, whole)) << line;
  }
}

// The client's environment sets the two outputs and the file; the threshold
// a caller chose stays.
TEST_F(LoggerTest, ClientLoggingEnvironmentSetsOnlyTheOutputs) {
  KivoTest::TempDir dir;
  const std::string path = dir.file("client.log");
  Logger& logger = Logger::instance();
  struct Case {
    const char* stdoutValue;  // nullptr: unset
    const char* fileValue;    // nullptr: unset
    bool echoed;
    bool filed;
  };
  // The last case sets both variables to values that ask for nothing: "0" is not an accepted word,
  // and an empty path names no file.
  const Case cases[] = {{nullptr, nullptr, false, false},
                        {"yes", nullptr, true, false},
                        {nullptr, path.c_str(), false, true},
                        {"1", path.c_str(), true, true},
                        {"0", "", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stdoutValue ? c.stdoutValue : "-") + " " +
                 (c.fileValue ? c.fileValue : "-"));
    for (const auto& [name, value] : {std::pair{"KIVOLICD_CLIENT_LOG_TO_STDOUT", c.stdoutValue},
                                      std::pair{"KIVOLICD_CLIENT_LOG_TO_FILE", c.fileValue}}) {
      value == nullptr ? KivoTest::unsetEnvironment(name) : KivoTest::setEnvironment(name, value);
    }
    // Removes the file of the case before; its "written" line would otherwise make a case without
    // a file look as if it had logged there.
    KivoLicenseCore::removeFile(path);
    logger.setLogLevel(WARNING);
    // Both outputs start switched on, so the cases that expect silence pass only when
    // applyClientLoggingEnvironment() switches them off.
    logger.setPrintToStdout(true);
    logger.setPrintToFile(true);
    log_.clear();
    applyClientLoggingEnvironment();
    // Would be written if the call had put the threshold back to INFO.
    logger.info("t", "below the threshold");
    logger.warning("t", "written");
    EXPECT_EQ(logger.logLevel(), WARNING);
    EXPECT_EQ(log_.has("written"), c.echoed) << log_.text();
    EXPECT_FALSE(log_.has("below the threshold"));
    logger.setLogFile("");
    EXPECT_EQ(KivoTest::readTextFile(path).find("[t]: written") != std::string::npos, c.filed);
  }
  KivoTest::unsetEnvironment("KIVOLICD_CLIENT_LOG_TO_STDOUT");
  KivoTest::unsetEnvironment("KIVOLICD_CLIENT_LOG_TO_FILE");
  // The last case leaves the echo off, and the logger lives on after this test.
  logger.setPrintToStdout(true);
}

TEST(LoggerEnvironmentTest, StdoutRequest) {
  const struct {
    const char* value;  // nullptr: unset
    // The whole value has to match after lowering its case: "YES" is accepted, but " 1" is not,
    // since spaces are not trimmed.
    bool expected;
  } cases[] = {{nullptr, false}, {"1", true},   {"true", true}, {"True", true}, {"YES", true},
               {"yes", true},    {"on", false}, {"2", false},   {"", false},    {" 1", false}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      KivoTest::unsetEnvironment("KIVOLICD_CLIENT_LOG_TO_STDOUT");
    } else {
      KivoTest::setEnvironment("KIVOLICD_CLIENT_LOG_TO_STDOUT", c.value);
    }
    EXPECT_EQ(logToStdoutRequested(), c.expected) << (c.value ? c.value : "(unset)");
  }
  KivoTest::unsetEnvironment("KIVOLICD_CLIENT_LOG_TO_STDOUT");
}

}  // namespace
}  // namespace KivoLicenseCore
