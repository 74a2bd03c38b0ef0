#include "kivolicensecore/logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

// Captures what the logger echoes on standard output.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger& logger = Logger::instance();
    logger.setLogFile("");
    logger.setPrintToFile(true);
    log_.clear();
  }
  void TearDown() override { Logger::instance().setLogFile(""); }
  std::vector<std::string> output() { return KivoTest::lines(log_.text()); }

  KivoTest::LogCapture log_{SILLY};
};

TEST_F(LoggerTest, ThresholdDecidesWhichLevelsAreWritten) {
  struct Case {
    int32_t threshold;
    const char* expected;  // levels written, one letter each
  };
  const Case cases[] = {{NONE, ""},      {ERROR, "E"},     {WARNING, "EW"}, {INFO, "EWI"},
                        {DEBUG, "EWID"}, {SILLY, "EWIDS"}, {7, "EWIDS"},    {-1, ""}};
  for (const Case& c : cases) {
    Logger& logger = Logger::instance();
    logger.setLogLevel(c.threshold);
    log_.clear();
    logger.error("t", "E");
    logger.warning("t", "W");
    logger.info("t", "I");
    KIVO_LOG_DEBUG("D");
    KIVO_LOG_SILLY("S");
    std::string written;
    for (const std::string& line : output())
      written += line.substr(line.size() - 1);
    EXPECT_EQ(written, c.expected) << "threshold " << c.threshold;
  }
}

TEST_F(LoggerTest, LineFormatAndTags) {
  Logger& logger = Logger::instance();
  logger.warning("utils", "No file %s found to delete", "/tmp/a.txt");
  logger.debug("C:\\work\\src\\libs\\kivolicensecore\\licdsetup.ext", "f", 1, "x");
  logger.silly("/src/libs/kivolicensecore/licdsetup.cpp", "f", 1, "y");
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
  const std::string message(20000, 'k');
  Logger::instance().error("t", "%s|", message.c_str());
  const std::vector<std::string> lines = output();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(message + "|"), std::string::npos);
}

TEST_F(LoggerTest, InvalidLevelIsReportedAndStored) {
  Logger::instance().setLogLevel(9);
  EXPECT_EQ(Logger::instance().logLevel(), 9);
  const std::string out = log_.text();
  EXPECT_NE(out.find("[WARNING] [Logger]: Not a valid loglevel 9"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] [Logger]: Log level is set to Unknown"), std::string::npos) << out;
}

TEST_F(LoggerTest, AppendsToExistingFileWithPrivateModeForNewFiles) {
  KivoTest::TempDir dir;
  const std::string existing = dir.file("existing.log");
  ASSERT_TRUE(KivoTest::writeTextFile(existing, "earlier line\n"));
  Logger& logger = Logger::instance();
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
  EXPECT_EQ(KivoTest::fileMode(fresh), 0600);
}

TEST_F(LoggerTest, UnopenableFileIsReportedOnStdoutAndRetried) {
  KivoTest::TempDir dir;
  const std::string path = dir.file("missing/dir/tool.log");
  Logger& logger = Logger::instance();
  logger.disableOutputs();
  logger.setPrintToFile(true);
  logger.setLogFile(path);
  EXPECT_EQ(logger.writeLine("one"), -1);
  logger.error("t", "two");
  EXPECT_EQ(output(), (std::vector<std::string>{"Failed to open log file '" + path + "'",
                                                "Failed to open log file '" + path + "'"}));
  // Once the directory exists, the next line opens the file.
  ASSERT_EQ(::system(("mkdir -p " + dir.file("missing/dir")).c_str()), 0);
  EXPECT_EQ(logger.writeLine("three"), 0);
  logger.setLogFile("");
  EXPECT_EQ(KivoTest::readTextFile(path), "three\n");
}

// Log lines carry text from outside (paths, server replies, settings values):
// neither the echo nor the file may pass a byte that steers a terminal.
TEST_F(LoggerTest, OutsideTextIsEscapedInEverySink) {
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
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
    const std::vector<std::string> fileLines = KivoTest::lines(KivoTest::readTextFile(path));
    ASSERT_FALSE(fileLines.empty());
    EXPECT_EQ(fileLines.back().substr(20), "[WARNING] [t]: " + c.written);
  }
  logger.setLogFile("");

  // The report of an unopenable log file names the path escaped as well.
  const std::string missing = dir.file("no\x1b[2Jdir/tool.log");
  logger.disableOutputs();
  logger.setPrintToFile(true);
  logger.setLogFile(missing);
  log_.clear();
  logger.error("t", "x");
  EXPECT_EQ(output(), (std::vector<std::string>{"Failed to open log file '" + dir.path() +
                                                "/no\\x1b[2Jdir/tool.log'"}));
}

