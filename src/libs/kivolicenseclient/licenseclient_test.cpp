/*
 * Checks the license client in widening circles: the request line as text, the service's port and
 * lock files, then whole connections. The connections run against the bundled service or against a
 * scripted peer that plays back given replies and records what it received. Client and peer meet
 * through the port file in a temporary home, so a test first starts the peer, then writes its port
 * there, and only then lets the client connect. Environment variables, the home and a growing log
 * are shared by the steps of a test. Table tests therefore note the log size before each case and
 * search only from there.
 */
#include "kivolicenseclient/licenseclient.h"
#include "kivolicenseclient/licenseclient_p.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivolicenseclient/licenseclient_testfixture.h"
#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace KivoLicenseClient {
namespace {

using namespace KivoLicenseClient::clienttest;
using KivoLicenseCore::Logger;
using KivoTest::closedPort;
using KivoTest::countOf;
using KivoTest::readTextFile;
using KivoTest::TempHome;
using KivoTest::writeTextFile;

// ---- Request line and status codes.

TEST(RequestLineTest, IsBuiltExactly) {
  // The table fixes which parts are optional. An empty key or value drops its flag, an empty
  // operation still leaves its two blanks, and the settings type goes out with set_settings even
  // without a value. The type 5 given to get_settings leaves no trace.
  struct Case {
    const char* operation;
    const char* key;
    const char* value;
    int32_t settingsType;
    std::string expected;
  };
  const Case cases[] = {
      {"daemon_version", "", "", 0,
       " -pv 1.0.0 -o daemon_version -a kivolicensetool -v 3.4.0 -u alice -c 3.4.0"},
      {"set_settings", "server_addr", "https://licensing.kivo.example", 1,
       line("set_settings",
            " -key server_addr -value https://licensing.kivo.example -settings-type 1")},
      {"set_settings", "server_addr", "", -2,
       line("set_settings", " -key server_addr -settings-type -2")},
      {"get_settings", "", "", 5, line("get_settings")},
      {"get_settings", "proxy", "", 5, line("get_settings", " -key proxy")},
      {"", "", "", 0, " -pv 1.0.0 -o  -a kivolicensetool -v 3.4.0 -u alice -c 3.4.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildRequestLine(c.operation, "alice", c.key, c.value, c.settingsType), c.expected)
        << c.operation << " " << c.key;
  }
}

// An empty reason means the text can be sent. Flags in the line are not quoted, so what counts is
// the flag that comes next: a user name may not contain ' -c ', a key not ' -value ', a value not
// ' -settings-type '. An earlier flag does no harm there, which is why ' -o ' inside a value
// passes.
TEST(RequestLineTest, UnsendableReasons) {
  struct Case {
    const char* flag;
    std::string text;
    std::string reason;
  };
  const std::string control = "control characters are not allowed";
  // The text with the zero byte is built with an explicit length of 3. From the plain literal,
  // std::string would stop at the zero and hold just "a", which is sendable.
  const Case cases[] = {
      {"-u", "J\xC3\xBCrgen M\xC3\xBCller \xE7\x94\xB0\xE4\xB8\xAD", ""},
      {"-value", "C:\\Program Files\\My Certs\\ca.pem", ""},
      {"-value", "https://a.example:8443/x?y=1&z=2 -o clear_cache", ""},
      {"-key", "~!@#$%^&*()", ""},
      {"-key", "", ""},
      {"-value", "a\tb", control},
      {"-value", "a\x7f", control},
      {"-u", std::string("a\0b", 3), control},
      {"-key", "k\n", control},
      {"-u", "bob -c 9", "the text ' -c ' is not allowed"},
      {"-key", "a -value", "the text ' -value ' is not allowed"},
      {"-value", "v -settings-type 0", "the text ' -settings-type ' is not allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unsendableReason(c.flag, c.text), c.reason) << c.flag << " " << c.text;
  }
}

// ---- Service files.

TEST_F(LicenseClientTest, PortFileContents) {
  // The result and the port answer different questions. True means that the file was found and had
  // content, and a port of 0 then means that this content names no usable port. False is kept for
  // a missing or empty file.
  struct Case {
    const char* name;
    bool present;
    std::string content;
    bool result;
    uint16_t port;
    std::string logged;
  };
  const std::string portFile = licd("kivolicd.port");
  // Several contents would come out as 8080 under a looser conversion: 0x1f90 is 8080 in
  // hexadecimal, and 4294975376 is 2^32 + 8080, so cutting it to 32 bits would leave 8080. All of
  // these must give 0, because otherwise the client would connect to a port nobody wrote.
  const Case cases[] = {
      {"missing", false, "", false, 0, "Could not find service port file \"\""},
      {"blank digits line end", true, " 50123\n", true, 50123, ""},
      {"highest", true, "65535", true, 65535, ""},
      {"lowest", true, "1", true, 1, ""},
      {"above 65535", true, "70000", true, 0, ""},
      {"negative", true, "-1", true, 0, ""},
      {"text", true, "abc", true, 0, "Unable to convert 'abc' to an int"},
      {"blanks only", true, "  \n", true, 0, ""},
      {"zero", true, "0", true, 0, ""},
      // Only digits, with white space around them, make a port.
      {"blanks around digits", true, "\t 8080 \r\n", true, 8080, ""},
      {"leading zeros", true, "08080", true, 8080, ""},
      {"text after digits", true, "8080junk", true, 0, "Unable to convert '8080junk' to an int"},
      {"control byte after digit", true, "\x33\x14\x29\x29", true, 0, "Unable to convert '3"},
      {"blank between digits", true, "80 80", true, 0, "Unable to convert '80 80' to an int"},
      {"sign", true, "+8080", true, 0, "Unable to convert '+8080' to an int"},
      {"hexadecimal", true, "0x1f90", true, 0, "Unable to convert '0x1f90' to an int"},
      {"beyond 32 bits", true, "4294975376", true, 0, "Unable to convert '4294975376' to an int"},
      {"empty", true, "", false, 0, "Could not read service port file \"" + portFile + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the case before has to go first, or a case with no file of its own would read
    // the old one.
    KivoLicenseCore::removeFile(portFile);
    if (c.present) {
      writePortFile(c.content);
    }
    const size_t logBefore = log().size();
    LicenseClientPrivate client;
    // No case expects 4242, so a call that returns true without setting the port is noticed.
    uint16_t port = 4242;
    EXPECT_EQ(client.getDaemonPort(port), c.result);
    // On false the port is not compared; callers get no promise about it.
    if (c.result) {
      EXPECT_EQ(port, c.port);
    }
    // A case with no expected text passes here whatever was logged, since an empty string is found
    // at any position.
    EXPECT_NE(log().find(c.logged, logBefore), std::string::npos) << log();
  }
}

TEST_F(LicenseClientTest, ServiceFilePathsAndRemoval) {
  LicenseClientPrivate client;
  // The port file and service lock paths are empty as long as the files do not exist, while the
  // client lock path is given regardless, because the client creates that file itself.
  EXPECT_EQ(portFilePath(), "");
  EXPECT_EQ(serviceLockFilePath(), "");
  EXPECT_EQ(clientLockFilePath(), licd("cip.lock"));
  // Removing a port file that is not there counts as success, so a caller can clean up without
  // looking first.
  EXPECT_TRUE(client.removePortFile());
  EXPECT_NE(log().find("Skipping removal of port file with empty path"), std::string::npos);

  writePortFile("50123");
  ASSERT_TRUE(writeTextFile(licd("kivolicd.lock"), "1"));
  EXPECT_EQ(portFilePath(), licd("kivolicd.port"));
  EXPECT_EQ(serviceLockFilePath(), licd("kivolicd.lock"));
  EXPECT_TRUE(client.removePortFile());
  EXPECT_FALSE(KivoTest::pathExists(licd("kivolicd.port")));
  // The path is worked out from the disk on each call: the same function gave the full path before
  // the removal.
  EXPECT_EQ(portFilePath(), "");
}

// ---- Facade construction.

TEST_F(LicenseClientTest, ConstructionWithoutInitTouchesNoFile) {
  namespace fs = std::filesystem;
  // Without this variable no log file is asked for, so a new entry in the listing would come from
  // the constructors or destructors themselves.
  KivoTest::unsetEnvironment("KIVOLICD_CLIENT_LOG_TO_FILE");
  // Collects paths at every depth, so a file created inside an existing folder shows up too.
  // Contents are not compared.
  const auto listing = [this]() {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      entries.push_back(entry.path().string());
    }
    return entries;
  };
  // What the home holds of its own: nothing here, the data folders on Windows.
  const std::vector<std::string> before = listing();
  { LicenseClient client; }
  { LicenseClientPrivate client; }
  // Both clients are already destroyed at this point, so anything a destructor left behind would
  // count as well.
  EXPECT_EQ(listing(), before);
}

TEST_F(LicenseClientTest, ConstructionAppliesTheLoggingEnvironment) {
  KivoTest::unsetEnvironment("KIVOLICD_CLIENT_LOG_TO_FILE");
  ASSERT_TRUE(KivoLicenseCore::createDirectories(home_.licdDir()));
  // Both settings run the same failing init, and its startup message serves as the probe: it must
  // be missing from standard output in the first round and present in the second.
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo);
    if (echo) {
      KivoTest::setEnvironment("KIVOLICD_CLIENT_LOG_TO_STDOUT", "1");
    } else {
      KivoTest::unsetEnvironment("KIVOLICD_CLIENT_LOG_TO_STDOUT");
    }
    // Echo on, as the tool's entry point leaves it.
    KivoTest::LogCapture log(KivoLicenseCore::DEBUG);
    {
      // Created only after the variable is set and the capture has begun, because construction is
      // the step that takes over the logging environment.
      LicenseClient client;
      std::string error;
      EXPECT_FALSE(client.init(error, 0));  // no service registered
    }
    const std::string out = log.text();
    // Comparing "was found" with echo covers both rounds in one check, including the one where the
    // message must not appear.
    EXPECT_EQ(out.find("[licenseclient_p]: License service not running, attempting startup") !=
                  std::string::npos,
              echo)
        << out;
  }
}

// ---- Connection with the bundled service.

TEST_F(LicenseClientTest, RunningServiceIsUsedWithoutTouchingALock) {
  writeShortIdleSettings();
  startServiceByHand();
  // The client lock gets a content that no client would write, so that it can be recognised
  // afterwards.
  ASSERT_TRUE(writeTextFile(licd("cip.lock"), "sentinel"));
  // The service's own lock is remembered to show later that the client left it alone. It must not
  // be empty, since two failed reads would also compare equal.
  const std::string serviceLock = readTextFile(licd("kivolicd.lock"));
  ASSERT_FALSE(serviceLock.empty());

  std::string error;
  std::string output;
  {
    LicenseClient client;
    ASSERT_TRUE(client.init(error, 0)) << error;
    EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output));
  }
  EXPECT_EQ(output, "3.4.0");
  // A lock taken by this client would have been overwritten and removed.
  EXPECT_EQ(readTextFile(licd("cip.lock")), "sentinel");
  EXPECT_EQ(readTextFile(licd("kivolicd.lock")), serviceLock);
  EXPECT_EQ(log().find("attempting startup"), std::string::npos);
}

