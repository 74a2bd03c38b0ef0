// The Windows forms of the rewrite tests whose POSIX forms fork writers and
// set times and locks with POSIX calls: here every writer is a thread with
// handles of its own, which the rewrite lock's share modes exclude just as
// they exclude other processes, and a writer at work holds a RewriteLock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/utils.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::TempDir;
using KivoTest::writeTextFile;

std::set<std::string> directoryEntries(const std::string& path) {
  std::set<std::string> names;
  std::vector<DirectoryEntry> entries;
  listDirectory(path, entries);
  for (const DirectoryEntry& entry : entries) {
    names.insert(entry.name);
  }
  return names;
}

// Writers each adding keys of their own one by one, and a migration merging
// another file in beside them: no update may get lost and nothing may be
// left behind.
TEST(IniFileParserTest, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const std::string path = dir.file("kivolicd.ini");
  ASSERT_TRUE(
      writeTextFile(path, "\n[KivoLicenseDaemon]\n# note\nhw_id=1\n\n[/KivoLicenseDaemon]\n"));
  const std::string source = dir.file("old.ini");
  ASSERT_TRUE(writeTextFile(source, "[KivoLicenseDaemon]\nmigrated=yes\n[Extra]\nx=1\n"));
  constexpr int kWriters = 4;
  constexpr int kKeysPerWriter = 50;

  auto key = [](int writer, int i) {
    return "w" + std::to_string(writer) + "_" + std::to_string(i);
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([&, writer] {
      const IniFileParser parser(path);
      for (int i = 0; i < kKeysPerWriter; ++i) {
        if (!parser.writeSection("KivoLicenseDaemon", {{key(writer, i), "v"}})) {
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (!LicdSetup::migrateSettings(source, path, {"migrated"})) {
        ++failures;
      }
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, 0);

  IniSections sections;
  ASSERT_TRUE(IniFileParser(path).parse(sections));
  const IniEntries& keys = sections["KivoLicenseDaemon"];
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int i = 0; i < kKeysPerWriter; ++i) {
      EXPECT_EQ(keys.count(key(writer, i)), 1u) << key(writer, i);
    }
  }
  EXPECT_EQ(keys.size(), kWriters * kKeysPerWriter + 2u);  // + hw_id, migrated
  EXPECT_EQ(keys.at("migrated"), "yes");
  EXPECT_EQ(sections["Extra"], (IniEntries{{"x", "1"}}));
  EXPECT_EQ(directoryEntries(dir.path()), (std::set<std::string>{"kivolicd.ini", "old.ini"}));
}

TEST(IniFileParserTest, RemovesStaleTemporaryFilesOnly) {
  namespace fs = std::filesystem;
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
    if (name != "locked.ini.lock") {
      ASSERT_TRUE(writeTextFile(dir.file(name), "x"));
    }
  }
  for (const std::string& name : {oldTemp, oldPortTemp, lockedTemp}) {
    ASSERT_TRUE(writeTextFile(dir.file(name), "x"));
    std::error_code error;
    fs::last_write_time(fs::u8path(dir.file(name)),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10),
                        error);
    ASSERT_FALSE(error) << error.message();
  }
  {
    // A writer of locked.ini is at work.
    RewriteLock writer;
    std::string error;
    ASSERT_TRUE(writer.acquire(dir.file("locked.ini.lock"), error)) << error;
    EXPECT_EQ(removeStaleTemporaryFiles(dir.path()), 2);
    EXPECT_EQ(directoryEntries(dir.path()), kept);
  }
  EXPECT_EQ(removeStaleTemporaryFiles(dir.path()), 1);
  EXPECT_FALSE(KivoTest::pathExists(dir.file(lockedTemp)));
  EXPECT_EQ(removeStaleTemporaryFiles(dir.file("missing")), 0);
}

}  // namespace
}  // namespace KivoLicenseCore
