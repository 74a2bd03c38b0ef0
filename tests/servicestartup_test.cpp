// How long the tool waits for a service that is slow to start or never
// comes, and what it says when the service ends during its start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/lockfile.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using Clock = std::chrono::steady_clock;
using KivoLicenseCore::LockFile;
using KivoTest::TempHome;

// Long past the first quick looks: the tool waits on, and takes the port
// as soon as it is there (how soon is the benchmark's "late port file" row).
TEST(ServiceStartupTest, ServiceThatAppearsAfterThreeSecondsIsFound) {
  TempHome home;
  KivoTest::registerSlowService(home, KIVOLICD_PATH, 3);
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  EXPECT_EQ(result.out, "3.4.0\n");
  EXPECT_EQ(result.exitCode, 0);
  // Standard error is a pipe here: no note, nothing at all.
  EXPECT_EQ(result.err, "");
}

// A person at a terminal sees the wait counted up in place, and once the
// answer comes nothing of the note is left on the screen.
TEST(ServiceStartupTest, TheWaitShownOnATerminalLeavesOnlyTheAnswer) {
  TempHome home;
  KivoTest::registerSlowService(home, KIVOLICD_PATH, 4);
  KivoTest::PtyProcess tool(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  EXPECT_EQ(tool.wait(), 0);
  const std::string note = "Waiting for the license service to start (";
  EXPECT_NE(tool.output().find(note + "2 s)..."), std::string::npos) << tool.output();
  EXPECT_NE(tool.output().find(note + "3 s)..."), std::string::npos) << tool.output();
  EXPECT_EQ(tool.screen(), std::vector<std::string>{"3.4.0"}) << tool.output();
}

// The two give-up paths wait their full bound of 30 seconds; CTest starts
// them first so that the waits overlap the rest of the suite.

// A tool run that gives up after about 30 s: at least the bound, and not
// much more.
void expectGaveUpAfterTheBound(Clock::duration took) {
  EXPECT_GE(took, std::chrono::seconds(30));
  EXPECT_LT(took, std::chrono::seconds(40));
}

// The registered program stays alive without ever writing a port file.
TEST(ServiceStartupGiveUp, ServiceThatNeverWritesItsPortFile) {
  TempHome home;
  const std::string pidFile = KivoTest::registerSlowService(home, KIVOLICD_PATH, -1);
  const Clock::time_point start = Clock::now();
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  const auto took = Clock::now() - start;
  KivoTest::killProcess(std::atol(KivoTest::readTextFile(pidFile).c_str()));
  EXPECT_EQ(result.out, "Not able to get the TCP port for license service\n") << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  expectGaveUpAfterTheBound(took);
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "cip.lock"));
}

// Batches of 16 first calls, each after the service was stopped cleanly or
// killed (its port file and lock file stay behind): every call answers, and
// one service serves the whole batch.
TEST(ConcurrentStart, BatchesOfFirstCallsAllSucceedWithOneService) {
  struct Case {
    const char* name;
    bool kill;
  };
  for (const Case& c : {Case{"stopped cleanly", false}, Case{"killed", true}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.registerService(KIVOLICD_PATH);
    home.writeSettings({"on_demand_shutdown_timeout=10"});
    ASSERT_EQ(KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}).exitCode, 0);
    constexpr int kBatches = 5;
    constexpr int kClients = 16;
    for (int batch = 0; batch < kBatches; ++batch) {
      const std::string lock = home.licdDir() + "kivolicd.lock";
      if (c.kill) {
        KivoTest::killProcess(std::atol(KivoTest::servicePid(home).c_str()));
        ASSERT_TRUE(KivoTest::waitUntil([&]() { return !LockFile::isHeld(lock); },
                                        std::chrono::seconds(10)));
        ASSERT_TRUE(KivoTest::pathExists(home.licdDir() + "kivolicd.port"));
      } else {
        home.stopServices();
      }
      std::vector<std::future<KivoTest::ProcessResult>> runs;
      for (int i = 0; i < kClients; ++i) {
        runs.push_back(std::async(std::launch::async, [] {
          return KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
        }));
      }
      int failures = 0;
      for (auto& run : runs) {
        const KivoTest::ProcessResult result = run.get();
        if (result.out != "3.4.0\n" || result.exitCode != 0) {
          ++failures;
          ADD_FAILURE() << "batch " << batch << ": " << result.out << result.err;
        }
      }
      EXPECT_EQ(failures, 0) << "batch " << batch;
      // The one service that answered them all still holds its lock.
      const long pid = std::atol(KivoTest::servicePid(home).c_str());
      EXPECT_TRUE(KivoTest::processExists(pid)) << "batch " << batch;
      EXPECT_TRUE(LockFile::isHeld(lock)) << "batch " << batch;
    }
  }
}