TEST_F(LicenseClientTest, RegisteredOlderServiceGetsTheOlderFormFromTheFirstRequest) {
  writeShortIdleSettings();
  // The version stands in the registration as well as in the arguments of the program. The
  // registered one is what the client can know before any reply has arrived; the argument makes
  // the service really answer as 3.3.0.
  home_.registerService(KIVOLICD_PATH, "3.3.0", {"--emulate-version", "3.3.0"});
  const std::string enabling =
      "Enabling compatibility features: Service version is in compatibility enablement range.";
  LicenseClient client;
  std::string error;
  ASSERT_TRUE(client.init(error, 0)) << error;
  // Switched before the first request: one with the header word would fail
  // and, with the switch already made, not be repeated.
  EXPECT_EQ(countOf(log(), enabling), 1u);
  std::string output;
  EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output)) << output << log();
  EXPECT_EQ(output, "3.3.0");
  // Still one: the reply, which also reports 3.3.0, must not make the switch a second time.
  EXPECT_EQ(countOf(log(), enabling), 1u);
}

TEST_F(LicenseClientTest, OlderServiceStartedByHandIsAskedAgainWithoutTheHeader) {
  writeShortIdleSettings();
  // Nothing is registered here, so the client finds the service through its port file and has no
  // version to go by until the first reply.
  startServiceByHand({"--emulate-version", "3.3.0"});
  LicenseClient client;
  std::string error;
  ASSERT_TRUE(client.init(error, 0)) << error;
  // Connecting alone does not reveal the version, so the switch cannot have happened yet.
  EXPECT_EQ(countOf(log(), "Enabling compatibility features"), 0u);
  std::string output;
  // The first attempt fails inside this call, and the repetition answers it. The caller sees one
  // successful query and no sign of the retry.
  EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output)) << output << log();
  EXPECT_EQ(output, "3.3.0");
  EXPECT_EQ(countOf(log(), "Enabling compatibility features"), 1u);
}

