// The Windows forms of the helper tests whose POSIX forms rest on fifos,
// XDG variables and process ids of the C library.
#include "kivolicensecore/platform/windowsapi.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"
#include "kivolicensecore/utils_testfixture.h"
#include "support/platform.h"
#include "support/tempdir.h"
#include "support/windowsacl.h"

namespace KivoLicenseCore {
namespace {

using utilstest::UtilsTest;

TEST_F(UtilsTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  KivoTest::TempDir dir;
  const std::string atLimit = dir.file("at-limit");
  ASSERT_TRUE(KivoTest::writeTextFile(atLimit, std::string(kMaxReadFileSize, 'a')));
  const std::string overLimit = dir.file("over-limit");
  ASSERT_TRUE(KivoTest::writeTextFile(overLimit, std::string(kMaxReadFileSize + 1, 'a')));
  struct Case {
    std::string path;
    std::string error;  // "" when the read succeeds
  };
  const Case cases[] = {
      {atLimit, ""},
      {overLimit, "larger than 1048576 bytes"},
      {"NUL", "not a regular file"},  // a device: must not read on and on
      {dir.path(), "not a regular file"},
      {dir.file("missing"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string bytes = "untouched";
    std::string error;
    const bool read = readRegularFile(c.path, bytes, error);
    EXPECT_EQ(read, c.error.empty());
    EXPECT_EQ(error, c.error);
    if (read) {
      EXPECT_EQ(bytes.size(), kMaxReadFileSize);
    } else {
      EXPECT_EQ(bytes, "untouched");
    }
  }
  EXPECT_EQ(takeLog(), "");
}

// An absolute APPDATA names the folder; anything else gives the roaming
// known folder.
// A replacement brings an access list of its own: the file's is given to
// it, as POSIX keeps the mode, whatever the folder would hand down.
TEST_F(UtilsTest, AtomicReplacementKeepsTheAccessList) {
  KivoTest::TempDir dir;
  ASSERT_TRUE(KivoTest::setAccessList(dir.path(),
                                      "D:P(A;OICI;FA;;;" + currentUser() + ")(A;OICIIO;FA;;;WD)"));
  const std::string privateFile = dir.file("private.ini");
  const std::string sharedFile = dir.file("shared.ini");
  std::string error;
  ASSERT_TRUE(writeFileAtomically(privateFile, "first", error, kPrivateFileMode)) << error;
  ASSERT_TRUE(KivoTest::writeTextFile(sharedFile, "first"));
  ASSERT_TRUE(
      KivoTest::setAccessList(sharedFile, "D:P(A;;FA;;;" + currentUser() + ")(A;;FR;;;WD)"));
  for (const std::string& path : {privateFile, sharedFile}) {
    ASSERT_TRUE(writeFileAtomically(path, "second", error, kPrivateFileMode)) << error;
    EXPECT_EQ(KivoTest::readTextFile(path), "second");
  }
  std::string found;
  EXPECT_TRUE(KivoTest::isPrivateToUser(privateFile, 0600, found)) << found;
  // Everyone may still read it, and only read it.
  EXPECT_FALSE(KivoTest::isPrivateToUser(sharedFile, 0600, found)) << found;
  UserId owner;
  bool othersWrite = true;
  ASSERT_TRUE(fileOwner(sharedFile, owner, othersWrite, error)) << error;
  EXPECT_FALSE(othersWrite);
}

TEST_F(UtilsTest, AppDataDirectoryFromEnvironment) {
  KivoTest::TempHome home;
  KivoTest::unsetEnvironment("APPDATA");
  const std::string knownFolder = appDataDir();
  EXPECT_TRUE(isAbsolutePath(knownFolder)) << knownFolder;
  const struct {
    const char* value;
    std::string expected;
  } cases[] = {
      {"C:\\x\\conf\\", "C:\\x\\conf"},
      {"\\\\server\\share\\conf", "\\\\server\\share\\conf"},
      {"relative", knownFolder},
  };
  for (const auto& c : cases) {
    KivoTest::setEnvironment("APPDATA", c.value);
    EXPECT_EQ(appDataDir(), c.expected) << c.value;
  }
}

TEST_F(UtilsTest, SystemInformation) {
  std::string name;
  KivoTest::setEnvironment("KIVOLICD_CLIENT_USERNAME", "alice");
  EXPECT_TRUE(userName(name));
  EXPECT_EQ(name, "alice");
  KivoTest::unsetEnvironment("KIVOLICD_CLIENT_USERNAME");
  EXPECT_TRUE(userName(name));
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "alice");

  EXPECT_EQ(osName(), "Windows");
  EXPECT_EQ(hostWordSize(), 64);
  EXPECT_EQ(processId(), static_cast<uint32_t>(::GetCurrentProcessId()));
  EXPECT_FALSE(hostName().empty());
  const std::string arch = architecture();
  EXPECT_TRUE(arch == "x86_64" || arch == "arm64" || arch == "x86" || arch == "arm") << arch;

  EXPECT_TRUE(std::regex_match(formatTime(currentTime(), "%Y-%m-%d %H:%M:%S"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

}  // namespace
}  // namespace KivoLicenseCore
