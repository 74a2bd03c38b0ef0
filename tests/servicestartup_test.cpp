// How long the tool waits for a service that is slow to start, and what it
// shows meanwhile.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/process.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using KivoTest::TempHome;

const char kWaitNote[] = "Waiting for the license service to start (";

// Registers a wrapper that notes its pid and sleeps `delay` before it
// becomes the service; "never" sleeps instead of starting it.
std::string registerSlowService(TempHome& home, const std::string& delay) {
  const std::string script = home.path() + "/slow-kivolicd.sh";
  const std::string pidFile = home.path() + "/slow-kivolicd.pid";
  const std::string body = delay == "never"
                               ? "exec sleep 60\n"
                               : "sleep " + delay + "\nexec '" KIVOLICD_PATH "' \"$@\"\n";
  EXPECT_TRUE(KivoTest::writeTextFile(script, "#!/bin/sh\necho $$ > '" + pidFile + "'\n" + body));
  EXPECT_EQ(::chmod(script.c_str(), 0700), 0);
  home.registerService(script, "3.4.0");
  home.writeSettings({"on_demand_shutdown_timeout=5"});
  return pidFile;
}

TEST(ServiceStartupTest, ServiceThatAppearsAfterThreeSecondsIsFoundAtOnce) {
  TempHome home;
  registerSlowService(home, "3");
  const Clock::time_point start = Clock::now();
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  const auto took = Clock::now() - start;
  const std::chrono::system_clock::time_point end = std::chrono::system_clock::now();
  EXPECT_EQ(result.out, "3.4.0\n");
  EXPECT_EQ(result.exitCode, 0);
  // Standard error is a pipe here: no note, nothing at all.
  EXPECT_EQ(result.err, "");
  EXPECT_GE(took, std::chrono::seconds(3));
  // Found and asked within 0.2 s of the port file's writing, however long
  // the service itself took to get there.
  struct stat port;
  ASSERT_EQ(::stat((home.licdDir() + "kivolicd.port").c_str(), &port), 0);
  const auto written = std::chrono::system_clock::from_time_t(port.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(port.st_mtim.tv_nsec);
  EXPECT_LT(end - written, std::chrono::milliseconds(200));
}

TEST(ServiceStartupTest, TerminalShowsTheWaitAndErasesIt) {
  TempHome home;
  registerSlowService(home, "4");
  KivoTest::PtyProcess tool(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  EXPECT_EQ(tool.wait(), 0);
  const std::string& output = tool.output();
  const size_t note = output.find(std::string(kWaitNote) + "2 s)...");
  ASSERT_NE(note, std::string::npos) << output;
  EXPECT_NE(output.find(std::string(kWaitNote) + "3 s)..."), std::string::npos) << output;
  // Erased before the answer, which starts on a clean line.
  const size_t erased = output.find("\r\033[K3.4.0\r\n", note);
  EXPECT_NE(erased, std::string::npos) << output;
  EXPECT_EQ(KivoTest::countOf(output, "\r\033[K"), 1u) << output;
}

// Waits the full bound of about 30 seconds; runs when KIVO_SLOW_TESTS is set.
TEST(ServiceStartupTest, ServiceThatNeverWritesItsPortFileFailsAfterTheBound) {
  if (std::getenv("KIVO_SLOW_TESTS") == nullptr)
    GTEST_SKIP() << "takes 30 s; set KIVO_SLOW_TESTS=1 to run it";
  TempHome home;
  const std::string pidFile = registerSlowService(home, "never");
  const Clock::time_point start = Clock::now();
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  const auto took = Clock::now() - start;
  const pid_t sleeper = static_cast<pid_t>(std::atoi(KivoTest::readTextFile(pidFile).c_str()));
  if (sleeper > 0)
    ::kill(sleeper, SIGKILL);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.out.find("Not able to get the TCP port for license service"), std::string::npos)
      << result.out << result.err;
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "cip.lock"));
}

}  // namespace
