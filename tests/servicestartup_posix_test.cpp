// The parts of the service start that only POSIX systems have: the wait
// shown on a terminal, signals, flock and folders that cannot be used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/utils.h"
#include "support/frozendirectory.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using Clock = std::chrono::steady_clock;
using KivoTest::TempHome;

const char kWaitNote[] = "Waiting for the license service to start (";

TEST(ServiceStartupTest, TerminalShowsTheWaitAndErasesIt) {
  TempHome home;
  KivoTest::registerSlowService(home, KIVOLICD_PATH, 4);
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

// A "--daemonversion" run held at its first try of the client lock until
// the test removes `gate`, which the run creates there.
KivoTest::ProcessResult callHeldAtTheLock(const std::string& gate) {
  KivoTest::ProcessOptions options;
  options.environment = {"LD_PRELOAD=" KIVOTEST_FLOCKGATE_PATH, "KIVOTEST_FLOCK_GATE=" + gate,
                         "ASAN_OPTIONS=verify_asan_link_order=0"};
  options.timeoutMs = 60000;
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
}

// A client that found no port file and gets the client lock only after
// another client has started the service and let the lock go: the port is
// there by then, and this client uses it.
TEST(ConcurrentStart, ClientWhoseLockComesLateUsesThePublishedPort) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=10"});
  const std::string gate = home.path() + "/flock-gate";
  auto late = std::async(std::launch::async, [&gate] { return callHeldAtTheLock(gate); });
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

// A client that waited for the lock and finds no port file once it has it
// (its holder started nothing, or the port file went meanwhile) starts the
// service itself instead of failing.
TEST(ConcurrentStart, ClientThatGetsTheLockWithoutAPortStartsTheService) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=10"});
  auto holder = std::make_unique<KivoTest::HeldFileLock>(home.licdDir() + "cip.lock");
  ASSERT_TRUE(holder->held());
  const std::string gate = home.path() + "/flock-gate";
  auto waiter = std::async(std::launch::async, [&gate] { return callHeldAtTheLock(gate); });
  // The waiter has found no port file and stands at the lock; let it find
  // the lock held, then let go without publishing a port.
  const bool reached = KivoTest::waitUntil([&gate] { return KivoTest::pathExists(gate); },
                                           std::chrono::milliseconds(20000));
  ::unlink(gate.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  holder.reset();
  const KivoTest::ProcessResult result = waiter.get();
  ASSERT_TRUE(reached) << result.out;
  EXPECT_EQ(result.out, "3.4.0\n");
  EXPECT_EQ(result.exitCode, 0);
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

// What makes every service call fail is a problem of the status too: the
// status runs the checks of the calls and reports their words.
TEST(UnusableFolder, StatusNamesWhatMakesEveryCallFail) {
  struct Case {
    const char* name;
    // Spoils the home; false when this machine cannot (the case is skipped).
    std::function<bool(TempHome&, KivoTest::FrozenDirectory&)> spoil;
    const char* problem;
  };
  const Case cases[] = {
      {"home writable by others",
       [](TempHome& home, KivoTest::FrozenDirectory&) {
         return ::chmod(home.path().c_str(), 0707) == 0;
       },
       "Not using the license service files: "},
      {"read-only service folder",
       [](TempHome&, KivoTest::FrozenDirectory& frozen) { return frozen.freeze(); },
       "Cannot open lock file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.registerService(KIVOLICD_PATH);
    KivoTest::FrozenDirectory frozen(home.licdDir());
    if (!c.spoil(home, frozen))
      GTEST_SKIP() << "cannot make a folder immutable here";
    const KivoTest::ProcessResult call =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
    const KivoTest::ProcessResult status = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--status"});
    const KivoTest::ProcessResult json =
        KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--status", "--json"});
    frozen.thaw();
    EXPECT_EQ(call.exitCode, 1);
    EXPECT_EQ(call.out.rfind(c.problem, 0), 0u) << call.out;
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_NE(status.out.find("\nProblem: " + std::string(c.problem)), std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("No problems found."), std::string::npos) << status.out;
    EXPECT_NE(json.out.find("\"ok\": false"), std::string::npos) << json.out;
    EXPECT_TRUE(KivoTest::noServiceTraces(home));
  }
}

// A FIFO in the place of a log the tool writes (the client log named in the
// environment, the service's start log) is refused at once instead of
// waiting for a reader, and the call goes on without that log.
TEST(ServiceStartupTest, FifoInPlaceOfALogIsRefusedAndTheCallGoesOn) {
  struct Case {
    const char* name;
    bool clientLog;
  };
  KivoTest::TempDir bin;
  const std::string tool = KivoTest::toolWithoutService(KIVOLICENSETOOL_PATH, bin.path());
  ASSERT_FALSE(tool.empty());
  for (const Case& c : {Case{"client log", true}, Case{"start log", false}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    KivoTest::ProcessOptions options;
    options.timeoutMs = 20000;
    std::string fifo = home.licdDir() + "kivolicd-start.log";
    std::vector<std::string> expected = {"3.4.0"};
    if (c.clientLog) {
      // Nothing is registered, so that the call logs its error.
      fifo = home.path() + "/client.log";
      options.environment = {"KIVOLICD_CLIENT_LOG_TO_FILE=" + fifo};
      expected = {"Refusing to write the log file '" + fifo + "': it is not a regular file",
                  KivoTest::noInstallationError(home), KivoTest::noInstallationHint()};
    } else {
      home.registerService(KIVOLICD_PATH);
      home.writeSettings({"on_demand_shutdown_timeout=5"});
    }
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const KivoTest::ProcessResult result = KivoTest::runProcess(tool, {"--daemonversion"}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(KivoTest::lines(result.out), expected);
    EXPECT_EQ(result.exitCode, c.clientLog ? 1 : 0);
    struct stat status {};
    EXPECT_TRUE(::stat(fifo.c_str(), &status) == 0 && S_ISFIFO(status.st_mode));
  }
}

// At a low limit of open files the call that fails names the limit, not
// only the registry it could not read.
TEST(ServiceStartupTest, TooManyOpenFilesIsNamed) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  // The standard streams and the client lock: nothing is left for the
  // registry. A descriptor the test inherited must not take the loader's.
  const KivoTest::ProcessResult result = KivoTest::runProcess(
      "/bin/sh",
      {"-c", "exec 3>&-; ulimit -n 4 && exec \"$0\" --daemonversion", KIVOLICENSETOOL_PATH});
  const std::vector<std::string> out = KivoTest::lines(result.out);
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_EQ(out.size(), 2u) << result.out;
  EXPECT_EQ(out[0], KivoTest::noInstallationError(home));
  EXPECT_EQ(out[1], "Cannot read \"" + home.licdDir() + "installations.ini\": Too many open files");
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

// A tool run under nohup or after trap '' TERM must still start a service
// that SIGTERM stops: the started program begins with no signal blocked and
// none ignored, whatever the tool inherited.
TEST(ServiceStartupTest, StartedServiceBeginsWithNoSignalBlockedOrIgnored) {
  TempHome home;
  const std::string script = home.path() + "/signals-kivolicd.sh";
  const std::string signals = home.path() + "/signals";
  // The shell reads its own status with builtins alone: a child such as
  // grep could read it while the shell still blocks every signal around
  // the child's start.
  ASSERT_TRUE(KivoTest::writeTextFile(
      script,
      "#!/bin/sh\nwhile IFS= read -r line; do case \"$line\" in Sig[BI][lg][kn]:*) "
      "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status > '" +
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
