// Two local users on one machine: the service serves its own user only, the
// tool talks only to a service of its own user, and text from the other end
// reaches neither the terminal nor the log raw.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivolicensecore/lockfile.h"
#include "support/otheruser.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using Clock = std::chrono::steady_clock;
using KivoTest::OtherUserPeer;
using KivoTest::ProcessResult;
using KivoTest::requestLine;

constexpr char kForeignRefusal[] = "Closed a connection of user id 65534";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string portFile(const KivoTest::TempHome& home) {
  return home.licdDir() + "kivolicd.port";
}

// The built service in the foreground of a temporary home, logging to its
// standard output, which the tests read after stopping it.
class TwoUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVOTEST_SKIP_WITHOUT_OTHER_USER();
    home_.writeSettings({});
    run_ = std::async(std::launch::async, [] {
      KivoTest::ProcessOptions options;
      options.timeoutMs = 120000;
      return KivoTest::runProcess(KIVOLICD_PATH, {"--mode", "foreground"}, options);
    });
    ASSERT_TRUE(KivoTest::waitUntil([this] { return KivoTest::pathExists(portFile(home_)); },
                                    std::chrono::seconds(15)));
    port_ = std::to_string(std::atoi(KivoTest::readTextFile(portFile(home_)).c_str()));
    ASSERT_NE(port_, "0");
  }
  void TearDown() override { home_.stopServices(); }
  // Stops the service and returns everything it logged.
  std::string serviceLog() {
    home_.stopServices();
    return run_.valid() ? run_.get().out : std::string();
  }

  KivoTest::TempHome home_;
  std::future<ProcessResult> run_;
  std::string port_;
};

TEST_F(TwoUsers, ForeignRequestsGetNoReplyAndChangeNothing) {
  const std::string settings = KivoTest::settingsFile(home_);
  const std::string before = KivoTest::readTextFile(settings);
  ASSERT_FALSE(before.empty());
  const std::string requests[] = {
      requestLine("set_settings", " -key server_addr -value https://127.0.0.1:9/ -settings-type 1"),
      requestLine("set_settings", " -key ca_bundle_path -value /tmp/theirs.pem -settings-type 1"),
      requestLine("get_settings", " -key server_addr"),
      requestLine("get_settings", " -key hw_id"),
  };
  for (const std::string& request : requests) {
    for (const std::string& bytes : {KivoTest::headerBytes() + request, request}) {
      OtherUserPeer peer({"send", port_, hex(bytes), "3000"});
      std::string reply;
      ASSERT_TRUE(peer.next("reply", reply)) << peer.output();
      EXPECT_EQ(reply.substr(0, reply.find(' ')), "0") << request;
      // Closed at once rather than left to time out.
      EXPECT_TRUE(peer.next("closed", reply)) << peer.output();
    }
  }
  EXPECT_EQ(KivoTest::readTextFile(settings), before);

  // The same request of the owner is answered and saved: the refusals
  // above are the other user's, not a broken service.
  KivoTest::ServiceConnection own(static_cast<uint16_t>(std::stoi(port_)));
  ASSERT_TRUE(own.connected());
  const KivoTest::ReplyStatus status = own.ask(KivoTest::headerBytes() + requests[0]);
  EXPECT_TRUE(status.success) << status.message;
  std::string saved;
  EXPECT_TRUE(KivoTest::readIniValue(settings, "server_addr", saved));
  // Stored without the trailing "/", as a restart would read it.
  EXPECT_EQ(saved, "https://127.0.0.1:9");

  // Eight refusals of one user make one warning.
  EXPECT_EQ(KivoTest::countOf(serviceLog(), kForeignRefusal), 1u);
}

TEST_F(TwoUsers, HeldForeignConnectionsTakeNoSlot) {
  OtherUserPeer holder({"hold", port_, "40"});
  ASSERT_EQ(holder.nextNumber("holding"), 40) << holder.output();

  KivoTest::ProcessOptions options;
  options.timeoutMs = 30000;
  const auto start = Clock::now();
  const ProcessResult result =
      KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"}, options);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(KivoTest::lines(result.out), std::vector<std::string>{"3.4.0"}) << result.err;
  EXPECT_EQ(result.exitCode, 0);
  // The reply timeout is 120 s; a served request takes milliseconds.
  EXPECT_LT(elapsed, 5000);
  std::printf("--daemonversion with 40 foreign connections held: %lld ms\n",
              static_cast<long long>(elapsed));
  EXPECT_EQ(KivoTest::countOf(serviceLog(), kForeignRefusal), 1u);
}

// Port, settings and registry files hold one user's data.
TEST(PrivateFiles, CreatedOwnerOnlyWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  {
    KivoTest::TempHome home;
    const ProcessResult registered = KivoTest::runProcess(KIVOLICD_PATH, {"--register"});
    EXPECT_EQ(registered.exitCode, 0) << registered.err;
    const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    for (const char* name : {"kivolicd.port", "kivolicd.ini", "installations.ini"})
      EXPECT_EQ(KivoTest::fileMode(home.licdDir() + name), 0600) << name;
  }
  ::umask(saved);
}

