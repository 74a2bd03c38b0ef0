/*
 * Checks which port files a client accepts, judged by owner and mode, and how clients start, share
 * and replace a service process. The first two tests call expectedServiceOwner and serviceFilePath
 * on temporary folders standing in for the system directory. Three later ones register a shell
 * script that appends one line to a record file and then becomes the real service, so the lines in
 * the record count the launches. The last one leaves a dead port behind in a folder that refuses
 * deletion and compares the whole error text.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kivolicenseclient/licenseclient_testfixture.h"
#include "kivolicensecore/lockfile.h"
#include "support/frozendirectory.h"
#include "support/logcapture.h"

// The client's behaviour where it rests on file modes and owners, a shell
// script as the registered program, fork and signals.
namespace KivoLicenseClient {
namespace {

using namespace KivoLicenseClient::clienttest;

// Registers a program that notes each start (its arguments and whether the
// client lock exists, with its content) in `record`, then runs the service.
void registerRecordingService(TempHome& home, const std::string& record) {
  ASSERT_TRUE(KivoLicenseCore::createDirectories(home.licdDir()));
  const std::string script = home.licdDir() + "recording-kivolicd.sh";
  const std::string cip = home.licdDir() + "cip.lock";
  // The exec matters: the service takes over the shell's process, so its pid is that of the child
  // the client started. Without it the service would be a grandchild, and the waitpid on the pid
  // from kivolicd.lock would fail. The lock is looked at before the exec, while the starting
  // client still waits for a port file.
  ASSERT_TRUE(writeTextFile(
      script, "#!/bin/sh\nif [ -e '" + cip + "' ]; then held=\"held by $(cat '" + cip +
                  "')\"; else held=missing; fi\necho \"start $* cip.lock $held\" >> '" + record +
                  "'\nexec '" KIVOLICD_PATH "' \"$@\"\n"));
  // The owner needs the execute bit to start the script, and the client refuses a program that
  // others may write.
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  home.registerService(script, "3.4.0");
}

// A service file of the system directory counts only when nobody but root
// can have put it there: the folder and the file are root's and neither
// group nor others may write them.
TEST(SystemServiceFileTest, CountsOnlyWhenOnlyRootCanHavePutItThere) {
  const uid_t me = ::geteuid();
  const bool root = me == 0;
  struct Case {
    const char* name;
    uid_t directoryOwner;
    mode_t directoryMode;
    uid_t fileOwner;
    mode_t fileMode;
    std::string reason;  // "" when the file counts
  };
  const std::string notRoot = "is owned by user 65534, not root";
  const std::string writable = "may be written by users other than root";
  // Each refused row departs from the first in one respect, so the expected reason can come from
  // that alone. The sticky bit in 01777 keeps users from removing each other's files but still
  // lets anyone create one, so that folder is refused too. The last row depends on who runs the
  // test: its reason is empty for root and names the uid otherwise.
  const Case cases[] = {
      {"root's, private", 0, 0755, 0, 0644, ""},
      {"root's, file private to root", 0, 0700, 0, 0600, ""},
      {"folder writable by all, sticky", 0, 01777, 0, 0644, writable},
      {"folder writable by all", 0, 0777, 0, 0644, writable},
      {"folder writable by group", 0, 0775, 0, 0644, writable},
      {"folder of another user", 65534, 0755, 0, 0644, notRoot},
      {"file of another user", 0, 0755, 65534, 0644, notRoot},
      {"file writable by group", 0, 0755, 0, 0664, writable},
      {"file writable by others", 0, 0755, 0, 0646, writable},
      {"this user's folder and file", me, 0755, me, 0644,
       root ? "" : "is owned by user " + std::to_string(me) + ", not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root only the last row gets past this, as both its owners are the current user.
    if (!root && (c.directoryOwner != me || c.fileOwner != me))
      continue;  // only root can give files away
    KivoTest::TempDir base;
    const std::string directory = base.file("system") + "/";
    const std::string portFile = directory + "kivolicd.port";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_TRUE(writeTextFile(portFile, "40123"));
    // The modes are set with chmod rather than at creation, where the umask would cut them: 0777
    // under umask 022 would end as 0755 and test nothing. A group of -1 leaves the group as it is.
    ASSERT_EQ(::chown(portFile.c_str(), c.fileOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(portFile.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(directory.c_str(), c.directoryOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(directory.c_str(), c.directoryMode), 0);
    // A value no row uses, so finding 0 below shows that the call filled it in.
    uid_t owner = 4242;
    std::string error;
    EXPECT_EQ(expectedServiceOwner(portFile, directory, owner, error), c.reason.empty()) << error;
    if (c.reason.empty()) {
      EXPECT_EQ(owner, 0u);
    } else {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // Without a per-user port file the system one is found, or ignored with
    // one warning however often it is looked up.
    TempHome home;
    KivoTest::LogCapture log(KivoLicenseCore::WARNING);
    for (int look = 0; look < 3; ++look) {
      EXPECT_EQ(serviceFilePath("kivolicd.port", directory), c.reason.empty() ? portFile : "");
    }
    EXPECT_EQ(log.count("[WARNING] [licenseclient_p]: Ignoring \"" + portFile + "\": "),
              c.reason.empty() ? 0 : 1)
        << log.text();
    // An accepted file must cause no such warning at all; a refused one must have its reason
    // logged once over the three looks.
    EXPECT_EQ(log.count(c.reason.empty() ? "Ignoring" : c.reason), c.reason.empty() ? 0 : 1)
        << log.text();
  }
}

TEST(SystemServiceFileTest, PortFileElsewhereOrGoneNamesThisUserOrNoOne) {
  KivoTest::TempDir system;
  const std::string directory = system.path() + "/";
  const std::string portFile = directory + "kivolicd.port";
  ASSERT_TRUE(writeTextFile(portFile, "40123"));
  // Mode 0666 would be refused inside the system directory, so success here shows that the mode is
  // not held against a file elsewhere.
  ASSERT_EQ(::chmod(portFile.c_str(), 0666), 0);
  // A port file elsewhere, even a writable one, names this user's service.
  uid_t owner = 4242;
  std::string error;
  EXPECT_TRUE(expectedServiceOwner(portFile, "/elsewhere/", owner, error));
  EXPECT_EQ(owner, ::geteuid());
  // No system directory at all: the caller knows the file is the user's own.
  owner = 4242;
  EXPECT_TRUE(expectedServiceOwner(portFile, "", owner, error)) << error;
  EXPECT_EQ(owner, ::geteuid());
  // One that vanished from the system directory names no one.
  ASSERT_EQ(::unlink(portFile.c_str()), 0);
  // Emptied so that text from the earlier calls cannot satisfy the searches below.
  error.clear();
  EXPECT_FALSE(expectedServiceOwner(portFile, directory, owner, error));
  // For root the folder passes the owner check, so the missing file is what gets reported.
  if (::geteuid() == 0) {
    EXPECT_NE(error.find("Cannot check \"" + portFile + "\""), std::string::npos) << error;
  } else {  // the folder, this user's, fails first
    EXPECT_NE(error.find("not root"), std::string::npos) << error;
  }
}

TEST_F(LicenseClientTest, RegisteredServiceIsStartedOnDemandUnderTheClientLock) {
  writeShortIdleSettings();
  const std::string record = logDir_.file("starts");
  registerRecordingService(home_, record);

  LicenseClient client;
  std::string error;
  ASSERT_TRUE(client.init(error, 0)) << error << log();
  EXPECT_FALSE(KivoTest::pathExists(licd("cip.lock")));
  // Comparing the whole record checks three things at once: the arguments startService passes,
  // that the lock held this process's pid when the program began, and that it began only once.
  EXPECT_EQ(readTextFile(record), "start --mode on-demand --nostdout cip.lock held by " +
                                      std::to_string(::getpid()) + "\n");
  std::string output;
  EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output));
  EXPECT_EQ(output, "3.4.0");
  EXPECT_NE(log().find("[INFO] [licenseclient_p]: License service not running, attempting startup"),
            std::string::npos);
}

TEST_F(LicenseClientTest, TwoClientsAtOnceStartOneService) {
  writeShortIdleSettings();
  const std::string record = logDir_.file("starts");
  registerRecordingService(home_, record);

  // Nothing is ever written to this pipe. A read returns 0 only when every copy of the write end
  // is closed, so each child closes its own and then blocks until the parent closes the last one.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      bool ok = false;
      std::string output;
      {
        // The inner scope destroys the client before _exit, which runs no destructors.
        LicenseClient client;
        std::string error;
        ok = client.init(error, 0) && client.query(ServiceQueryKind::ServiceVersion, output);
        if (!ok) {
          output += error;
        }
      }
      // A failed expectation in a child would not reach the parent's test result, so the reply
      // travels by file and success by exit code.
      writeTextFile(logDir_.file("reply" + std::to_string(i)), output);
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both start now
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
  }
  EXPECT_EQ(readTextFile(logDir_.file("reply0")), "3.4.0");
  EXPECT_EQ(readTextFile(logDir_.file("reply1")), "3.4.0");
  // The client that loses the race for the lock waits, then looks for the port again before
  // starting anything, and so finds the winner's service.
  EXPECT_EQ(countOf(readTextFile(record), "start "), 1u) << readTextFile(record);
  EXPECT_FALSE(KivoTest::pathExists(licd("cip.lock")));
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
  const pid_t killed = static_cast<pid_t>(std::atoi(readTextFile(licd("kivolicd.lock")).c_str()));
  // atoi yields 0 for text that is no number, and kill with 0 would signal this test's whole
  // process group.
  ASSERT_GT(killed, 1);
  std::string stalePort = readTextFile(licd("kivolicd.port"));
  // SIGKILL cannot be caught, so the service gets no chance to remove its port file.
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  // Reaping waits until the process has really ended; until then its pid would still exist as a
  // zombie.
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);  // started by this process
  ASSERT_EQ(readTextFile(licd("kivolicd.port")), stalePort);

  LicenseClient client;
  std::string error;
  ASSERT_TRUE(client.init(error, 0)) << error << log();
  std::string output;
  EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output));
  EXPECT_EQ(output, "3.4.0");
  // Trimmed only now, since the comparison above needs the raw file content while the log line
  // holds the bare number.
  KivoLicenseCore::trim(stalePort);
  EXPECT_NE(log().find("[WARNING] [licenseclient_p]: Service port " + stalePort +
                       " appears to be invalid, removing old information and trying again."),
            std::string::npos)
      << log();
  // One start for the first client and one for the second.
  EXPECT_EQ(countOf(readTextFile(record), "start "), 2u);
  const pid_t restarted =
      static_cast<pid_t>(std::atoi(readTextFile(licd("kivolicd.lock")).c_str()));
  EXPECT_NE(restarted, killed);
}

TEST_F(LicenseClientTest, StalePortFileThatCannotBeRemovedIsNamedInTheError) {
  const uint16_t port = closedPort();
  writePortFile(std::to_string(port));
  // Deleting a file is governed by the permissions of its folder, not its own, so the folder is
  // what gets frozen.
  KivoTest::FrozenDirectory frozen(home_.licdDir());
  if (!frozen.freeze()) {
    GTEST_SKIP() << KivoTest::kCannotFreezeReason;
  }
  std::string error;
  {
    LicenseClient client;
    EXPECT_FALSE(client.init(error, 0));
  }
  // Thawed only after the client is gone, so its whole attempt ran against the frozen folder.
  frozen.thaw();
  const std::string portFile = licd("kivolicd.port");
  EXPECT_EQ(error,
            "Could not initialize client socket: TCP: Error while connecting: Connection refused. "
            "Service port appears to be invalid, but removing the port file failed. Please remove "
            "the file \"" +
                portFile + "\" manually, and try again.");
  EXPECT_NE(log().find("[WARNING] [licenseclient_p]: Service port " + std::to_string(port) +
                       " appears to be invalid, removing old information and trying again."),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("[ERROR] [licenseclient_p]: Could not remove port file: " + portFile),
            std::string::npos)
      << log();
  // The old port is still there, so the failed attempt neither emptied nor replaced the file.
  EXPECT_EQ(readTextFile(portFile), std::to_string(port));
}

}  // namespace
}  // namespace KivoLicenseClient