TEST_F(LicenseClientTest, CurrentServiceFailingARequestIsNotAskedAgain) {
  writeShortIdleSettings();
  startServiceByHand();
  LicenseClient client;
  std::string output;
  // An unknown key makes the service itself report a failure. Since it is of the current version,
  // the failure is passed on as it is and the older form is not tried.
  EXPECT_FALSE(client.getSetting("no_such_key", output));
  EXPECT_FALSE(output.empty());
  // The text handed to the caller and the text in the log must be the same.
  EXPECT_NE(log().find("[ERROR] [licenseclient_p]: " + output), std::string::npos);
  EXPECT_EQ(countOf(log(), "Enabling compatibility features"), 0u);
}

// ---- Requests against a scripted peer.

TEST_F(LicenseClientTest, RequestsArriveByteForByte) {
  // One reply for each of the six requests below; a missing one would end in a send failure
  // instead of an answer.
  std::vector<std::string> replies(6, framed(statusJson(true, 0, "fine")));
  ScriptedPeer peer(replies);
  writePortFile(std::to_string(peer.port()));
  {
    // There is no call to init: the first request makes the connection on its own, and the later
    // ones use it.
    LicenseClient client;
    std::string output;
    EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output));
    EXPECT_EQ(output, "fine");
    EXPECT_TRUE(client.query(ServiceQueryKind::ServerVersion, output));
    EXPECT_TRUE(client.query(ServiceQueryKind::Reservations, output));
    EXPECT_TRUE(client.clearReservations(output));
    EXPECT_TRUE(client.getSetting("server_addr", output));
    EXPECT_TRUE(client.setSetting("server_addr", "https://licensing.kivo.example:8443/a?b=1&c=2",
                                  SettingPersistence::Persistent, output));
  }
  // The first line is written out in full, so a mistake in the helper that builds the others
  // cannot hide. Persistent storage becomes settings type 1, and the characters of the address are
  // sent without any escaping.
  const std::vector<std::string> expected = {
      kHeader + " -pv 1.0.0 -o daemon_version -a kivolicensetool -v 3.4.0 -u alice -c 3.4.0",
      kHeader + line("serverversion"),
      kHeader + line("reservation_query"),
      kHeader + line("clear_cache"),
      kHeader + line("get_settings", " -key server_addr"),
      kHeader + line("set_settings",
                     " -key server_addr -value https://licensing.kivo.example:8443/a?b=1&c=2"
                     " -settings-type 1"),
  };
  EXPECT_EQ(peer.requests(), expected);
  // Six requests over one connection show that it is kept open between them.
  EXPECT_EQ(peer.connections(), 1);
}