// A client refused on a stale port decides what to do only once it holds
// the client lock. Until then another client may be in the middle of the
// same decision, holding that lock and probing the service's lock, and the
// probe must not pass for a running service.
TEST(ConcurrentStart, RefusedClientDecidesOnlyUnderTheClientLock) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=10"});
  ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "kivolicd.port",
                                      std::to_string(KivoTest::closedPort())));
  auto other = std::make_unique<KivoTest::HeldFileLock>(home.licdDir() + "cip.lock");
  auto probe = std::make_unique<KivoTest::HeldFileLock>(home.licdDir() + "kivolicd.lock");
  ASSERT_TRUE(other->held() && probe->held());
  auto client = std::async(std::launch::async, [] {
    return KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  probe.reset();
  other.reset();
  const KivoTest::ProcessResult result = client.get();
  EXPECT_EQ(result.out, "3.4.0\n");
  EXPECT_EQ(result.exitCode, 0);
}

// A registered service that ends before it publishes its port is noticed
// at once; the tool says how it ended and where its log is.
TEST(ServiceStartupTest, ServiceThatExitsAtOnceIsReportedAtOnce) {
  struct Case {
    const char* name;
    bool script;
    const char* status;
    const char* logged;
  };
  for (const Case& c : {Case{"script exiting 3", true, "exit status 3", "broken start"},
                        Case{"service with a bad port setting", false, "exit status 1",
                             "Invalid tcp_listening_port"}}) {
    TempHome home;
    if (c.script) {
      const std::string script =
          KivoTest::writeFailingProgram(home.path() + "/exiting-kivolicd", "broken start", 3);
      ASSERT_FALSE(script.empty());
      home.registerService(script, "3.4.0");
      home.writeSettings({});
    } else {
      home.registerService(KIVOLICD_PATH);
      home.writeSettings({"tcp_listening_port=abc"});
    }
    KivoTest::ProcessOptions options;
    options.timeoutMs = 60000;
    const Clock::time_point start = Clock::now();
    const KivoTest::ProcessResult result =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
    const auto took = Clock::now() - start;
    const std::string log = home.licdDir() + "kivolicd-start.log";
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_NE(result.out.find("exited during start-up"), std::string::npos)
        << c.name << ": " << result.out;
    EXPECT_NE(result.out.find(c.status), std::string::npos) << c.name << ": " << result.out;
    EXPECT_NE(result.out.find("\"" + log + "\""), std::string::npos)
        << c.name << ": " << result.out;
    EXPECT_NE(KivoTest::readTextFile(log).find(c.logged), std::string::npos) << c.name;
    EXPECT_LT(took, std::chrono::seconds(15)) << c.name;
    EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "cip.lock")) << c.name;
  }
}

// Another process holds the client lock all along, as a client that hangs
// while starting the service would.
TEST(ServiceStartupGiveUp, ClientLockHeldByAnotherProcess) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=5"});
  const std::string lockPath = home.licdDir() + "cip.lock";
  const KivoTest::HeldFileLock holder(lockPath);
  ASSERT_TRUE(holder.held());
  const Clock::time_point start = Clock::now();
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  const auto took = Clock::now() - start;
  EXPECT_EQ(result.out,
            "Could not acquire lock file for client. Some other process might be using it.\n")
      << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  expectGaveUpAfterTheBound(took);
  // Nothing was started meanwhile.
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "kivolicd.port"));
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "kivolicd.lock"));
}

}  // namespace
