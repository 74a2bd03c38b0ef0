/*
 * Checks KivoAccountSetup::write through the real file system: each test writes an account file
 * below a fresh temporary directory, then compares permission bits and, where content matters, the
 * exact text.
 */
#include "kivolicensecore/kivoaccountsetup.h"

// The owner-only modes of the account file and its folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/logcapture.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::fileMode;
using KivoTest::LogCapture;
using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::writeTextFile;

TEST(KivoAccountSetupTest, WritesTheAccountFileOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("kivoaccount.ini");
  ASSERT_TRUE(KivoAccountSetup::write(path, "user@example.com", "tok.en"));
  EXPECT_EQ("[KivoAccount]\nemail=user@example.com\njwt=tok.en\nu=\n\n", readTextFile(path));
  EXPECT_EQ(0600, fileMode(path));
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

TEST(KivoAccountSetupTest, ReplacesAnEarlierFileWholeAndTightensItsMode) {
  TempDir dir;
  const std::string path = dir.file("kivoaccount.ini");
  // The extra key shows that the old file is replaced and not merged: it must be missing from the
  // text expected below.
  ASSERT_TRUE(writeTextFile(path, "[KivoAccount]\nemail=old@example.com\njwt=old\nu=\nextra=1\n"));
  // A looser mode than the writer's own, so a mode carried over from the old file would show as
  // 0644.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
  ASSERT_TRUE(KivoAccountSetup::write(path, "new@example.com", "new"));
  EXPECT_EQ("[KivoAccount]\nemail=new@example.com\njwt=new\nu=\n\n", readTextFile(path));
  EXPECT_EQ(0600, fileMode(path));
}

TEST(KivoAccountSetupTest, CreatesMissingDirectoriesOwnerOnly) {
  TempDir dir;
  // Two levels are missing, so both a and a/b must be created, each with mode 0700.
  const std::string path = dir.file("a/b/kivoaccount.ini");
  ASSERT_TRUE(KivoAccountSetup::write(path, "user@example.com", "t"));
  EXPECT_EQ(0700, fileMode(dir.file("a")));
  EXPECT_EQ(0700, fileMode(dir.file("a/b")));
  EXPECT_EQ(0600, fileMode(path));
}

}  // namespace
}  // namespace KivoLicenseCore