// A port file left by a service that was killed names a port someone else
// may hold by now. With the service lock free the file is stale whoever
// listens: the tool starts the user's own service and sends the squatter
// nothing.
TEST(StalePort, SquatterAfterAKilledServiceIsBypassed) {
  KIVOTEST_SKIP_WITHOUT_OTHER_USER();
  KivoTest::TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=10"});
  const ProcessResult first = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  ASSERT_EQ(first.out, "3.4.0\n") << first.err;
  const std::string killedPort = KivoTest::readTextFile(portFile(home));
  const pid_t service = static_cast<pid_t>(std::atoi(KivoTest::servicePid(home).c_str()));
  ASSERT_GT(service, 1);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ::waitpid(service, nullptr, 0);
  ASSERT_TRUE(
      KivoTest::waitUntil([service] { return ::kill(service, 0) != 0; }, std::chrono::seconds(5)));

  OtherUserPeer squatter({"listen", killedPort});
  ASSERT_EQ(squatter.nextNumber("listening"), std::atoi(killedPort.c_str())) << squatter.output();
  for (int run = 0; run < 2; ++run) {
    const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
    EXPECT_EQ(KivoTest::lines(result.out), std::vector<std::string>{"3.4.0"}) << result.err;
    EXPECT_EQ(result.exitCode, 0);
  }
  EXPECT_NE(KivoTest::readTextFile(portFile(home)), killedPort);
  // At most the one connection that found out who listens, without a byte.
  std::string received;
  while (squatter.next("received", received, 500))
    EXPECT_EQ(received.substr(0, received.find(' ')), "0") << received;
}

// While the user's own service holds its lock, a foreign listener on the
// published port is refused, and the tool says what to do.
TEST(StalePort, ForeignListenerWhileTheOwnServiceLockIsHeldIsRefused) {
  KIVOTEST_SKIP_WITHOUT_OTHER_USER();
  KivoTest::TempHome home;
  home.writeSettings({});
  OtherUserPeer listener({"listen"});
  const int port = listener.nextNumber("listening");
  ASSERT_GT(port, 0) << listener.output();
  ASSERT_TRUE(KivoTest::writeTextFile(portFile(home), std::to_string(port)));
  KivoLicenseCore::LockFile serviceLock(home.licdDir() + "kivolicd.lock");
  ASSERT_TRUE(serviceLock.tryLock(""));

  const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  const std::vector<std::string> shown = KivoTest::lines(result.out);
  ASSERT_EQ(shown.size(), 2u) << result.out;
  EXPECT_EQ(shown[0], "The process listening on port " + std::to_string(port) +
                          " belongs to another user; not talking to it");
  EXPECT_NE(shown[1].find("process " + std::to_string(::getpid())), std::string::npos) << shown[1];
  EXPECT_NE(shown[1].find(home.licdDir() + "kivolicd.lock"), std::string::npos) << shown[1];
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(KivoTest::pathExists(portFile(home)));
  std::string received;
  ASSERT_TRUE(listener.next("received", received)) << listener.output();
  EXPECT_EQ(received.substr(0, received.find(' ')), "0") << received;
}

