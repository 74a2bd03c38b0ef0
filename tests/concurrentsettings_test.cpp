#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::ProcessResult;
using KivoTest::TempHome;

constexpr int kKeysPerWriter = 100;

// The service stores only keys it knows, so each writer cycles through keys
// of its own, each write with a value that no other write uses.
const std::vector<std::string> kWriterKeys[2] = {
    {"queue_min_retry_interval", "queue_max_retry_interval", "queue_interval_increment",
     "execution_stat_leeway_time", "execution_stat_upload_interval", "request_timeout"},
    {"reservation_access_point", "reservation_renewal_access_point",
     "reservation_release_access_point", "permanent_access_point", "usage_access_point",
     "version_query_access_point"},
};

std::string key(int writer, int index) {
  return kWriterKeys[writer][index % kWriterKeys[writer].size()];
}

std::string value(int writer, int index) {
  return writer == 0 ? std::to_string(1000 + index) : "/value-1-" + std::to_string(index);
}

ProcessResult runTool(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {
                          "KIVOLICD_CLIENT_USERNAME=alice"}) {
  KivoTest::ProcessOptions options;
  options.environment = environment;
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments, options);
}

// Tool runs one after the other until one fails: the outputs of all, and
// the status of the last.
ProcessResult runInTurn(const std::vector<std::vector<std::string>>& runs,
                        const std::vector<std::string>& environment) {
  ProcessResult all;
  all.exitCode = 0;
  for (const std::vector<std::string>& arguments : runs) {
    const ProcessResult result = runTool(arguments, environment);
    all.out += result.out;
    all.err += result.err;
    all.exitCode = result.exitCode;
    if (result.exitCode != 0)
      break;
  }
  return all;
}

// One writer: tool runs in turn, each persisting one key.
ProcessResult persistKeys(int writer) {
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < kKeysPerWriter; ++i)
    runs.push_back({"--settings", "set", key(writer, i), value(writer, i), "y"});
  return runInTurn(runs, {"KIVOLICD_CLIENT_USERNAME=alice"});
}

// Migrations into the same file, beside the writers.
ProcessResult migrateRepeatedly(const std::string& source, int times) {
  return runInTurn(
      std::vector<std::vector<std::string>>(times, {"--migrate-settings", source, "migrated_key"}),
      {});
}

