/*
 * Runs the account file writer against real files: every test works in a fresh temporary
 * directory, calls write and then checks the result on disk or in the captured log. The failure
 * tests prepare their files first and start the log capture just before the call, so exact line
 * comparisons concern that call alone. They also check that what stood at the path before is still
 * there afterwards.
 */
#include "kivolicensecore/kivoaccountsetup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/logcapture.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::LogCapture;
using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::writeTextFile;

// The name's bytes 0xC3 0xB6 pass because only a 0xC2 lead byte can start a C1 control. An empty
// token has no byte to refuse and gives a bare "jwt=" line.
TEST(KivoAccountSetupTest, ValuesAreWrittenByteForByteAndAnEmptyTokenIsKept) {
  TempDir dir;
  const std::string path = dir.file("kivoaccount.ini");
  ASSERT_TRUE(KivoAccountSetup::write(path, "j\xc3\xb6rg=x;y@example.com", ""));
  EXPECT_EQ(
      KivoTest::nativeLineEnds("[KivoAccount]\nemail=j\xc3\xb6rg=x;y@example.com\njwt=\nu=\n\n"),
      readTextFile(path));
}

TEST(KivoAccountSetupTest, ADirectoryThatCannotBeCreatedFailsWithItsName) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating "file/sub" fails without
  // relying on permissions.
  ASSERT_TRUE(writeTextFile(dir.file("file"), "x"));
  LogCapture log;
  EXPECT_FALSE(KivoAccountSetup::write(dir.file("file/sub/kivoaccount.ini"), "a@b", "t"));
  EXPECT_NE(std::string::npos,
            log.text().find("[ERROR] [kivoaccountsetup]: Failed to create settings directory " +
                            dir.file("file/sub")))
      << log.text();
}

TEST(KivoAccountSetupTest, AFileThatCannotBeReplacedFailsAndLeavesTheOldOneAlone) {
  TempDir dir;
  // A directory where the file should be: the rename cannot replace it.
  const std::string path = dir.file("kivoaccount.ini");
  ASSERT_TRUE(KivoTest::makeDirectories(path));
  ASSERT_TRUE(writeTextFile(path + "/keep", "kept"));
  LogCapture log;
  EXPECT_FALSE(KivoAccountSetup::write(path, "a@b", "secret-token"));
  // The whole list is compared, so order counts: reportWriteFailure logs before write adds its own
  // line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[ERROR] [utils]: Failed to write data in file " + path,
                             "[ERROR] [kivoaccountsetup]: Failed to create file " + path}));
  EXPECT_EQ("kept", readTextFile(path + "/keep"));
  // No temporary copy (it holds the token) is left beside it.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "kivoaccount.ini");
    ++entries;
  }
  // The count also fails on an empty directory, where the loop would check nothing.
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(std::string::npos, log.text().find("secret-token"));
}

TEST(KivoAccountSetupTest, ValuesWithControlCharactersAreRefusedAndNothingIsWritten) {
  const std::string existing = "[KivoAccount]\nemail=old@example.com\njwt=working\nu=\n\n";
  // The explicit length 3 keeps the NUL; without it the string would end at "t" and be storable.
  // The split literal stops "31" from joining the hex escape. For 0x9B the mask 0xE0 gives 0x80, a
  // refusal; for 0xA0 it gives 0xA0, which passes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a@b", "tok\n[Evil]\nemail=attacker"},
      {"a@b", "tok\r"},
      {"a@b", std::string("t\0k", 3)},
      {"a@b\nx=1", "tok"},
      {"a\x7f@b", "tok"},
      // C1 controls (U+0080..U+009F), e.g. the terminal's CSI U+009B.
      {"a@b",
       "tok\xc2\x9b"
       "31m"},
      {"a@b", "\xc2\x80tok"},
      {"a\xc2\x9f@b", "tok"},
  };
  for (const auto& [email, jwt] : cases) {
    SCOPED_TRACE(email + " / " + jwt);
    TempDir dir;
    const std::string path = dir.file("kivoaccount.ini");
    ASSERT_TRUE(writeTextFile(path, existing));
    LogCapture log;
    EXPECT_FALSE(KivoAccountSetup::write(path, email, jwt));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[ERROR] [kivoaccountsetup]: Refusing to write a value with control "
                               "characters to " +
                               path}));
    // The old content survives because the values are checked before any file is touched.
    EXPECT_EQ(existing, readTextFile(path));
  }
  // Non-ASCII UTF-8 and blanks are not control characters.
  EXPECT_TRUE(KivoAccountSetup::isStorableValue("j\xc3\xb6rg with blanks"));
  // Neighbours of the C1 range: U+00A0 and U+00FF, and 0x9B as a continuation byte.
  EXPECT_TRUE(KivoAccountSetup::isStorableValue("\xc2\xa0\xc3\xbf\xe2\x9b\x84"));
}

}  // namespace
}  // namespace KivoLicenseCore