// Like ssh's StrictModes: the registry names a program to run, the settings
// steer the service and the port file names whom to talk to. Root uses them
// only when they and their folders can be changed by no one but root.
TEST(ForeignServiceFiles, RootStartsNothingFromFilesOthersControlAndTheirOwnerIsServed) {
  KIVOTEST_SKIP_WITHOUT_OTHER_USER();
  KivoTest::TempHome home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);  // the other user must reach it
  home.writeSettings({"on_demand_shutdown_timeout=5"});
  home.registerService(KIVOLICD_PATH);
  const std::string registry = home.licdDir() + "installations.ini";
  const std::string licdDir = home.licdDir().substr(0, home.licdDir().size() - 1);
  const std::string port = portFile(home);
  const std::string settings = KivoTest::settingsFile(home);
  auto chownAll = [&](const std::string& owner) {
    return ::system(("chown -R " + owner + " '" + home.path() + "'").c_str()) == 0;
  };
  struct Case {
    const char* name;
    std::function<bool()> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"home of another user", [&] { return chownAll("65534:65534"); },
       "\"" + home.path() + "\" is owned by user 65534"},
      {"service folder writable by all",
       [&] { return chownAll("0:0") && ::chmod(licdDir.c_str(), 0777) == 0; },
       "\"" + licdDir + "\" may be written by other users"},
      {"registry of another user",
       [&] {
         return ::chmod(licdDir.c_str(), 0700) == 0 && ::chown(registry.c_str(), 65534, 65534) == 0;
       },
       "\"" + registry + "\" is owned by user 65534"},
      {"registry writable by all",
       [&] { return chownAll("0:0") && ::chmod(registry.c_str(), 0666) == 0; },
       "\"" + registry + "\" may be written by other users"},
      {"port file of another user",
       [&] {
         return ::chmod(registry.c_str(), 0644) == 0 && KivoTest::writeTextFile(port, "1\n") &&
                ::chown(port.c_str(), 65534, 65534) == 0;
       },
       "\"" + port + "\" is owned by user 65534"},
      {"settings file writable by all", [&] { return ::chmod(settings.c_str(), 0666) == 0; },
       "\"" + settings + "\" may be written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.arrange());
    const std::string portBefore = KivoTest::readTextFile(port);
    const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_NE(result.out.find("Not using the license service files: " + c.reason),
              std::string::npos)
        << result.out;
    // Only the case's own port file, unchanged.
    EXPECT_EQ(KivoTest::readTextFile(port), portBefore) << "a service was started";
    ::unlink(port.c_str());
    EXPECT_TRUE(KivoTest::noServiceTraces(home)) << "a service was started";
    home.stopServices();
  }
  // The same files serve their owner.
  ASSERT_TRUE(chownAll("65534:65534"));
  ASSERT_EQ(::chmod(registry.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(settings.c_str(), 0644), 0);
  const ProcessResult result = KivoTest::runAsOtherUser(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(KivoTest::lines(result.out), std::vector<std::string>{"3.4.0"});
  home.stopServices();
}

// Root's own registry, private to root, naming a program that another user
// can replace: the program or a folder above it is theirs, or theirs to
// write. Nothing is started; the call and the status name the path.
TEST(ForeignServiceFiles, RootStartsNoProgramOthersCanReplace) {
  KIVOTEST_SKIP_WITHOUT_OTHER_USER();
  struct Case {
    const char* name;
    // Makes the folder `folder` with the program `program` in it unsafe and
    // names the path the refusal must name.
    std::function<bool(const std::string& folder, const std::string& program, std::string& named)>
        spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"program of another user",
       [](const std::string&, const std::string& program, std::string& named) {
         named = program;
         return ::chown(program.c_str(), KivoTest::kOtherUid, KivoTest::kOtherGid) == 0;
       },
       "is owned by user 65534"},
      {"folder of another user",
       [](const std::string& folder, const std::string&, std::string& named) {
         named = folder;
         return ::chown(folder.c_str(), KivoTest::kOtherUid, KivoTest::kOtherGid) == 0;
       },
       "is owned by user 65534"},
      {"folder writable by all",
       [](const std::string& folder, const std::string&, std::string& named) {
         named = folder;
         return ::chmod(folder.c_str(), 0777) == 0;
       },
       "may be written by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoTest::TempHome home;
    home.writeSettings({"on_demand_shutdown_timeout=5"});
    // A build folder: the program notes in `ran` that it was started.
    const std::string folder = home.path() + "/build";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string ran = home.path() + "/ran";
    const std::string program =
        KivoTest::writeDelayedStarter(folder + "/kivolicd", ran, 0, KIVOLICD_PATH);
    ASSERT_FALSE(program.empty());
    home.registerService(program);
    std::string named;
    ASSERT_TRUE(c.spoil(folder, program, named));
    const std::string refusal =
        "Not starting the license service \"" + program + "\": \"" + named + "\" " + c.reason;
    const ProcessResult call = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
    EXPECT_EQ(call.exitCode, 1);
    EXPECT_EQ(call.out.rfind(refusal, 0), 0u) << call.out;
    EXPECT_FALSE(KivoTest::pathExists(ran)) << "the program was started";
    EXPECT_TRUE(KivoTest::noServiceTraces(home));
    const ProcessResult status = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--status"});
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_NE(status.out.find("\nProblem: " + refusal), std::string::npos) << status.out;
  }
}

// Text of a same-user stand-in service: printed and logged with its
// controls shown as escapes, in a pipe.
TEST(OutsideText, ReachesTheOutputWithoutRawControls) {
  const std::string hostile = "3.4.0\\u001b[2J\\u001b]0;title\\u0007\\rX\\u009b1m";
  struct Case {
    const char* option;
    bool success;
  };
  for (const Case& c : {Case{"--daemonversion", true}, Case{"--serverversion", true},
                        Case{"--daemonversion", false}}) {
    KivoTest::TempHome home;
    home.writeSettings({});
    KivoTest::ScriptedService service(
        {KivoTest::frame(KivoTest::statusJson(c.success, c.success ? 0 : 1, hostile))});
    ASSERT_TRUE(KivoTest::writeTextFile(portFile(home), std::to_string(service.port())));
    const ProcessResult result = KivoTest::runProcess(
        KIVOLICENSETOOL_PATH, {c.option}, {{"KIVOLICD_CLIENT_LOG_TO_STDOUT=1"}, "", 30000, {}});
    ASSERT_EQ(service.requests().size(), 1u) << c.option;
    const std::string shown = result.out + result.err;
    for (const std::string raw : {"\x1b", "\x07", "\r", "\xc2\x9b"})
      EXPECT_EQ(shown.find(raw), std::string::npos) << c.option << ": " << shown;
    EXPECT_NE(result.out.find("3.4.0\\x1b[2J\\x1b]0;title\\x07\\x0dX\\xc2\\x9b1m"),
              std::string::npos)
        << c.option << ": " << result.out;
    EXPECT_EQ(result.exitCode, c.success ? 0 : 1) << c.option;
  }
}

}  // namespace
