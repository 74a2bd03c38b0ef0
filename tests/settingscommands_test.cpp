/*
 * Runs the command-line tool as a child process and checks how it reads, changes and migrates the
 * service's settings. A test fills a temporary home with a settings file, runs one or more
 * commands and compares the printed lines and the exit status with a table. The settings file is
 * also read directly, because a value can change in the running service without reaching the disk.
 * Several tables run all their rows against one home and one service, so there a row builds on the
 * state left by the rows before it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::lines;
using KivoTest::ProcessResult;
using KivoTest::TempDir;
using KivoTest::TempHome;
using KivoTest::ToolCase;

// The home is not passed on, yet the tool's messages name its paths: the TempHome of the test has
// to exist before this is called.
ProcessResult runTool(const std::vector<std::string>& arguments) {
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments);
}

// Reads the file on disk without asking the service. A missing key is recorded as a failure under
// its name and the test goes on, since a function that returns a value cannot use ASSERT_TRUE.
std::string storedValue(const TempHome& home, const std::string& key) {
  std::string value;
  EXPECT_TRUE(KivoTest::readIniValue(KivoTest::settingsFile(home), key, value)) << key;
  return value;
}

// A registered service that stays up for the whole test once started.
void prepareHome(TempHome& home, const std::vector<std::string>& settings = {}) {
  home.registerService(KIVOLICD_PATH);
  // Inside this function the name hides KivoTest::lines. The address is the one that later tests
  // expect as the destination's own value.
  std::vector<std::string> lines = {"on_demand_shutdown_timeout=60",
                                    "server_addr=https://127.0.0.1:9"};
  // Keys that are not listed still get a value in the file: tests that never set request_timeout
  // read it back as 60.
  lines.insert(lines.end(), settings.begin(), settings.end());
  home.writeSettings(lines);
}

// The reply is the same for a stored and an unstored change, so it cannot tell a test which of the
// two happened.
std::string setReply(const std::string& key) {
  return "Setting '" + key + "' updated";
}

// Stands between "expected " and "; nothing was stored" in the refusals of server_addr, whether
// they come from --settings or from --set-server-address.
const std::string kUrlExpected =
    "a host name or IP address, optionally after http:// or https:// and followed by a port from "
    "1 to 65535 and a path, or nothing to switch the network off";

const char kPersistenceError[] =
    "Invalid argument for settings persistence. Supported values are 'y|yes' and 'n|no'.";

// Covers too few arguments, a wrong or wrongly cased verb, an empty key and a bad persistence
// word. That word must match as a whole: "ye" is no prefix match for "yes", and " y" is not
// trimmed. A set with a key but no value is missing here, because the service refuses that one;
// see RefusedValuesStoreNothing.
TEST(SettingsCommandsTest, ArgumentErrorsStopBeforeAnyConnection) {
  const std::vector<ToolCase> cases = {
      {{"--settings"}, {"Too few arguments for option --settings"}, 1},
      {{"--settings", "get"}, {"Too few arguments for option --settings"}, 1},
      {{"--settings", "set"}, {"Too few arguments for option --settings"}, 1},
      {{"--settings", "GET", "request_timeout"}, {"Invalid arguments for option --settings"}, 1},
      {{"--settings", "Set", "request_timeout", "45", "y"},
       {"Invalid arguments for option --settings"},
       1},
      {{"--settings", "list", "request_timeout"}, {"Invalid arguments for option --settings"}, 1},
      {{"--settings", "get", ""}, {"Invalid arguments for option --settings"}, 1},
      {{"--settings", "set", "", "45", "y"}, {"Invalid arguments for option --settings"}, 1},
      {{"--settings", "set", "request_timeout", "45", "maybe"}, {kPersistenceError}, 1},
      {{"--settings", "set", "request_timeout", "45", "ye"}, {kPersistenceError}, 1},
      {{"--settings", "set", "request_timeout", "45", " y"}, {kPersistenceError}, 1},
      {{"--set-server-address"}, {"Too few arguments for option --set-server-address"}, 1},
      {{"--migrate-settings"}, {"Too few arguments for option --migrate-settings"}, 1},
  };
  TempHome home;
  prepareHome(home);
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    const ProcessResult result = runTool(c.arguments);
    EXPECT_EQ(lines(result.out), c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, c.status);
    // The home has a registered service, so a command that went on to connect would have started
    // it and left its traces here.
    EXPECT_TRUE(KivoTest::noServiceTraces(home)) << "a service was looked for";
    EXPECT_EQ(storedValue(home, "request_timeout"), "60");
  }
}

// Each row changes request_timeout through one running service; "file"
// is what the settings file holds afterwards and "get" what the service
// reports.
TEST(SettingsCommandsTest, SetPersistsOnlyWhenAsked) {
  struct SetCase {
    std::vector<std::string> arguments;
    std::string file;
    std::string get;
  };
  // The rows must stay in this order, as "file" carries the last persisted value forward: after 61
  // with "Y", both 62 with "N" and 63 without a word leave 61 on disk while the service answers 62
  // and 63. The mixed spellings show that case does not matter for the persistence word.
  const std::vector<SetCase> cases = {
      {{"--settings", "set", "request_timeout", "61", "Y"}, "61", "61"},
      {{"--settings", "set", "request_timeout", "62", "N"}, "61", "62"},
      {{"--settings", "set", "request_timeout", "63"}, "61", "63"},
      {{"--settings", "set", "request_timeout", "64", "yes"}, "64", "64"},
      {{"--settings", "set", "request_timeout", "65", "No"}, "64", "65"},
      {{"--settings", "set", "request_timeout", "66", "y"}, "66", "66"},
      {{"--settings", "set", "request_timeout", "67", "n"}, "66", "67"},
      {{"--settings", "set", "request_timeout", "68", "YES"}, "68", "68"},
  };
  TempHome home;
  prepareHome(home);
  std::string firstPid;
  for (const SetCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    const ProcessResult set = runTool(c.arguments);
    EXPECT_EQ(lines(set.out), std::vector<std::string>{setReply("request_timeout")}) << set.out;
    EXPECT_EQ(set.exitCode, 0);
    EXPECT_EQ(storedValue(home, "request_timeout"), c.file);

    // A second process asks, so the value can only come from the service or from the file, not
    // from the memory of the tool that set it.
    const ProcessResult get = runTool({"--settings", "get", "request_timeout"});
    EXPECT_EQ(lines(get.out), std::vector<std::string>{c.get});
    EXPECT_EQ(get.exitCode, 0);

    // The first set starts the service, so there is no process id to note before it. The id must
    // then stay the same: a restarted service would read the file again and lose values such as 62
    // that were never stored.
    if (firstPid.empty())
      firstPid = KivoTest::servicePid(home);
    EXPECT_EQ(KivoTest::servicePid(home), firstPid) << "the service was restarted";
  }
}

TEST(SettingsCommandsTest, GetReportsTheServiceAnswer) {
  TempHome home;
  // 1500 differs from the default of 1000, so the answer shows that the service took the value
  // from the file.
  prepareHome(home, {"queue_min_retry_interval=1500"});
  const std::vector<ToolCase> cases = {
      {{"--settings", "get", "queue_min_retry_interval"}, {"1500"}, 0},
      // Arguments after the key are ignored.
      {{"--settings", "get", "queue_min_retry_interval", "x", "y"}, {"1500"}, 0},
      {{"--settings", "get", "no_such_key"}, {"Unknown setting 'no_such_key'"}, 1},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    const ProcessResult result = runTool(c.arguments);
    EXPECT_EQ(lines(result.out), c.out);
    EXPECT_EQ(result.exitCode, c.status);
  }
}

// The reader takes the last of two request_timeout lines, so that is the
// line a persisted set must change for the value to survive a restart.
TEST(SettingsCommandsTest, SetSurvivesARestartWhenTheKeyAppearsTwice) {
  TempHome home;
  prepareHome(home, {"request_timeout=5"});
  const std::string path = KivoTest::settingsFile(home);
  std::string content = KivoTest::readTextFile(path);
  // The line feed belongs to the search text, so that a longer number such as 50 would not match
  // and the insertion point is the start of the next line.
  const size_t line = content.find("request_timeout=5\n");
  ASSERT_NE(line, std::string::npos);
  content.insert(line + std::string("request_timeout=5\n").size(), "request_timeout=7\n");
  // No service runs yet. The first get below starts one, which then reads both lines, 5 and after
  // it 7.
  ASSERT_TRUE(KivoTest::writeTextFile(path, content));

  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "7\n");
  // Had the set changed the first line instead, the file would hold 30 and then 7, and the service
  // started anew would answer 7.
  EXPECT_EQ(runTool({"--settings", "set", "request_timeout", "30", "y"}).out,
            setReply("request_timeout") + "\n");
  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "30\n");
  home.stopServices();
  // With the old service still up, the last get could be answered from its memory and would prove
  // nothing about the file.
  ASSERT_TRUE(KivoTest::servicePid(home).empty());
  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "30\n");
  EXPECT_EQ(KivoTest::readTextFile(path).find("request_timeout=7"), std::string::npos);
}

// An emptied settings file counts as a missing one, whether the service
// is running or started afterwards: the keys answer their defaults, and a
// persisted set keeps the recreated template around its value.
TEST(SettingsCommandsTest, EmptiedSettingsFileIsRecreatedFromTheTemplate) {
  for (const std::string blank : {"", " \n\r\n"}) {
    for (const bool running : {true, false}) {
      SCOPED_TRACE(std::string(running ? "running" : "stopped") + " service, file \"" + blank +
                   "\"");
      TempHome home;
      // 5 is not the default, so the 60 expected later can only mean that the old value is gone.
      prepareHome(home, {"request_timeout=5"});
      const std::string path = KivoTest::settingsFile(home);
      if (running) {
        // Makes the service load the 5 before the file is emptied. In the other case the service
        // first starts on the blank file.
        ASSERT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "5\n");
      }
      ASSERT_TRUE(KivoTest::writeTextFile(path, blank));
      EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "60\n");
      EXPECT_EQ(runTool({"--settings", "set", "request_timeout", "45", "y"}).out,
                setReply("request_timeout") + "\n");
      EXPECT_EQ(storedValue(home, "request_timeout"), "45");
      EXPECT_EQ(storedValue(home, "terms_and_conditions_accepted"), "false");
      // Together with the other key and the closing tag, this shows that the whole template came
      // back and not just the one line that was set.
      EXPECT_EQ(storedValue(home, "hw_id").size(), 64u);
      EXPECT_NE(KivoTest::readTextFile(path).find("[/KivoLicenseDaemon]"), std::string::npos);
    }
  }
}

TEST(SettingsCommandsTest, ServerAddress) {
  TempHome home;
  prepareHome(home);
  // The rows form one sequence, in which a get reports what the last accepted set left. After
  // three refused addresses the answer is still licensing.example.com. Words after the expected
  // arguments have no effect.
  const std::vector<ToolCase> cases = {
      {{"--get-server-address"}, {"https://127.0.0.1:9"}, 0},
      {{"--set-server-address", "https://127.0.0.1:8443", "ignored"}, {setReply("server_addr")}, 0},
      {{"--get-server-address", "ignored"}, {"https://127.0.0.1:8443"}, 0},
      // The service refuses what is not an http or https URL with a host;
      // its message is the answer and nothing is stored.
      // Without a scheme, as the settings file takes it.
      {{"--set-server-address", "192.168.1.10:8080"}, {setReply("server_addr")}, 0},
      {{"--get-server-address"}, {"192.168.1.10:8080"}, 0},
      {{"--set-server-address", "licensing.example.com"}, {setReply("server_addr")}, 0},
      {{"--get-server-address"}, {"licensing.example.com"}, 0},
      {{"--set-server-address", "not a url"},
       {"Invalid value 'not a url' for setting 'server_addr': expected " + kUrlExpected +
        "; nothing was stored"},
       1},
      {{"--set-server-address", "https://host:8443/?q=1"},
       {"Invalid value 'https://host:8443/?q=1' for setting 'server_addr': expected " +
        kUrlExpected + "; nothing was stored"},
       1},
      {{"--set-server-address", "ftp://127.0.0.1"},
       {"Invalid value 'ftp://127.0.0.1' for setting 'server_addr': expected " + kUrlExpected +
        "; nothing was stored"},
       1},
      {{"--get-server-address"}, {"licensing.example.com"}, 0},
      {{"--set-server-address", "http://localhost:8080/base"}, {setReply("server_addr")}, 0},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    const ProcessResult result = runTool(c.arguments);
    EXPECT_EQ(lines(result.out), c.out);
    EXPECT_EQ(result.exitCode, c.status);
  }
  // The address is always stored persistently.
  EXPECT_EQ(storedValue(home, "server_addr"), "http://localhost:8080/base");
}

// Every refused set answers with a failure and its reason, and leaves both
// the file and the running service's value as they were.
TEST(SettingsCommandsTest, RefusedValuesStoreNothing) {
  // The key is held apart from the arguments because the loop also reads its value before and
  // after the refused set.
  struct RefusalCase {
    std::vector<std::string> arguments;
    std::string key;
    std::string reply;
  };
  // The value appears in quotes as it was given, so a missing one reads "Invalid value '' for
  // setting ...".
  const auto invalid = [](const std::string& key, const std::string& value,
                          const std::string& expected) {
    return "Invalid value '" + value + "' for setting '" + key + "': expected " + expected +
           "; nothing was stored";
  };
  const std::string number = "a whole number from 0 to 2147483647";
  // A set without a value is treated as one with an empty value. 65536 lies one above the highest
  // port, and port 0 is refused in server_addr although tcp_listening_port accepts it. Blanks at
  // the ends, the ' -settings-type ' text and an unknown key each have a reply of their own, so
  // those rows do not use the helper.
  const std::vector<RefusalCase> cases = {
      {{"--settings", "set", "request_timeout", "abc", "y"},
       "request_timeout",
       invalid("request_timeout", "abc", number)},
      {{"--settings", "set", "request_timeout", "-5", "n"},
       "request_timeout",
       invalid("request_timeout", "-5", number)},
      {{"--settings", "set", "request_timeout"},
       "request_timeout",
       invalid("request_timeout", "", number)},
      {{"--settings", "set", "tcp_listening_port", "65536", "y"},
       "tcp_listening_port",
       invalid("tcp_listening_port", "65536", "a port number from 0 to 65535")},
      {{"--settings", "set", "certificate_revoke_check", "on", "y"},
       "certificate_revoke_check",
       invalid("certificate_revoke_check", "on", "strict, auto or off")},
      {{"--settings", "set", "terms_and_conditions_accepted", "yes", "y"},
       "terms_and_conditions_accepted",
       invalid("terms_and_conditions_accepted", "yes", "true or false")},
      {{"--settings", "set", "ca_bundle_path", "certs/ca.pem", "y"},
       "ca_bundle_path",
       invalid("ca_bundle_path", "certs/ca.pem", "an absolute path or auto")},
      {{"--settings", "set", "login_access_point", "login", "y"},
       "login_access_point",
       invalid("login_access_point", "login", "a path starting with /")},
      {{"--settings", "set", "server_addr", "127.0.0.1:0", "y"},
       "server_addr",
       invalid("server_addr", "127.0.0.1:0", kUrlExpected)},
      {{"--settings", "set", "hw_id", " x", "y"},
       "hw_id",
       "Invalid value ' x' for setting 'hw_id': blanks at its start or end are not kept; nothing "
       "was stored"},
      {{"--settings", "set", "ca_bundle_path", "/etc/ca.pem -settings-type 0", "y"},
       "ca_bundle_path",
       "Invalid value for setting 'ca_bundle_path': the text ' -settings-type ' is not allowed"},
      {{"--settings", "set", "no_such_key", "1", "y"},
       "no_such_key",
       "Unknown setting 'no_such_key'"},
  };
  TempHome home;
  prepareHome(home);
  // Starts the service first, so that whatever its start does to the settings file is done before
  // the first row takes its copy.
  ASSERT_EQ(runTool({"--daemonversion"}).exitCode, 0);
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    const std::string before = KivoTest::readTextFile(KivoTest::settingsFile(home));
    // The two gets are compared with each other and not with a fixed text, which also works for
    // no_such_key, where both fail in the same way.
    const ProcessResult getBefore = runTool({"--settings", "get", c.key});
    const ProcessResult result = runTool(c.arguments);
    EXPECT_EQ(lines(result.out), std::vector<std::string>{c.reply});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(KivoTest::readTextFile(KivoTest::settingsFile(home)), before);
    const ProcessResult getAfter = runTool({"--settings", "get", c.key});
    EXPECT_EQ(getAfter.out, getBefore.out);
    EXPECT_EQ(getAfter.exitCode, getBefore.exitCode);
  }
  // Values of the right kind still go through, an empty address included.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--settings", "set", "tcp_listening_port", "65535", "n"},
        {"--settings", "set", "certificate_revoke_check", "strict", "n"},
        {"--settings", "set", "server_addr", "", "n"}}) {
    SCOPED_TRACE(KivoTest::joinArguments(arguments));
    const ProcessResult result = runTool(arguments);
    // Index 2 is the key, after "--settings" and "set". 65535 is the highest port allowed, the
    // neighbour of the 65536 refused above.
    EXPECT_EQ(lines(result.out), std::vector<std::string>{setReply(arguments[2])});
    EXPECT_EQ(result.exitCode, 0);
  }
}

// Paths with blanks and letters beyond ASCII are stored and read back whole,
// also by a service started anew.
TEST(SettingsCommandsTest, ValuesWithBlanks) {
  TempHome home;
  prepareHome(home);
  // Starts with the home's path because the setting takes only an absolute path or auto; the file
  // itself is never created. The literal is split after \xA7 since a hex escape takes in all hex
  // digits that follow, and the "a" is one. The " -o " in the middle must stay part of the value
  // and not be read as an option.
  const std::string path = home.path() +
                           "/jane doe/My Certs/\xC3\xA7"
                           "a -o x.pem";
  const std::string point = "/api/v2/my reservations";
  // The path is stored with "y" and the access point with "n", so only the path can be asked for
  // again after the restart below.
  const std::vector<ToolCase> cases = {
      {{"--settings", "set", "ca_bundle_path", path, "y"}, {setReply("ca_bundle_path")}, 0},
      {{"--settings", "get", "ca_bundle_path"}, {path}, 0},
      {{"--settings", "set", "reservation_access_point", point, "n"},
       {setReply("reservation_access_point")},
       0},
      {{"--settings", "get", "reservation_access_point"}, {point}, 0},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    const ProcessResult result = runTool(c.arguments);
    EXPECT_EQ(lines(result.out), c.out);
    EXPECT_EQ(result.exitCode, c.status);
  }
  EXPECT_EQ(storedValue(home, "ca_bundle_path"), path);
  home.stopServices();
  ASSERT_TRUE(KivoTest::servicePid(home).empty());
  EXPECT_EQ(lines(runTool({"--settings", "get", "ca_bundle_path"}).out),
            std::vector<std::string>{path});
}

// No installation registered and no service running: the connection error
// and the empty line of the missing answer; nothing changes on disk.
TEST(SettingsCommandsTest, UnreachableServicePrintsErrorAndEmptyLine) {
  TempHome home;
  KivoTest::TempDir bin;
  // A tool with the service program beside it would use that one even without a registration, so
  // this test needs a tool that stands alone.
  const std::string tool = KivoTest::toolWithoutService(KIVOLICENSETOOL_PATH, bin.path());
  ASSERT_FALSE(tool.empty());
  home.writeSettings({"request_timeout=60"});
  ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "installations.ini", ""));
  const std::vector<std::vector<std::string>> cases = {
      {"--get-server-address"},
      {"--set-server-address", "https://127.0.0.1:8443"},
      {"--settings", "get", "request_timeout"},
      {"--settings", "set", "request_timeout", "45", "y"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(arguments));
    const ProcessResult result = KivoTest::runProcess(tool, arguments);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{KivoTest::noInstallationError(home),
                                                           KivoTest::noInstallationHint(), ""}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "kivolicd.port"));
  }
  // Still 60 after the last row tried to store 45: without a service the tool does not write the
  // file itself.
  EXPECT_EQ(storedValue(home, "request_timeout"), "60");
}

TEST(SettingsCommandsTest, MigrateSettings) {
  TempDir sources;
  const std::string oldFile = sources.file("old.ini");
  // The server address and the timeout differ from the destination's and can be forced. The retry
  // interval also differs but no row forces it, and legacy_option exists only here.
  ASSERT_TRUE(KivoTest::writeTextFile(oldFile,
                                      "[KivoLicenseDaemon]\n"
                                      "server_addr=https://127.0.0.1:7443\n"
                                      "request_timeout=90\n"
                                      "queue_min_retry_interval=2000\n"
                                      "legacy_option=kept\n"
                                      "[/KivoLicenseDaemon]\n"));
  struct MigrateCase {
    std::vector<std::string> arguments;
    std::string serverAddress;
    std::string requestTimeout;
  };
  const std::vector<MigrateCase> cases = {
      // The destination's own values win...
      {{"--migrate-settings", oldFile}, "https://127.0.0.1:9", "60"},
      // ...except for forced keys, given as one argument with blanks.
      {{"--migrate-settings", oldFile, "server_addr, request_timeout"},
       "https://127.0.0.1:7443",
       "90"},
      {{"--migrate-settings", oldFile, "request_timeout", "ignored"}, "https://127.0.0.1:9", "90"},
  };
  for (const MigrateCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    // A new home for each row, because a migration changes the destination and would alter what
    // the next row starts from.
    TempHome home;
    prepareHome(home);
    const ProcessResult result = runTool(c.arguments);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(storedValue(home, "server_addr"), c.serverAddress);
    EXPECT_EQ(storedValue(home, "request_timeout"), c.requestTimeout);
    // The destination has 1000 from its defaults, and even a default counts as its own value, so
    // the 2000 of the source does not replace it.
    EXPECT_EQ(storedValue(home, "queue_min_retry_interval"), "1000");
    // A key that the destination lacks is copied without being named as forced.
    EXPECT_EQ(storedValue(home, "legacy_option"), "kept");
    EXPECT_TRUE(KivoTest::noServiceTraces(home));
  }
}

TEST(SettingsCommandsTest, MigrateSettingsFailures) {
  TempDir sources;
  const std::string oldFile = sources.file("old.ini");
  ASSERT_TRUE(KivoTest::writeTextFile(oldFile, "[KivoLicenseDaemon]\nrequest_timeout=90\n"));
  // Only the name is made; no file is written there.
  const std::string missing = sources.file("missing.ini");

  TempHome home;
  // No destination yet: the source must exist first.
  ProcessResult result = runTool({"--migrate-settings", missing});
  std::vector<std::string> out = lines(result.out);
  ASSERT_EQ(out.size(), 2u) << result.out;
  // Searched for and not compared as a whole, because the log line has more text in front of the
  // level.
  EXPECT_NE(out[0].find(" [WARNING] [licdsetup]: Unable to migrate settings, source settings "
                        "file does not exist: " +
                        missing),
            std::string::npos)
      << out[0];
  EXPECT_EQ(out[1], "Failed to migrate settings from: " + missing);
  EXPECT_EQ(result.exitCode, 1);

  // This source exists, so the check gets past it and fails on the destination, which the home
  // still lacks.
  result = runTool({"--migrate-settings", oldFile});
  out = lines(result.out);
  ASSERT_EQ(out.size(), 2u) << result.out;
  EXPECT_NE(out[0].find(" [WARNING] [licdsetup]: Unable to migrate settings, destination "
                        "settings file does not exist: " +
                        KivoTest::settingsFile(home)),
            std::string::npos)
      << out[0];
  EXPECT_EQ(out[1], "Failed to migrate settings from: " + oldFile);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(KivoTest::pathExists(KivoTest::settingsFile(home)));
}

}  // namespace
