// How long the tool waits for a service that is slow to start, and what it
// shows meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kivolicensecore/uniquefd.h"
#include "kivolicensecore/utils.h"
#include "support/frozendirectory.h"
#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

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
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  const std::chrono::system_clock::time_point end = std::chrono::system_clock::now();
  EXPECT_EQ(result.out, "3.4.0\n");
  EXPECT_EQ(result.exitCode, 0);
  // Standard error is a pipe here: no note, nothing at all.
  EXPECT_EQ(result.err, "");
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
  const std::string pidFile = registerSlowService(home, "never");
  const Clock::time_point start = Clock::now();
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  const auto took = Clock::now() - start;
  const pid_t sleeper = static_cast<pid_t>(std::atoi(KivoTest::readTextFile(pidFile).c_str()));
  if (sleeper > 0)
    ::kill(sleeper, SIGKILL);
  EXPECT_EQ(result.out, "Not able to get the TCP port for license service\n") << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
  expectGaveUpAfterTheBound(took);
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "cip.lock"));
}

// A client that found no port file and gets the client lock only after
// another client has started the service and let the lock go: the port is
// there by then, and this client uses it.
TEST(ConcurrentStart, ClientWhoseLockComesLateUsesThePublishedPort) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=10"});
  const std::string gate = home.path() + "/flock-gate";
  auto late = std::async(std::launch::async, [&gate] {
    KivoTest::ProcessOptions options;
    options.environment = {"LD_PRELOAD=" KIVOTEST_FLOCKGATE_PATH, "KIVOTEST_FLOCK_GATE=" + gate,
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    options.timeoutMs = 60000;
    return KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
  });
  // The late client has looked for the port file and stands at the lock.
  const bool held = KivoTest::waitUntil([&gate] { return KivoTest::pathExists(gate); },
                                        std::chrono::milliseconds(20000));
  const KivoTest::ProcessResult first =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  ::unlink(gate.c_str());
  const KivoTest::ProcessResult result = late.get();
  ASSERT_TRUE(held) << result.out << result.err;
  EXPECT_EQ(first.out, "3.4.0\n") << first.err;
  EXPECT_EQ(result.out, "3.4.0\n") << result.err;
  EXPECT_EQ(result.exitCode, 0);
}

TEST(ConcurrentStart, BatchesOfFirstCallsAllSucceedWithOneService) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=10"});
  constexpr int kBatches = 4;
  constexpr int kClients = 16;
  for (int batch = 0; batch < kBatches; ++batch) {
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
    home.stopServices();
  }
}

// A lock that cannot be taken for a reason other than another holder ends
// the call at once, with the system's reason and the path.
TEST(UnusableFolder, LockFailureEndsAtOnceWithTheReasonAndThePath) {
  struct Case {
    const char* name;
    // Spoils the home; false when this machine cannot (the case is skipped).
    std::function<bool(TempHome&, std::vector<std::string>&, std::string&)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"Kivo is a file",
       [](TempHome& home, std::vector<std::string>&, std::string& path) {
         path = home.kivoDir().substr(0, home.kivoDir().size() - 1);
         return KivoLicenseCore::createDirectories(KivoLicenseCore::parentDirectory(path)) &&
                KivoTest::writeTextFile(path, "not a folder");
       },
       "Not a directory"},
      {"HOME is a device",
       [](TempHome&, std::vector<std::string>& environment, std::string& path) {
         environment = {"HOME=/dev/null", "XDG_CONFIG_HOME"};
         path = "/dev/null/.config";
         return true;
       },
       "Not a directory"},
      {"client lock is a folder",
       [](TempHome& home, std::vector<std::string>&, std::string& path) {
         path = home.licdDir() + "cip.lock";
         return KivoLicenseCore::createDirectories(path);
       },
       "Is a directory"},
      {"client lock is a symbolic link",
       [](TempHome& home, std::vector<std::string>&, std::string& path) {
         path = home.licdDir() + "cip.lock";
         return KivoLicenseCore::createDirectories(home.licdDir()) &&
                ::symlink((home.path() + "/elsewhere").c_str(), path.c_str()) == 0;
       },
       "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    // Nothing is registered: the call must end before it looks for a service.
    TempHome home;
    std::vector<std::string> environment;
    std::string path;
    ASSERT_TRUE(c.spoil(home, environment, path)) << c.name;
    KivoTest::ProcessOptions options;
    options.environment = environment;
    options.timeoutMs = 60000;
    const Clock::time_point start = Clock::now();
    const KivoTest::ProcessResult result =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
    const auto took = Clock::now() - start;
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_NE(result.out.find(path), std::string::npos) << c.name << ": " << result.out;
    EXPECT_NE(result.out.find(c.reason), std::string::npos) << c.name << ": " << result.out;
    EXPECT_EQ(result.out.find("Could not acquire lock file"), std::string::npos) << c.name;
    // Not the 30 s that a lock held by another client may take.
    EXPECT_LT(took, std::chrono::seconds(15)) << c.name;
  }
}