// Covers how a reply turns into the result, the text for the caller and the status record. Replies
// are accepted with or without the frame.
TEST_F(LicenseClientTest, ReplyStatusTable) {
  const std::string kUnexpectedReply = "Unexpected reply from the license service";
  struct Case {
    const char* name;
    std::string reply;
    bool result;
    std::string output;
    int32_t code;
    std::string warning;
    // The record keeps what the service said; null: the output.
    const char* stored = nullptr;
  };
  // A code the client does not know overrides the success flag: success with 150 becomes false
  // with code -1 and a warning, while success with 7 stays true and is recorded as 0. With the
  // flag false the result is false even for code 0. A reply lacking the flag gives the caller a
  // fixed text, but the record keeps the service's "ok".
  const Case cases[] = {
      {"success 0", framed(statusJson(true, 0, "3.4.0")), true, "3.4.0", 0, ""},
      {"success 7", framed(statusJson(true, 7, "seven")), true, "seven", 0, ""},
      {"success 150", framed(statusJson(true, 150, "odd")), false, "odd", -1,
       "Received unknown error code: 150"},
      {"success -5", framed(statusJson(true, -5, "neg")), false, "neg", -1,
       "Received unknown error code: -5"},
      {"failure 0", framed(statusJson(false, 0, "refused")), false, "refused", 0, ""},
      {"failure 201", framed(statusJson(false, 201, "unreachable")), false, "unreachable", 201, ""},
      {"no status", framed(R"({"service_response":{"service_version":"3.4.0"}})"), false,
       kUnexpectedReply, -1, "", ""},
      {"not JSON", framed("hello"), false, kUnexpectedReply, -1, "", ""},
      // A missing message is empty text; only the success flag is required.
      {"success without message",
       framed(R"({"service_response":{"status":{"success":true,"code":0}}})"), true, "", 0, ""},
      {"no success flag", framed(R"({"service_response":{"status":{"code":0,"message":"ok"}}})"),
       false, kUnexpectedReply, 0, "", "ok"},
      {"failure without message", framed(statusJson(false, 201, "")), false,
       "The license service reported a failure (code 201) without a message", 201, "", ""},
      {"unframed", statusJson(true, 0, "plain"), true, "plain", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.reply});
    writePortFile(std::to_string(peer.port()));
    const size_t logBefore = log().size();
    {
      // The inner class is used directly because the status record is checked along with the
      // output.
      LicenseClientPrivate client;
      // A starting text that no reply contains shows that the output is replaced even when the
      // message is empty.
      std::string output = "untouched";
      EXPECT_EQ(client.sendRequest("daemon_version", output, "", "", 0), c.result);
      EXPECT_EQ(output, c.output);
      EXPECT_EQ(client.statusRecord->statusMessage, c.stored ? c.stored : c.output);
      EXPECT_EQ(client.statusRecord->statusCode, c.code);
    }
    const std::string lines = log().substr(logBefore);
    // With no warning expected, the search is for the fixed part of the message, so that any code
    // number would be caught.
    if (c.warning.empty()) {
      EXPECT_EQ(lines.find("Received unknown error code"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find("[WARNING] [licenseclient_p]: " + c.warning), std::string::npos)
          << lines;
    }
    if (!c.result) {
      // The line end belongs to the searched text, so nothing may follow the message on its line.
      EXPECT_NE(
          lines.find(KivoTest::nativeLineEnds("[ERROR] [licenseclient_p]: " + c.output + "\n")),
          std::string::npos)
          << lines;
    }
    // Failed replies are not asked again here either; a repetition needs a reply that names an
    // older version.
    EXPECT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.connections(), 1);
  }
}

