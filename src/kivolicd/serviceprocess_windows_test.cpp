// Stopping the built service through its named stop event, the Windows
// counterpart of the termination signals.
#include "kivolicensecore/platform/windowsapi.h"

#include <string>

#include <gtest/gtest.h>

#include "kivolicensecore/platform/windowssupport.h"
#include "serviceevents.h"
#include "servicefixture.h"
#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

namespace Kivolicd {
namespace {

using KivoTest::ServiceConnection;

// Any process of the user may set the event; the service ends as on SIGTERM.
TEST_F(Service, StopEventStopsItCleanly) {
  start({"--mode", "foreground"});
  // An open connection does not hold the exit up: one that has been
  // answered, so that a connection thread is waiting on it.
  ServiceConnection idle(port_);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.ask(KivoTest::headerBytes() + KivoTest::requestLine("daemon_version")).success);
  const std::wstring name =
      KivoLicenseCore::widePath(stopEventName(static_cast<uint32_t>(pidFromLock())));
  HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(stop, nullptr) << ::GetLastError();
  EXPECT_TRUE(::SetEvent(stop));
  ::CloseHandle(stop);
  ASSERT_TRUE(exitedWithin(10000));
  const KivoTest::ProcessResult result = run_.get();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("Termination signal received, shutting down"), std::string::npos)
      << result.out;
  EXPECT_FALSE(KivoTest::pathExists(portFile()));
  EXPECT_FALSE(KivoTest::pathExists(lockFile()));
}

// Windows has no signals: the help names the stop command and the console's
// keys instead.
TEST(ServiceHelp, NamesTheWindowsWaysToStop) {
  const KivoTest::ProcessResult help = KivoTest::runProcess(KIVOLICD_PATH, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.find("SIG"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("kivolicd --stop"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Ctrl+C"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace Kivolicd
