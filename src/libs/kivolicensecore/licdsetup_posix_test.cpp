#include "kivolicensecore/licdsetup.h"

// Modes and inodes of the created files, and writes cut short by the file
// size limit in a forked child.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivolicensecore/licdsetup_testfixture.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using licdsetuptest::isHardwareId;
using licdsetuptest::kTemplate;
using licdsetuptest::MigrateSettingsTest;
using licdsetuptest::ProbedSetup;
using licdsetuptest::TemplateRow;

using KivoTest::fileMode;
using KivoTest::LogCapture;
using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::TempHome;
using KivoTest::writeTextFile;

void echoLogToStdout() {
  Logger& logger = Logger::instance();
  logger.setPrintToFile(false);
  logger.setPrintToStdout(true);
  logger.setLogLevel(INFO);
}

ino_t inodeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Runs `body` in a child whose files may not grow beyond `maxBytes`; returns
// the child's exit status (-1 when it did not exit normally) and hands back
// what it printed (its log lines) in `output`.
template <typename Body>
int runWithFileSizeLimit(rlim_t maxBytes, Body body, std::string* output = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return -1;
  }
  echoLogToStdout();
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {maxBytes, maxBytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const int status = body();
    std::cout.flush();
    ::_exit(status);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (output != nullptr) {
    *output = text;
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST(LicdSetupTest, InitOnAnEmptyHomeCreatesTheFile) {
  TempHome home;
  const std::string path = defaultSettingsFilePath();
  ProbedSetup setup(path);
  {
    LogCapture log;
    ASSERT_TRUE(setup.init());
    EXPECT_TRUE(
        log.has("[INFO] [licdsetup]: Settings file does not exist, creating new "
                "default settings\n"));
    EXPECT_TRUE(log.has("[INFO] [licdsetup]: Host: " + osName() + "-" + architecture() + "\n"));
  }
  EXPECT_EQ(fileMode(home.kivoDir()), 0700);
  EXPECT_EQ(fileMode(home.licdDir()), 0700);

  const auto& values = setup.all();
  EXPECT_EQ(values.size(), 21u);
  for (const TemplateRow& row : kTemplate) {
    SCOPED_TRACE(row.key);
    ASSERT_EQ(values.count(row.key), 1u);
    if (row.value != nullptr && std::string(row.key) != "hw_id") {
      EXPECT_EQ(values.at(row.key), row.value);
    }
  }
  EXPECT_EQ(values.at("host_os"), osName() + "-" + architecture());
  const std::string id = values.at("hw_id");
  EXPECT_TRUE(isHardwareId(id)) << id;

  std::string expected = LicdSetup::defaultSettingsText();
  expected.replace(expected.find("\nhw_id=\n"), 8, "\nhw_id=" + id + "\n");
  EXPECT_EQ(readTextFile(path), expected);

  // Neither a repeated init nor a fresh store rewrites a file with an id.
  const ino_t inode = inodeOf(path);
  EXPECT_TRUE(setup.init());
  ProbedSetup again(path);
  ASSERT_TRUE(again.init());
  EXPECT_EQ(again.all().at("hw_id"), id);
  EXPECT_EQ(inodeOf(path), inode);
  EXPECT_EQ(readTextFile(path), expected);
}

// A rewrite that cannot complete must leave the user's settings as they were.
TEST(LicdSetupTest, FailedHardwareIdWriteKeepsTheFile) {
  TempDir dir;
  const std::string path = dir.file("kivolicd.ini");
  const std::string content = LicdSetup::defaultSettingsText();
  ASSERT_TRUE(writeTextFile(path, content));
  const std::string id(64, 'a');
  const int status = runWithFileSizeLimit(content.size(), [&] {
    LicdSetup setup(path);
    setup.setHardwareId(id);
    return setup.getValue("hw_id") == id ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the id did not reach the store";
  EXPECT_EQ(readTextFile(path), content);
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

// All sections are written in one replacement; when it cannot be written,
// the destination stays as it was.
TEST_F(MigrateSettingsTest, FailedWriteLeavesTheDestinationAlone) {
  const std::string destination = "[A]\na=1\n[B]\nb=1\n";
  ASSERT_TRUE(writeTextFile(destination_, destination));
  ASSERT_TRUE(writeTextFile(source_, "[A]\nx=1\n[B]\ny=" + std::string(200, 'y') + "\n"));
  std::string log;
  const int status = runWithFileSizeLimit(
      destination.size() + 10,
      [&] { return LicdSetup::migrateSettings(source_, destination_, {}) ? 1 : 0; }, &log);
  EXPECT_EQ(status, 0) << "the migration reported success";
  EXPECT_NE(log.find("[ERROR] [licdsetup]: Failed migrate settings to: " + destination_ + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(readTextFile(destination_), destination);
  EXPECT_FALSE(pathExists(destination_ + ".tmp"));
}

// Linux files have no code page of their own: an old file's bytes that are
// not UTF-8 are taken over as they stand, except those a terminal in a
// single-byte encoding reads as C1 controls.
TEST_F(MigrateSettingsTest, BytesThatAreNotUtf8PassThrough) {
  const std::string path = "/home/J\xfcrgen/ca.pem";
  ASSERT_TRUE(writeTextFile(source_, "[KivoLicenseDaemon]\nca_bundle_path=" + path +
                                         "\nserver_addr=a\x9b"
                                         "2J\n"));
  LogCapture log;
  EXPECT_TRUE(LicdSetup::migrateSettings(source_, destination_, {"ca_bundle_path"}));
  std::unordered_map<std::string, std::string> values;
  ASSERT_TRUE(IniFileParser(destination_).parseSection(kLicdSection, values));
  EXPECT_EQ(values["ca_bundle_path"], path);
  EXPECT_EQ(values["server_addr"], "https://new.example");
  EXPECT_EQ(log.count("[WARNING]"), 1) << log.text();
  EXPECT_EQ(log.count("[WARNING] [licdsetup]: Not migrating 'server_addr': its value holds "
                      "control characters\n"),
            1)
      << log.text();
}

}  // namespace
}  // namespace KivoLicenseCore