// A read-only home, even for root: the configuration folder is immutable.
TEST(UnusableFolder, ReadOnlyConfigurationFolderEndsAtOnce) {
  TempHome home;
  const std::string config = home.path() + "/.config";
  ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
  KivoTest::FrozenDirectory frozen(config);
  if (!frozen.freeze())
    GTEST_SKIP() << "cannot make a folder immutable here";
  KivoTest::ProcessOptions options;
  options.timeoutMs = 60000;
  const Clock::time_point start = Clock::now();
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
  const auto took = Clock::now() - start;
  frozen.thaw();
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.out.find(config + "/Kivo"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Operation not permitted"), std::string::npos) << result.out;
  EXPECT_LT(took, std::chrono::seconds(15));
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
      const std::string script = home.path() + "/exiting-kivolicd.sh";
      ASSERT_TRUE(KivoTest::writeTextFile(script, "#!/bin/sh\necho broken start >&2\nexit 3\n"));
      ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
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
  const KivoLicenseCore::UniqueFd holder(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(holder.valid());
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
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

// A tool run under nohup or after trap '' TERM must still start a service
// that SIGTERM stops: the started program begins with no signal blocked and
// none ignored, whatever the tool inherited.
TEST(ServiceStartupTest, StartedServiceBeginsWithNoSignalBlockedOrIgnored) {
  TempHome home;
  const std::string script = home.path() + "/signals-kivolicd.sh";
  const std::string signals = home.path() + "/signals";
  ASSERT_TRUE(
      KivoTest::writeTextFile(script, "#!/bin/sh\ngrep -E '^Sig(Blk|Ign):' /proc/$$/status > '" +
                                          signals + "'\nexec '" KIVOLICD_PATH "' \"$@\"\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  home.registerService(script);
  home.writeSettings({"on_demand_shutdown_timeout=60"});
  KivoTest::ProcessOptions options;
  options.blockedAndIgnoredSignals = {SIGTERM, SIGHUP, SIGINT};
  const KivoTest::ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
  EXPECT_EQ(result.out, "3.4.0\n") << result.err;
  // Signals 1 to 31; the process inherits glibc's two internal real-time
  // signals as they were, which no program can change.
  const std::vector<std::string> status = KivoTest::lines(KivoTest::readTextFile(signals));
  ASSERT_EQ(status.size(), 2u);
  for (const std::string& line : status) {
    EXPECT_EQ(std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7FFFFFFFull, 0u)
        << line;
  }
  // And so the service itself stops on SIGTERM, long before its idle end.
  const pid_t service = static_cast<pid_t>(std::atoi(KivoTest::servicePid(home).c_str()));
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGTERM), 0);
  EXPECT_TRUE(
      KivoTest::waitUntil([&]() { return !KivoTest::pathExists(home.licdDir() + "kivolicd.port"); },
                          std::chrono::seconds(10)));
}

}  // namespace
