// The Windows forms of the service start's unusable folders and private
// files: a file or folder in the place of another, and access lists in
// place of file modes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/windowsacl.h"

namespace {

using Clock = std::chrono::steady_clock;
using KivoTest::TempHome;

// A lock that cannot be taken for a reason other than another holder ends
// the call at once, with the system's reason and the path.
TEST(UnusableFolder, LockFailureEndsAtOnceWithTheReasonAndThePath) {
  struct Case {
    const char* name;
    // Spoils the home and names the path the tool must report.
    std::function<bool(TempHome&, std::string&)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"Kivo is a file",
       [](TempHome& home, std::string& path) {
         path = home.kivoDir().substr(0, home.kivoDir().size() - 1);
         return KivoLicenseCore::createDirectories(KivoLicenseCore::parentDirectory(path)) &&
                KivoTest::writeTextFile(path, "not a folder");
       },
       "Not a directory"},
      {"client lock is a folder",
       [](TempHome& home, std::string& path) {
         path = home.licdDir() + "cip.lock";
         return KivoLicenseCore::createDirectories(path);
       },
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is registered: the call must end before it looks for a service.
    TempHome home;
    std::string path;
    ASSERT_TRUE(c.spoil(home, path));
    KivoTest::ProcessOptions options;
    options.timeoutMs = 60000;
    const Clock::time_point start = Clock::now();
    const KivoTest::ProcessResult result =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
    const auto took = Clock::now() - start;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find(path), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(c.reason), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Could not acquire lock file"), std::string::npos);
    // Not the 30 s that a lock held by another client may take.
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

// Lets everything created in `folder` inherit full access for Everyone,
// where a POSIX test sets the umask to 0. The folder itself stays the
// user's alone, so that the programs still trust it.
bool handDownToEveryone(const std::string& folder) {
  return KivoTest::setAccessList(
      folder, "D:P(A;OICI;FA;;;" + KivoLicenseCore::currentUser() + ")(A;OICIIO;FA;;;WD)");
}

// Port, settings and registry files hold one user's data: their access
// lists grant no one but the user, SYSTEM and the Administrators, whatever
// the folder they are in would hand down.
TEST(WindowsPrivateFiles, CreatedForTheUserAloneWhateverTheFolderGrants) {
  TempHome home;
  ASSERT_TRUE(KivoLicenseCore::createDirectories(home.licdDir()));
  ASSERT_TRUE(handDownToEveryone(home.licdDir()));
  const KivoTest::ProcessResult registered = KivoTest::runProcess(KIVOLICD_PATH, {"--register"});
  EXPECT_EQ(registered.exitCode, 0) << registered.err;
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  for (const char* name : {"kivolicd.port", "kivolicd.ini", "installations.ini"}) {
    std::string found;
    EXPECT_TRUE(KivoTest::isPrivateToUser(home.licdDir() + name, 0600, found))
        << name << ": " << found;
  }
}

}  // namespace