// A repetition takes both a failure and an older version in the reply. A failure with 3.4.0 stands
// after one request, and so does a success with 3.3.0. When the repetition fails too, the caller
// gets its text, "again", and not the first one, "old".
TEST_F(LicenseClientTest, FailedRequestOfAnOlderServiceIsRepeatedOnceWithoutHeader) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::vector<std::string> requests;
    bool result;
    std::string output;
  };
  const std::string request = line("daemon_version");
  const Case cases[] = {
      {"older fails then answers",
       {statusJson(false, 101, "old", "3.3.0"), statusJson(true, 0, "3.3.0", "3.3.0")},
       {kHeader + request, request},
       true,
       "3.3.0"},
      {"older fails twice",
       {statusJson(false, 101, "old", "3.3.0"), statusJson(false, 101, "again", "3.3.0")},
       {kHeader + request, request},
       false,
       "again"},
      {"current fails",
       {framed(statusJson(false, 102, "no", "3.4.0"))},
       {kHeader + request},
       false,
       "no"},
      {"older succeeds",
       {statusJson(true, 0, "3.3.0", "3.3.0")},
       {kHeader + request},
       true,
       "3.3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.replies);
    writePortFile(std::to_string(peer.port()));
    {
      LicenseClient client;
      std::string output;
      EXPECT_EQ(client.query(ServiceQueryKind::ServiceVersion, output), c.result);
      EXPECT_EQ(output, c.output);
    }
    EXPECT_EQ(peer.requests(), c.requests);
    // The repetition goes over the connection that is already open.
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST_F(LicenseClientTest, ServiceClosingWithoutReplyIsASendFailure) {
  // With no replies to play back, the peer closes the connection instead of answering.
  ScriptedPeer peer({});
  writePortFile(std::to_string(peer.port()));
  LicenseClientPrivate client;
  std::string output;
  EXPECT_FALSE(client.sendRequest("daemon_version", output, "", "", 0));
  EXPECT_EQ(output, "Failed to send data: TCP: Remote side disconnected socket");
  // No status arrived, so the code is -1, the same as for a reply that cannot be read.
  EXPECT_EQ(client.statusRecord->statusCode, -1);
  // The connection is spent; the next request fails in the transport.
  EXPECT_FALSE(client.sendRequest("daemon_version", output, "", "", 0));
  // Searching backwards from position 0 is a test for a prefix. The rest of the message is left
  // out of the comparison.
  EXPECT_EQ(output.rfind("Failed to send data: TCP: Error while sending data: ", 0), 0u) << output;
}

// Blanks and non-ASCII letters go out as typed; what the service would read
// differently is refused before anything is sent, with a line saying why.
TEST_F(LicenseClientTest, ArgumentsGoOutWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string user;
    std::string output;  // "" when the request goes out
  };
  const std::string control = ": control characters are not allowed";
  // The path literal is split after \xA7 because a hexadecimal escape takes in all hex digits that
  // follow it, and would swallow the "a" of "a.pem".
  const Case cases[] = {
      {"user and value with blanks", "ca_bundle_path",
       "/home/jane doe/\xC3\xA7"
       "a.pem",
       "J\xC3\xBCrgen M\xC3\xBCller \xE7\x94\xB0\xE4\xB8\xAD", ""},
      {"value with flag words", "hw_id", "x -o clear_cache -u eve", "alice", ""},
      {"value with a tab", "server_addr", "a\tb", "alice",
       "Invalid value for setting 'server_addr'" + control},
      {"value with DEL", "server_addr", "a\x7f", "alice",
       "Invalid value for setting 'server_addr'" + control},
      {"value with the settings type", "hw_id", "x -settings-type 0", "alice",
       "Invalid value for setting 'hw_id': the text ' -settings-type ' is not allowed"},
      {"key with a line end", "k\n", "v", "alice", "Invalid settings key" + control},
      {"key with the value flag", "k -value", "v", "alice",
       "Invalid settings key: the text ' -value ' is not allowed"},
      {"user with the client version flag", "server_addr", "v", "bob -c 9",
       "Invalid user name: the text ' -c ' is not allowed"},
      {"user with a control character", "server_addr", "v", "bob\x01",
       "Invalid user name: white space and control characters are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user name reaches the client through the environment, so it has to be set before the
    // client of this case exists.
    KivoTest::setEnvironment("KIVOLICD_CLIENT_USERNAME", c.user);
    ScriptedPeer peer({framed(statusJson(true, 0, "fine"))});
    writePortFile(std::to_string(peer.port()));
    const size_t logBefore = log().size();
    {
      LicenseClient client;
      std::string output;
      // An empty expected output stands for a request that goes out, so the one column decides
      // both the result and the text.
      EXPECT_EQ(client.setSetting(c.key, c.value, SettingPersistence::Persistent, output),
                c.output.empty());
      EXPECT_EQ(output, c.output.empty() ? "fine" : c.output);
    }
    if (c.output.empty()) {
      EXPECT_EQ(peer.requests(),
                std::vector<std::string>{KivoTest::headerBytes() +
                                         KivoTest::requestLine("set_settings",
                                                               " -key " + c.key + " -value " +
                                                                   c.value + " -settings-type 1",
                                                               c.user)});
    } else {
      // The refusal has to come before sending: an error reported after the line had left would be
      // too late, as the service might already have acted on it.
      EXPECT_TRUE(peer.requests().empty());
      EXPECT_NE(log().find("[ERROR] [licenseclient_p]: " + c.output, logBefore), std::string::npos);
    }
  }
}

// ---- Connection failures.

TEST_F(LicenseClientTest, SecondInitFailsAndKeepsTheConnection) {
  ScriptedPeer peer({framed(statusJson(true, 0, "fine"))});
  writePortFile(std::to_string(peer.port()));
  LicenseClient client;
  std::string error;
  ASSERT_TRUE(client.init(error, 0)) << error;
  EXPECT_FALSE(client.init(error, 0));
  EXPECT_EQ(error, "Client already initialized");
  std::string output;
  // The refused second init must leave the first connection usable, and the single connection
  // counted below shows that it was not replaced.
  EXPECT_TRUE(client.query(ServiceQueryKind::ServiceVersion, output));
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(LicenseClientTest, ConnectionFailureTable) {
  struct Case {
    const char* name;
    std::function<void(TempHome&)> prepare;
    bool notFound;      // the error is the registry text, else `error`
    std::string error;  // a prefix of the expected text
    std::string logged;
    bool portFileLeft;
  };
  // No case has a service lock held, so the client is free to discard the port file and try to
  // start the service. What differs is where that path ends: no installation, a program that is
  // missing, or one that does not run.
  const Case cases[] = {
      // A port outside 1..65535 counts as none: the file goes, the start path runs.
      {"port above 65535, nothing registered",
       [](TempHome& home) { writeTextFile(home.licdDir() + "kivolicd.port", "70000"); }, true, "",
       "", false},
      {"registered program cannot be started",
       [](TempHome& home) {
         writeTextFile(home.licdDir() + "not-a-program", "no execute bit\n");
         home.registerService(home.licdDir() + "not-a-program", "3.4.0");
       },
       false, "Could not start service process.", "Failed to create process", false},
      // A registration whose program is gone is passed over with a warning.
      {"registered program missing",
       [](TempHome& home) { home.registerService("/nonexistent/kivolicd", "3.4.0"); }, true, "",
       "its program /nonexistent/kivolicd does not exist", false},
      {"stale port file, no service lock",
       [](TempHome& home) {
         writeTextFile(home.licdDir() + "kivolicd.port", std::to_string(closedPort()));
       },
       true, "", "appears to be invalid, removing old information and trying again.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;  // a fresh one per case; it clears the client variables
    // Creating the home cleared the variables, so they are set again. The log path stays that of
    // the fixture, because log() reads from there.
    KivoTest::setEnvironment("KIVOLICD_CLIENT_USERNAME", "alice");
    KivoTest::setEnvironment("KIVOLICD_CLIENT_LOG_TO_FILE", logPath());
    ASSERT_TRUE(KivoLicenseCore::createDirectories(home.licdDir()));
    c.prepare(home);
    // The registry text depends on the home, which differs from case to case, so it cannot stand
    // in the table.
    const std::string expected =
        c.notFound ? KivoTest::noInstallationError(home) + "\n" + KivoTest::noInstallationHint()
                   : c.error;
    const size_t logBefore = log().size();
    std::string error;
    {
      LicenseClient client;
      EXPECT_FALSE(client.init(error, 0));
      // Checked while the client still exists: the lock is given up when the attempt fails, not
      // only when the client is destroyed.
      EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "cip.lock"));
    }
    EXPECT_EQ(error, expected);
    const std::string lines = log().substr(logBefore);
    // Logged by the failed step and once more by the connection.
    EXPECT_EQ(
        countOf(lines, KivoTest::nativeLineEnds("[ERROR] [licenseclient_p]: " + expected + "\n")),
        2u)
        << lines;
    EXPECT_NE(lines.find(c.logged), std::string::npos) << lines;
    EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "cip.lock"));
    EXPECT_EQ(KivoTest::pathExists(home.licdDir() + "kivolicd.port"), c.portFileLeft);
  }
}