std::vector<std::string> temporaryFiles(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::u8path(directory), error)) {
    const std::string name = entry.path().filename().u8string();
    if (name.find(".tmp-") != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

std::string sectionLine() {
  return std::string("[") + KivoLicenseCore::kLicdSection + "]\n";
}

// Ten known keys, each set per round to a value of its type that no other
// round uses: six whole-number keys, then four access points.
std::string migrationKey(int index) {
  return index < 6 ? key(0, index) : key(1, index - 6);
}

std::string migrationValue(int round, int index) {
  return index < 6 ? std::to_string(1000 + round * 10 + index)
                   : "/round-" + std::to_string(round) + "-" + std::to_string(index);
}

// Every round sets ten keys that the file already holds, one tool run each,
// while migrations into the same file run in a loop; each acknowledged set
// must be what the file holds after the round.
TEST(ConcurrentSettingsTest, MigrationsLoseNoAcknowledgedSet) {
  constexpr int kRounds = 12;
  constexpr int kSetsPerRound = 10;
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  std::vector<std::string> settings = {"on_demand_shutdown_timeout=120",
                                       "server_addr=https://127.0.0.1:9"};
  for (int i = 0; i < kSetsPerRound; ++i) {
    settings.push_back(migrationKey(i) + "=" + migrationValue(kRounds, i));
  }
  home.writeSettings(settings);
  const std::string source = home.path() + "/old.ini";
  ASSERT_TRUE(KivoTest::writeTextFile(source, sectionLine() + "migrated_key=from-old-file\n"));

  int lost = 0;
  int migrations = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> setsDone{false};
    std::thread migrating([&] {
      while (!setsDone.load()) {
        const ProcessResult result = runTool({"--migrate-settings", source, "migrated_key"});
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        ++migrations;
      }
    });
    for (int i = 0; i < kSetsPerRound; ++i) {
      const ProcessResult result =
          runTool({"--settings", "set", migrationKey(i), migrationValue(round, i), "y"});
      EXPECT_EQ(result.out, "Setting '" + migrationKey(i) + "' updated\n") << result.err;
    }
    setsDone.store(true);
    migrating.join();
    for (int i = 0; i < kSetsPerRound; ++i) {
      std::string stored;
      if (!KivoTest::readIniValue(KivoTest::settingsFile(home), migrationKey(i), stored) ||
          stored != migrationValue(round, i)) {
        ++lost;
      }
    }
  }
  std::printf("%d of %d acknowledged sets lost beside %d migrations\n", lost,
              kRounds * kSetsPerRound, migrations);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(migrations, kRounds);
}

// The running service answers from the file as it is now, not as it was
// when the service read it.
TEST(ConcurrentSettingsTest, RunningServiceSeesAMigration) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=120", "server_addr=https://127.0.0.1:9"});
  const std::string source = home.path() + "/old.ini";
  ASSERT_TRUE(KivoTest::writeTextFile(source, sectionLine() + "request_timeout=77\n"));

  EXPECT_EQ(runTool({"--settings", "set", "request_timeout", "45", "y"}).out,
            "Setting 'request_timeout' updated\n");
  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "45\n");
  const ProcessResult migration = runTool({"--migrate-settings", source, "request_timeout"});
  EXPECT_EQ(migration.exitCode, 0) << migration.out;
  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "77\n");
  // A later persisted set of another key keeps the migrated value.
  EXPECT_EQ(runTool({"--settings", "set", "queue_min_retry_interval", "1500", "y"}).out,
            "Setting 'queue_min_retry_interval' updated\n");
  std::string stored;
  ASSERT_TRUE(KivoTest::readIniValue(KivoTest::settingsFile(home), "request_timeout", stored));
  EXPECT_EQ(stored, "77");
  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "77\n");
}

TEST(ConcurrentSettingsTest, TwoWritersAndAMigrationAtOnceLoseNothing) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=120", "server_addr=https://127.0.0.1:9"});
  const std::string source = home.path() + "/old.ini";
  ASSERT_TRUE(KivoTest::writeTextFile(source, std::string("[") + KivoLicenseCore::kLicdSection +
                                                  "]\nmigrated_key=from-old-file\n"));

  ProcessResult results[3];
  {
    std::thread first([&] { results[0] = persistKeys(0); });
    std::thread second([&] { results[1] = persistKeys(1); });
    std::thread migration([&] { results[2] = migrateRepeatedly(source, 20); });
    first.join();
    second.join();
    migration.join();
  }
  for (const ProcessResult& result : results) {
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  }

  KivoLicenseCore::IniSections sections;
  ASSERT_TRUE(KivoLicenseCore::IniFileParser(KivoTest::settingsFile(home)).parse(sections));
  const KivoLicenseCore::IniEntries& entries = sections[KivoLicenseCore::kLicdSection];
  for (int writer = 0; writer < 2; ++writer) {
    // The last write of each key holds.
    for (int i = kKeysPerWriter - static_cast<int>(kWriterKeys[writer].size()); i < kKeysPerWriter;
         ++i) {
      const auto found = entries.find(key(writer, i));
      ASSERT_NE(found, entries.end()) << key(writer, i);
      EXPECT_EQ(found->second, value(writer, i));
    }
  }
  const auto migrated = entries.find("migrated_key");
  ASSERT_NE(migrated, entries.end());
  EXPECT_EQ(migrated->second, "from-old-file");
  // Every line is a header, a comment, an entry or empty: nothing was mixed.
  for (const std::string& line : KivoTest::textLines(KivoTest::settingsFile(home))) {
    const bool wellFormed = line.empty() || line[0] == '[' || line[0] == '#' || line[0] == ';' ||
                            line.find('=') != std::string::npos;
    EXPECT_TRUE(wellFormed) << line;
  }
  EXPECT_TRUE(temporaryFiles(home.licdDir()).empty());
}

}  // namespace
