// The Windows form of the concurrent rewrite test: its POSIX form forks
// writer processes; here every writer is a thread with handles of its own,
// which the rewrite lock's share modes exclude just as they exclude other
// processes.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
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

}  // namespace
}  // namespace KivoLicenseCore