// The held service lock is what makes the service count as running. The same refused port without
// that lock leads to removal of the file and a new start; here the file must stay, since it may
// belong to a live service.
TEST_F(LicenseClientTest, RefusedPortOfARunningServiceGivesUp) {
  const uint16_t port = closedPort();
  writePortFile(std::to_string(port));
  KivoLicenseCore::LockFile serviceLock(licd("kivolicd.lock"));
  ASSERT_TRUE(serviceLock.tryLock("1"));

  LicenseClient client;
  std::string error;
  EXPECT_FALSE(client.init(error, 0));
  EXPECT_EQ(error.rfind("Could not initialize client socket: TCP: Error while connecting: ", 0), 0u)
      << error;
  EXPECT_NE(log().find("[ERROR] [licenseclient_p]: Could not connect to service port " +
                       std::to_string(port) + ", but service appears to be running. Giving up..."),
            std::string::npos);
  EXPECT_TRUE(KivoTest::pathExists(licd("kivolicd.port")));
  EXPECT_TRUE(serviceLock.isLocked());
  EXPECT_FALSE(KivoTest::pathExists(licd("cip.lock")));
}

TEST_F(LicenseClientTest, ClientWaitsForAnotherClientThatStartsTheService) {
  ScriptedPeer peer({framed(statusJson(true, 0, "fine"))});
  ASSERT_TRUE(KivoLicenseCore::createDirectories(home_.licdDir()));
  // Another client holds the lock while it starts the service; the port
  // file appears after a while, and the lock is let go a second later. The
  // waiting client goes by the lock, not by the port file: it must not
  // connect in between. The while is long enough for the client to be
  // waiting by then even on a loaded machine with the sanitizers: a client
  // that first looks after the port file is there rightly uses it at once.
  auto other = std::make_unique<KivoLicenseCore::LockFile>(licd("cip.lock"));
  ASSERT_TRUE(other->tryLock("other"));
  // The starter thread writes this and the test reads it only after the join, so no further
  // protection is needed. If the thread never got that far, the -1 would fail the comparison with
  // 0.
  int connectionsBeforeRelease = -1;
  std::thread starter([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    writeTextFile(licd("kivolicd.port"), std::to_string(peer.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // Read just before the lock is released, about 1.2 seconds after the port file appeared; a
    // client going by the file would have connected by now.
    connectionsBeforeRelease = peer.connections();
    other.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  bool connected = false;
  {
    LicenseClient client;
    connected = client.init(error, 0);
    std::string output;
    // This must not be an ASSERT: returning early would destroy a thread that has not been joined,
    // and that ends the whole program.
    EXPECT_TRUE(connected && client.query(ServiceQueryKind::ServiceVersion, output)) << error;
    EXPECT_EQ(output, "fine");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  starter.join();
  EXPECT_TRUE(connected) << error;
  EXPECT_EQ(connectionsBeforeRelease, 0);
  // The lock is released after about 4.2 seconds, which leaves the client nearly 4 more to notice
  // it and finish its query.
  EXPECT_LT(waited, std::chrono::seconds(8));
  EXPECT_NE(log().find("[INFO] [licenseclient_p]: License service is being started up by another "
                       "process, waiting..."),
            std::string::npos)
      << log();
  // The waiting client must use the service the other one started and not launch a second.
  EXPECT_EQ(log().find("attempting startup"), std::string::npos);
  EXPECT_FALSE(KivoTest::pathExists(licd("cip.lock")));
  EXPECT_EQ(peer.requests().size(), 1u);
}

// A running service (its lock is held) whose port file changes while the
// client's connection is refused: one further call with the new information.
TEST_F(LicenseClientTest, ChangedPortInformationOfARunningServiceIsTriedOnceMore) {
  struct Case {
    const char* name;
    bool vanishes;  // the port file is removed, else it names a listening peer
  };
  const Case cases[] = {{"port changed", false}, {"port file vanished", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({framed(statusJson(true, 0, "fine"))});
    const uint16_t refused = closedPort();
    writePortFile(std::to_string(refused));
    // The lock is held to the end of the round, so the refused port is treated as that of a
    // running service and its file is not discarded.
    KivoLicenseCore::LockFile serviceLock(licd("kivolicd.lock"));
    ASSERT_TRUE(serviceLock.tryLock("1"));
    // Three refused calls take about two seconds; the file changes meanwhile.
    std::thread changer([&]() {
      // Half a second falls well inside the refused calls: the client has already read the old
      // port, and the file differs by the time it looks again.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (c.vanishes) {
        KivoLicenseCore::removeFile(licd("kivolicd.port"));
      } else {
        writeTextFile(licd("kivolicd.port"), std::to_string(peer.port()));
      }
    });
    const size_t logBefore = log().size();
    std::string error;
    bool connected = false;
    {
      LicenseClient client;
      connected = client.init(error, 3);
    }
    // Joined before any check, so the thread no longer uses the peer and the case when they go out
    // of scope.
    changer.join();
    const std::string lines = log().substr(logBefore);
    // Exactly one such line: changed information earns a single further round, not an endless
    // series.
    EXPECT_EQ(countOf(lines, KivoTest::nativeLineEnds(
                                 "[WARNING] [licenseclient_p]: Could not connect to service port " +
                                 std::to_string(refused) +
                                 ", but port information changed afterwards. Trying again..\n")),
              1u)
        << lines;
    EXPECT_EQ(lines.find("Giving up"), std::string::npos) << lines;
    if (c.vanishes) {
      // The further call finds no port and nothing registered to start.
      EXPECT_FALSE(connected);
      EXPECT_EQ(error.rfind("Could not find license service installation", 0), 0u) << error;
    } else {
      EXPECT_TRUE(connected) << error;
      EXPECT_EQ(peer.connections(), 1);
    }
    EXPECT_TRUE(serviceLock.isLocked());
    EXPECT_FALSE(KivoTest::pathExists(licd("cip.lock")));
  }
}

// Before anything was registered the data directory does not exist; the
// client must not mistake that for another client starting the service.
TEST_F(LicenseClientTest, FreshHomeFailsAtOnceWithTheRegistryText) {
  // Unlike the other tests that make their own home, this one does not create the data directory,
  // so a client lock file has no place to be created.
  TempHome fresh;
  KivoTest::setEnvironment("KIVOLICD_CLIENT_USERNAME", "alice");
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  {
    LicenseClient client;
    EXPECT_FALSE(client.init(error, 0));
  }
  // Five seconds tell a prompt failure from a client that waits for a start that nobody is making.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(error.rfind("Could not find license service installation matching the criteria", 0), 0u)
      << error;
  EXPECT_FALSE(KivoTest::pathExists(fresh.licdDir() + "cip.lock"));
}

}  // namespace
}  // namespace KivoLicenseClient
