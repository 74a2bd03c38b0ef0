// The Windows forms of the client tests whose POSIX forms use a shell script
// as the registered program and signals: a command script records the
// starts, and a killed service is ended with TerminateProcess.
#include "kivolicensecore/platform/windowsapi.h"

#include <cstdlib>
#include <string>

#include "kivolicenseclient/licenseclient_testfixture.h"
#include "kivolicensecore/utils.h"
#include "support/windowsacl.h"

namespace KivoLicenseClient {
namespace {

using namespace KivoLicenseClient::clienttest;

// Registers a program that notes each start (its arguments and whether the
// client lock exists) in `record`, then runs the service. The lock's holder
// shares no reading with a script, so unlike its POSIX form the script
// cannot note the holder's pid; a lock file exists only while it is held.
void registerRecordingService(TempHome& home, const std::string& record) {
  ASSERT_TRUE(KivoLicenseCore::createDirectories(home.licdDir()));
  const std::string script = home.licdDir() + "recording-kivolicd.cmd";
  const std::string cip = home.licdDir() + "cip.lock";
  ASSERT_TRUE(writeTextFile(script, "@if exist \"" + cip +
                                        "\" (set held=held) else (set held=missing)\r\n"
                                        "@echo start %* cip.lock %held%>>\"" +
                                        record + "\"\r\n@\"" KIVOLICD_PATH "\" %*\r\n"));
  home.registerService(script, "3.4.0");
}

// Ends the process `pid` at once, as a crash would, and waits for its end.
bool killProcess(uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr)
    return false;
  const bool ended =
      ::TerminateProcess(process, 1) && ::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

TEST_F(LicenseClientTest, RegisteredServiceIsStartedOnDemandUnderTheClientLock) {
  writeShortIdleSettings();
  const std::string record = logDir_.file("starts");
  registerRecordingService(home_, record);

  LicenseClient client;
  std::string error;
  ASSERT_TRUE(client.init(error, 0)) << error << log();
  EXPECT_FALSE(KivoTest::pathExists(licd("cip.lock")));
  EXPECT_EQ(readTextFile(record), "start --mode on-demand --nostdout cip.lock held\r\n");
  std::string output;
  EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output));
  EXPECT_EQ(output, "3.4.0");
  EXPECT_NE(log().find("[INFO] [licenseclient_p]: License service not running, attempting startup"),
            std::string::npos);
}

TEST_F(LicenseClientTest, PortFileOfAKilledServiceIsRemovedAndTheServiceStartedAgain) {
  writeShortIdleSettings();
  const std::string record = logDir_.file("starts");
  registerRecordingService(home_, record);
  {
    LicenseClient client;
    std::string output;
    ASSERT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output)) << output;
  }
  const uint32_t killed =
      static_cast<uint32_t>(std::atoi(readTextFile(licd("kivolicd.lock")).c_str()));
  ASSERT_GT(killed, 0u);
  std::string stalePort = readTextFile(licd("kivolicd.port"));
  ASSERT_TRUE(killProcess(killed));
  ASSERT_EQ(readTextFile(licd("kivolicd.port")), stalePort);

  LicenseClient client;
  std::string error;
  ASSERT_TRUE(client.init(error, 0)) << error << log();
  std::string output;
  EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output));
  EXPECT_EQ(output, "3.4.0");
  KivoLicenseCore::trim(stalePort);
  EXPECT_NE(log().find("[WARNING] [licenseclient_p]: Service port " + stalePort +
                       " appears to be invalid, removing old information and trying again."),
            std::string::npos)
      << log();
  EXPECT_EQ(countOf(readTextFile(record), "start "), 2u);
  const uint32_t restarted =
      static_cast<uint32_t>(std::atoi(readTextFile(licd("kivolicd.lock")).c_str()));
  EXPECT_NE(restarted, killed);
}

// Service files that others may change are refused, in Windows' own words
// for who may own them.
TEST_F(LicenseClientTest, ServiceFilesOthersMayChangeAreRefusedInWindowsWords) {
  ASSERT_TRUE(KivoLicenseCore::createDirectories(home_.licdDir()));
  ASSERT_TRUE(KivoTest::setAccessList(home_.licdDir(), "D:P(A;OICI;FA;;;WD)"));
  LicenseClient client;
  std::string error;
  EXPECT_FALSE(client.init(error, 0));
  EXPECT_NE(error.find("\" may be written by other users; they and their folders must belong to "
                       "you, the Administrators or SYSTEM and be writable by no one else"),
            std::string::npos)
      << error;
  EXPECT_FALSE(KivoTest::pathExists(licd("kivolicd.port")));
}

}  // namespace
}  // namespace KivoLicenseClient