// A log file named through the environment may be a link planted by someone
// else: appending through it would write to the link's target.
TEST_F(LoggerTest, SymbolicLinkAsLogFileIsRefusedWithOneLine) {
  KivoTest::TempDir dir;
  const std::string target = dir.file("target");
  ASSERT_TRUE(KivoTest::writeTextFile(target, "kept\n"));
  struct Case {
    const char* name;
    std::string linkTo;
  };
  for (const Case& c : {Case{"existing target", target}, Case{"dangling", dir.file("absent")}}) {
    SCOPED_TRACE(c.name);
    const std::string link = dir.file("link.log");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(c.linkTo.c_str(), link.c_str()), 0);
    Logger& logger = Logger::instance();
    logger.disableOutputs();
    logger.setPrintToFile(true);
    logger.setLogFile(link);
    log_.clear();
    EXPECT_EQ(logger.writeLine("one"), -1);
    logger.error("t", "two");
    logger.error("t", "three");
    logger.setLogFile("");
    EXPECT_EQ(output(), (std::vector<std::string>{"Refusing to write the log file '" + link +
                                                  "': it is a symbolic link"}));
    EXPECT_EQ(KivoTest::readTextFile(target), "kept\n");
    EXPECT_FALSE(KivoTest::pathExists(dir.file("absent")));
  }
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
      const std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        Logger::instance().info("t", "%s", payload.c_str());
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  logger.setLogFile("");
  const std::regex whole(R"(.* \[INFO\] \[t\]: (a{200}|b{200}|c{200}|d{200}))");
  for (const std::vector<std::string>& lines :
       {KivoTest::lines(KivoTest::readTextFile(path)), output()}) {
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
      value == nullptr ? ::unsetenv(name) : ::setenv(name, value, 1);
    }
    ::unlink(path.c_str());
    logger.setLogLevel(WARNING);
    logger.setPrintToStdout(true);
    logger.setPrintToFile(true);
    log_.clear();
    applyClientLoggingEnvironment();
    logger.info("t", "below the threshold");
    logger.warning("t", "written");
    EXPECT_EQ(logger.logLevel(), WARNING);
    EXPECT_EQ(log_.has("written"), c.echoed) << log_.text();
    EXPECT_FALSE(log_.has("below the threshold"));
    logger.setLogFile("");
    EXPECT_EQ(KivoTest::readTextFile(path).find("[t]: written") != std::string::npos, c.filed);
  }
  ::unsetenv("KIVOLICD_CLIENT_LOG_TO_STDOUT");
  ::unsetenv("KIVOLICD_CLIENT_LOG_TO_FILE");
  logger.setPrintToStdout(true);
}

TEST(LoggerEnvironmentTest, StdoutRequest) {
  const struct {
    const char* value;  // nullptr: unset
    bool expected;
  } cases[] = {{nullptr, false}, {"1", true},   {"true", true}, {"True", true}, {"YES", true},
               {"yes", true},    {"on", false}, {"2", false},   {"", false},    {" 1", false}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("KIVOLICD_CLIENT_LOG_TO_STDOUT");
    } else {
      ::setenv("KIVOLICD_CLIENT_LOG_TO_STDOUT", c.value, 1);
    }
    EXPECT_EQ(logToStdoutRequested(), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("KIVOLICD_CLIENT_LOG_TO_STDOUT");
}

TEST(LoggerEnvironmentTest, FileRequest) {
  std::string path = "untouched";
  ::unsetenv("KIVOLICD_CLIENT_LOG_TO_FILE");
  EXPECT_FALSE(logFileFromEnvironment(path));
  EXPECT_EQ(path, "untouched");
  ::setenv("KIVOLICD_CLIENT_LOG_TO_FILE", "", 1);
  EXPECT_FALSE(logFileFromEnvironment(path));
  EXPECT_EQ(path, "");
  ::setenv("KIVOLICD_CLIENT_LOG_TO_FILE", " /Tmp/Log File.txt ", 1);
  EXPECT_TRUE(logFileFromEnvironment(path));
  EXPECT_EQ(path, " /Tmp/Log File.txt ");
  ::unsetenv("KIVOLICD_CLIENT_LOG_TO_FILE");
}

}  // namespace
}  // namespace KivoLicenseCore
