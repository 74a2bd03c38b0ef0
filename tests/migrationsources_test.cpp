// A migration source that is not a small regular file must not cost memory,
// time or the user's settings: the tool refuses it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::ProcessResult;
using KivoTest::TempDir;
using KivoTest::TempHome;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;  // the sanitizer's shadow memory dominates
#else
constexpr bool kMeasuresMemory = true;
#endif
constexpr long kPeakMemoryLimitKb = 16 * 1024;

TEST(MigrationSourcesTest, NonRegularAndHugeSourcesAreRefusedAtOnce) {
  TempDir sources;
  std::vector<std::pair<std::string, std::string>> cases;
  const std::vector<std::string> special = KivoTest::nonRegularFiles(sources.path());
  ASSERT_FALSE(special.empty());
  for (const std::string& path : special)
    cases.emplace_back(path, "not a regular file");
  const std::string sparse = sources.file("sparse.ini");
  ASSERT_TRUE(KivoTest::writeSparseFile(sparse, int64_t{2} << 30));  // 2 GiB without blocks
  cases.emplace_back(sparse, "larger than 1048576 bytes");
  TempHome home;
  home.writeSettings({});
  const std::string settings = KivoTest::readTextFile(KivoTest::settingsFile(home));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    KivoTest::ProcessOptions options;
    options.timeoutMs = 30000;  // a guard against a hang, not a speed claim
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--migrate-settings", c.first}, options);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << c.first << ": " << elapsed.count() << " ms, peak " << result.peakRssKb << " KiB\n";
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> out = KivoTest::lines(result.out);
    ASSERT_EQ(out.size(), 4u) << result.out;
    EXPECT_NE(out[0].find("[ERROR] [inifileparser]: Cannot read " + c.first + ": " + c.second),
              std::string::npos)
        << out[0];
    EXPECT_NE(out[1].find("[ERROR] [inifileparser]: Unable to open file for reading: " + c.first),
              std::string::npos)
        << out[1];
    EXPECT_NE(out[2].find("[ERROR] [licdsetup]: Failed to parse source settings from: " + c.first),
              std::string::npos)
        << out[2];
    EXPECT_EQ(out[3], "Failed to migrate settings from: " + c.first);
    if (kMeasuresMemory) {
      EXPECT_LT(result.peakRssKb, kPeakMemoryLimitKb);
    }
    EXPECT_EQ(KivoTest::readTextFile(KivoTest::settingsFile(home)), settings);
  }
}

// The tool echoes its log lines during a migration: a source path or value
// from someone else must reach the terminal escaped, and such a value must
// not reach the settings file.
TEST(MigrationSourcesTest, ControlBytesReachNeitherTheTerminalNorTheSettings) {
  TempDir sources;
  TempHome home;
  home.writeSettings({});
  const std::string missing = sources.file("gone\x1b]0;PWNED\x07.ini");
  const std::string source = sources.file("old.ini");
  ASSERT_TRUE(KivoTest::writeTextFile(
      source, "[KivoLicenseDaemon]\ncertificate_revoke_check=\x1b[31mstrict\x07\n"));
  struct Case {
    std::string source;
    int status;
    std::string shown;
  };
  const Case cases[] = {
      {missing, 1,
       "source settings file does not exist: " + sources.path() + "/gone\\x1b]0;PWNED\\x07.ini"},
      {source, 0,
       "[WARNING] [licdsetup]: Not migrating 'certificate_revoke_check': its value holds "
       "control characters"},
  };
  for (const Case& c : cases) {
    const ProcessResult result =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--migrate-settings", c.source});
    EXPECT_EQ(result.exitCode, c.status) << result.out;
    for (const char byte : {'\x1b', '\x07'}) {
      EXPECT_EQ(result.out.find(byte), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
  }
  std::string value;
  ASSERT_TRUE(
      KivoTest::readIniValue(KivoTest::settingsFile(home), "certificate_revoke_check", value));
  EXPECT_EQ(value, "auto");
}

// What an old file gives: ordinary text migrates, a key that cannot be
// kept is left behind, and a forced key that cannot be taken over fails
// the command without touching the settings.
TEST(MigrationSourcesTest, OldFileEntriesAndForcedKeys) {
  TempDir sources;
  const std::string source = sources.file("old.ini");
  struct Case {
    std::string line;
    std::string forced;
    int status;
    std::string shown;  // a line of the output ("" none at all)
    std::string key;    // what the settings file then holds under it ("" none)
    std::string stored;
  };
  const Case cases[] = {
      {"ca_bundle_path=C:\\my\tcerts\\ca.pem", "ca_bundle_path", 0, "", "ca_bundle_path",
       "C:\\my\tcerts\\ca.pem"},
      {"evil\x1b]0;x\x07key=1", "", 0,
       "[WARNING] [licdsetup]: Not migrating 'evil\\x1b]0;x\\x07key': its name holds control "
       "characters",
       "", ""},
      {"server_addr=https://a\x1b[31m", "request_timeout,server_addr", 1,
       "[ERROR] [licdsetup]: Forced key 'server_addr' cannot be migrated: its value holds "
       "control characters",
       "server_addr", "https://127.0.0.1:9"},
      {"request_timeout=5", "server_addr", 1,
       "[ERROR] [licdsetup]: Forced key 'server_addr' cannot be migrated: the source file does "
       "not hold it",
       "request_timeout", "60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempHome home;
    home.writeSettings({"server_addr=https://127.0.0.1:9"});
    const std::string settings = KivoTest::readTextFile(KivoTest::settingsFile(home));
    ASSERT_TRUE(KivoTest::writeTextFile(source, "[KivoLicenseDaemon]\n" + c.line + "\n"));
    const ProcessResult result =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--migrate-settings", source, c.forced});
    EXPECT_EQ(result.exitCode, c.status) << result.out;
    if (c.shown.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
    }
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos) << result.out;
    if (c.status != 0) {
      const std::vector<std::string> out = KivoTest::lines(result.out);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), "Failed to migrate settings from: " + source);
      EXPECT_EQ(KivoTest::readTextFile(KivoTest::settingsFile(home)), settings);
    }
    if (c.key.empty()) {
      EXPECT_EQ(KivoTest::readTextFile(KivoTest::settingsFile(home)).find("evil"),
                std::string::npos);
    } else {
      std::string value;
      ASSERT_TRUE(KivoTest::readIniValue(KivoTest::settingsFile(home), c.key, value));
      EXPECT_EQ(value, c.stored);
    }
  }
}

}  // namespace
