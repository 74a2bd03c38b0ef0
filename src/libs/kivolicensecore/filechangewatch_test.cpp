/*
 * Runs a FileChangeWatch through a table of file operations, each in its own temporary directory.
 * A round expects changed() to be true before the first mark(), false right after it, equal to the
 * case's `changed` once the operation has run, and false again after a second mark().
 */
#include "kivolicensecore/filechangewatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "kivolicensecore/utils.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::TempDir;

// A time a replacement can give its file again.
const std::chrono::system_clock::time_point kMarkedTime{std::chrono::hours(24 * 365 * 50)};

TEST(FileChangeWatchTest, SeesEveryReplacementAndChange) {
  struct Case {
    const char* name;
    bool existsAtMark;
    std::function<void(const std::string& path)> change;
    bool changed;
  };
  // Declared ahead of the table because its functions capture it by reference.
  std::string error;
  const Case cases[] = {
      {"nothing done", true, [](const std::string&) {}, false},
      {"replaced by the same bytes at once", true,
       [&error](const std::string& path) {
         // Twice, so a freed inode number could be taken again.
         ASSERT_TRUE(writeFileAtomically(path, "[S]\na=1\n", error)) << error;
         ASSERT_TRUE(writeFileAtomically(path, "[S]\na=1\n", error)) << error;
       },
       true},
      {"replaced by other bytes of the same size and time", true,
       [&error](const std::string& path) {
         std::string bytes;
         ASSERT_TRUE(readFileRaw(path, bytes));
         // Swaps one digit, so the file stays 8 bytes long and its size cannot give the change
         // away.
         bytes[bytes.find('1')] = '2';
         ASSERT_TRUE(writeFileAtomically(path, bytes, error)) << error;
         // Puts back the time set before mark(): size and modification time now both match, so
         // only the file's identity or change time can show the replacement.
         ASSERT_TRUE(KivoTest::setModificationTime(path, kMarkedTime));
       },
       true},
      {"appended to in place", true,
       [](const std::string& path) { ASSERT_TRUE(writeFile(path, "b=2\n", true)); }, true},
      {"removed", true, [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       true},
      {"still missing", false, [](const std::string&) {}, false},
      {"created", false,
       [](const std::string& path) { ASSERT_TRUE(writeFile(path, "[S]\n", false)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("w.ini");
    if (c.existsAtMark) {
      ASSERT_TRUE(writeFile(path, "[S]\na=1\n", false));
      ASSERT_TRUE(KivoTest::setModificationTime(path, kMarkedTime));
    }
    FileChangeWatch watch(path);
    EXPECT_TRUE(watch.changed()) << "before the first mark";
    watch.mark();
    EXPECT_FALSE(watch.changed());
    c.change(path);
    EXPECT_EQ(watch.changed(), c.changed);
    // For the removed file this marks a missing path, which must count as unchanged while it stays
    // missing.
    watch.mark();
    EXPECT_FALSE(watch.changed());
  }
}

}  // namespace
}  // namespace KivoLicenseCore
