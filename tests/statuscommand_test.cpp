/*
 * Checks the tool's status report, as text and as JSON, and its logout command, by running the
 * tool against a temporary home. A test writes the files that describe a setup, such as the
 * registration, the port file, the settings and the account, and then compares the report with
 * them. Where the service has to misbehave, a scripted peer takes its place, with its port in the
 * port file and the lock file held by the test. Most setups are reported in both forms, and the
 * two must agree on the problems and the exit status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/platform.h"
#include "support/process.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::lines;
using KivoTest::ProcessResult;
using KivoTest::TempHome;

// Serves as a marker: it is written to the account file, and the tests then search the reports for
// it.
const char kToken[] = "eyJ0b2tlbi1zZWNyZXQ";

ProcessResult runTool(const std::vector<std::string>& arguments) {
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments);
}

std::string accountFile(const TempHome& home) {
  return home.kivoDir() + "kivoaccount.ini";
}

// An empty token still writes the "jwt=" line, which gives an account file without a login. The
// function returns nothing because ASSERT_TRUE needs that; a failure there leaves this helper but
// not the calling test.
void writeAccount(const TempHome& home, const std::string& email, const std::string& token) {
  std::filesystem::create_directories(home.kivoDir());
  ASSERT_TRUE(KivoTest::writeTextFile(
      accountFile(home), "[KivoAccount]\nemail=" + email + "\njwt=" + token + "\nu=\n\n"));
}

// Compares whole lines, so a text that merely occurs inside a longer line does not count.
bool hasLine(const std::vector<std::string>& out, const std::string& line) {
  return std::find(out.begin(), out.end(), line) != out.end();
}

std::vector<std::string> problemLines(const std::vector<std::string>& out) {
  std::vector<std::string> problems;
  for (const std::string& line : out) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("Problem: ", 0) == 0)
      problems.push_back(line);
  }
  return problems;
}

TEST(StatusCommandTest, WorkingSetupWithRunningService) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr=https://127.0.0.1:9",
                      "terms_and_conditions_accepted=true"});
  writeAccount(home, "user@example.org", kToken);
  // Starts the service, which --status itself would not do.
  ASSERT_EQ(runTool({"--daemonversion"}).exitCode, 0);
  const std::string pid = KivoTest::servicePid(home);
  std::string port = KivoTest::readTextFile(home.licdDir() + "kivolicd.port");
  // Cuts the line end off: for "49152\n" the last character kept is at index 4 and the erase
  // starts at 5. If the text is all blanks, npos + 1 gives 0, everything is erased and the next
  // check fails.
  port.erase(port.find_last_not_of(" \n") + 1);
  ASSERT_FALSE(port.empty());

  const ProcessResult text = runTool({"--status"});
  const std::vector<std::string> out = lines(text.out);
  EXPECT_EQ(text.exitCode, 0) << text.out;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(out.front(), "kivolicensetool version: 3.4.0");
  EXPECT_TRUE(
      hasLine(out, "Service: running, port " + port + ", version 3.4.0, owned by this user"))
      << text.out;
  EXPECT_TRUE(hasLine(out, "Settings file: " + KivoTest::settingsFile(home))) << text.out;
  EXPECT_TRUE(hasLine(out, "License server: https://127.0.0.1:9")) << text.out;
  EXPECT_TRUE(hasLine(out, "Kivo Account: user@example.org")) << text.out;
  EXPECT_TRUE(hasLine(out, "Terms and conditions: accepted")) << text.out;
  EXPECT_EQ(out.back(), "No problems found.");
  // The report names the account but must not reveal its token, in the text here or in the JSON
  // below.
  EXPECT_EQ(text.out.find(kToken), std::string::npos);

  const ProcessResult json = runTool({"--status", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_EQ(json.out.find(kToken), std::string::npos);
  const nlohmann::json object = nlohmann::json::parse(json.out);
  EXPECT_EQ(object["tool_version"], "3.4.0");
  EXPECT_EQ(object["installation"]["registry"], "per-user");
  EXPECT_EQ(object["installation"]["registry_file"], home.licdDir() + "installations.ini");
  EXPECT_EQ(object["installation"]["version"], "3.4.0");
  EXPECT_EQ(object["installation"]["program_exists"], true);
  EXPECT_EQ(object["service"]["running"], true);
  // The JSON holds the port as a number, while the port file and the text report give it as
  // characters.
  EXPECT_EQ(object["service"]["port"], std::stoi(port));
  EXPECT_EQ(object["service"]["version"], "3.4.0");
  EXPECT_EQ(object["service"]["owned_by_user"], true);
  EXPECT_EQ(object["service"]["port_file"], home.licdDir() + "kivolicd.port");
  EXPECT_EQ(object["settings"]["file"], KivoTest::settingsFile(home));
  EXPECT_EQ(object["settings"]["exists"], true);
  EXPECT_EQ(object["settings"]["server_addr"], "https://127.0.0.1:9");
  EXPECT_EQ(object["settings"]["terms_and_conditions_accepted"], true);
  EXPECT_EQ(object["account"]["logged_in"], true);
  EXPECT_EQ(object["account"]["email"], "user@example.org");
  EXPECT_EQ(object["account"]["file"], accountFile(home));
  EXPECT_EQ(object["problems"], nlohmann::json::array());
  EXPECT_EQ(object["ok"], true);
  // Two reports later the same process must still be serving, so asking for the status neither
  // ended nor replaced it.
  EXPECT_EQ(KivoTest::servicePid(home), pid) << "the service was restarted";
}

TEST(StatusCommandTest, NeverStartsTheService) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  const ProcessResult result = runTool({"--status", "ignored"});
  const std::vector<std::string> out = lines(result.out);
  // A service that is not running, a missing settings file and a missing login are normal states
  // and not problems, hence the 0.
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_TRUE(hasLine(out, "Service: not running")) << result.out;
  EXPECT_TRUE(hasLine(out, "Kivo Account: not logged in")) << result.out;
  EXPECT_TRUE(hasLine(out, "Terms and conditions: not accepted")) << result.out;
  EXPECT_TRUE(hasLine(out, "Settings file: " + KivoTest::settingsFile(home) + " (not created yet)"))
      << result.out;
  EXPECT_TRUE(KivoTest::noServiceTraces(home));
  EXPECT_FALSE(KivoTest::pathExists(KivoTest::settingsFile(home)));

  const nlohmann::json object = nlohmann::json::parse(runTool({"--status", "--json"}).out);
  EXPECT_EQ(object["service"]["running"], false);
  // Unknown values are present as null. The keys have to exist, because operator[] on a const json
  // object may not be used with a missing key.
  EXPECT_TRUE(object["service"]["port"].is_null());
  EXPECT_TRUE(object["service"]["version"].is_null());
  EXPECT_TRUE(object["account"]["email"].is_null());
  EXPECT_EQ(object["ok"], true);
  EXPECT_TRUE(KivoTest::noServiceTraces(home));
}

// An unpacked archive or a build tree: with no registration, the service
// beside the tool is used as if registered, and the status says where it
// came from. Nothing is registered on the way.
TEST(StatusCommandTest, ServiceBesideTheToolWhenNoRegistryNamesOne) {
  TempHome home;
  home.writeSettings({"on_demand_shutdown_timeout=60"});
  // The report shows the resolved path, so the expected one has to be resolved in the same way.
  const std::string beside = KivoTest::canonicalPath(KIVOLICD_PATH);
  ASSERT_FALSE(beside.empty());
  const ProcessResult status = runTool({"--status"});
  EXPECT_EQ(status.exitCode, 0) << status.out;
  EXPECT_TRUE(hasLine(lines(status.out), "Service installation: " + beside +
                                             " (version 3.4.0, beside the tool, no registry "
                                             "names one)"))
      << status.out;
  const nlohmann::json object = nlohmann::json::parse(runTool({"--status", "--json"}).out);
  EXPECT_EQ(object["installation"]["path"], beside);
  EXPECT_EQ(object["installation"]["registry"], "beside the tool");
  EXPECT_TRUE(object["installation"]["registry_file"].is_null());

  // The status above only looked; this command really starts the service found beside the tool.
  const ProcessResult version = runTool({"--daemonversion"});
  EXPECT_EQ(lines(version.out), std::vector<std::string>{"3.4.0"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_FALSE(KivoTest::servicePid(home).empty());
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "installations.ini"));
}

// Each row breaks one thing; the status names it on a "Problem:" line and in
// "problems", ends with 1 and starts no service. The tool runs alone, so
// that only the registries name a service.
TEST(StatusCommandTest, BrokenSetupsNameTheirProblem) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*prepare)(TempHome& home);
    std::string problemStart;
  };
  // The second row also registers a working program, and the dead registration must be reported
  // all the same. In the last row a folder takes the place of the settings file, which makes it
  // impossible to read.
  const Case cases[] = {
      {"no installation", [](TempHome&) {}, "Problem: No service installation found"},
      {"registration whose program is gone",
       [](TempHome& home) {
         home.registerService(KIVOLICD_PATH);
         home.registerService(home.path() + "/removed-build/bin/kivolicd", "3.9.0");
       },
       "Problem: The registration [kivolicd-3.9.0] in "},
      {"unusable port file",
       [](TempHome& home) {
         home.registerService(KIVOLICD_PATH);
         KivoTest::writeTextFile(home.licdDir() + "kivolicd.port", "abc\n");
       },
       "Problem: The port file "},
      {"unreadable settings file",
       [](TempHome& home) {
         home.registerService(KIVOLICD_PATH);
         KivoTest::makeDirectories(KivoTest::settingsFile(home));
       },
       "Problem: The settings file "},
  };
  KivoTest::TempDir bin;
  const std::string tool = KivoTest::toolWithoutService(KIVOLICENSETOOL_PATH, bin.path());
  ASSERT_FALSE(tool.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.prepare(home);
    const ProcessResult result = KivoTest::runProcess(tool, {"--status"});
    const std::vector<std::string> problems = problemLines(lines(result.out));
    EXPECT_EQ(result.exitCode, 1) << result.out;
    // Exactly one: a fault must not bring further problems with it. The check also guards the
    // access to problems[0].
    ASSERT_EQ(problems.size(), 1u) << result.out;
    EXPECT_EQ(problems[0].rfind(c.problemStart, 0), 0u) << problems[0];
    // Log lines of the search never mix with the report.
    EXPECT_EQ(lines(result.out).front(), "kivolicensetool version: 3.4.0") << result.out;
    // The problem takes the place of the closing "No problems found." line.
    EXPECT_EQ(lines(result.out).back(), problems.back());

    const ProcessResult json = KivoTest::runProcess(tool, {"--status", "--json"});
    EXPECT_EQ(json.exitCode, 1);
    const nlohmann::json object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object["ok"], false);
    ASSERT_EQ(object["problems"].size(), 1u);
    // The JSON has the same text without the "Problem: " in front, so both forms can be checked
    // against each other.
    EXPECT_EQ("Problem: " + object["problems"][0].get<std::string>(), problems[0]);
    EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "kivolicd.lock"));
  }
}

// A per-user registration of a removed build folder does not hide the
// installation named next; the service starts from that one.
TEST(StatusCommandTest, GoneRegistrationIsSkippedWhenStarting) {
  TempHome home;
  home.registerService(home.path() + "/removed-build/bin/kivolicd", "3.9.0");
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60"});
  const ProcessResult result = runTool({"--daemonversion"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  // The version tells which registration was used: 3.4.0 is the working one, 3.9.0 the one whose
  // program is gone.
  EXPECT_EQ(lines(result.out), std::vector<std::string>{"3.4.0"});
}

// A service that takes the connection and never answers, as a stopped one
// does. The status gives up after its short bound and says so; a query,
// after the reply bound, adds the cause to the transport's text.
TEST(StatusCommandTest, ServiceThatDoesNotAnswerIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string firstLine;  // a prefix; "" for the status report
    std::string cause;
  };
  // The status has its own bound of 2 seconds. The query's bound is lowered to 1 second through
  // the environment, which also checks the singular "second".
  const Case cases[] = {
      {"status", {"--status"}, {}, "", "did not answer within 2 seconds."},
      {"query",
       {"--daemonversion"},
       {"KIVOLICD_CLIENT_REPLY_TIMEOUT=1"},
       "Failed to send data: TCP: Error while receiving data: ",
       "did not answer within 1 second."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    home.registerService(KIVOLICD_PATH);
    // Takes the connection and waits for its end without sending a reply.
    KivoTest::ScriptedPeer peer({KivoTest::ScriptedPeer::awaitEof()});
    const std::string port = std::to_string(peer.port());
    ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "kivolicd.port", port));
    // The port file and this lock make the peer pass for a running service. The lock has to stay
    // held until the tool has ended.
    const KivoTest::HeldFileLock service(home.licdDir() + "kivolicd.lock");
    ASSERT_TRUE(service.held());
    KivoTest::ProcessOptions options;
    options.environment = c.environment;
    // Far below the two minutes a query waits by default.
    options.timeoutMs = 15000;
    const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, c.arguments, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1);
    const std::string cause = "The license service on port " + port + " " + c.cause;
    const std::vector<std::string> out = lines(result.out);
    if (c.firstLine.empty()) {
      EXPECT_EQ(problemLines(out), std::vector<std::string>{"Problem: " + cause}) << result.out;
    } else {
      ASSERT_EQ(out.size(), 2u) << result.out;
      // Only the start is compared, since what follows is the transport's own wording of the
      // failure.
      EXPECT_EQ(out[0].rfind(c.firstLine, 0), 0u) << result.out;
      EXPECT_EQ(out[1], cause);
    }
  }
}

// A line feed in a text the status reports (the service's answer, a path
// from the environment) is shown escaped, so that no such text can add a
// "Problem:" or "No problems found." line of its own. The JSON holds the
// texts as they are.
TEST(StatusCommandTest, LineFeedsInReportedTextsStayOnTheirLine) {
  struct Case {
    const char* name;
    bool service;  // a service answers with the forged text as its version
    std::string forged;
  };
  const Case cases[] = {
      {"service's version", true, "Problem: forged"},
      {"path from the environment", false, "No problems found."},
  };
  // Nothing beside it either, so that the path is the one problem.
  KivoTest::TempDir bin;
  const std::string tool = KivoTest::toolWithoutService(KIVOLICENSETOOL_PATH, bin.path());
  ASSERT_FALSE(tool.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    KivoTest::ProcessOptions options;
    // Declared outside the branch so that the peer and the lock last through both runs of the tool
    // below.
    std::unique_ptr<KivoTest::ScriptedService> peer;
    std::unique_ptr<KivoTest::HeldFileLock> service;
    if (c.service) {
      home.registerService(KIVOLICD_PATH);
      // One answer for the text, one for the JSON; the line feed is escaped
      // in the JSON the service sends.
      const std::string reply =
          KivoTest::frame(KivoTest::statusJson(true, 0, "3.4.0\\n" + c.forged));
      // Each run of the tool uses up one reply, so two are needed. The doubled backslash in the
      // text puts the two characters \n into the JSON, which become a real line feed once the tool
      // parses it.
      peer = std::make_unique<KivoTest::ScriptedService>(std::vector<std::string>{reply, reply});
      ASSERT_TRUE(
          KivoTest::writeTextFile(home.licdDir() + "kivolicd.port", std::to_string(peer->port())));
      service = std::make_unique<KivoTest::HeldFileLock>(home.licdDir() + "kivolicd.lock");
    } else {
      // Nothing is registered there: one real problem.
      for (const std::string& name : KivoTest::homeVariables())
        options.environment.push_back(name + "=" + home.path() + "/config\n" + c.forged);
    }
    const ProcessResult result = KivoTest::runProcess(tool, {"--status"}, options);
    const std::vector<std::string> out = lines(result.out);
    EXPECT_FALSE(hasLine(out, c.forged)) << result.out;
    // The line feed shows up as the four characters \x0a, for example "3.4.0\x0aProblem: forged"
    // on a single line.
    EXPECT_NE(result.out.find("\\x0a" + c.forged), std::string::npos) << result.out;
    // The forged "Problem: forged" must not be counted, so the service's row has none. The other
    // row has its one real problem, the missing installation.
    EXPECT_EQ(problemLines(out).size(), c.service ? 0u : 1u) << result.out;
    EXPECT_EQ(result.exitCode, c.service ? 0 : 1);

    const ProcessResult json = KivoTest::runProcess(tool, {"--status", "--json"}, options);
    const nlohmann::json object = nlohmann::json::parse(json.out);
    EXPECT_EQ(object["ok"], c.service);
    if (c.service)
      EXPECT_EQ(object["service"]["version"], "3.4.0\n" + c.forged);
    else
      EXPECT_NE(object["settings"]["file"].get<std::string>().find("\n" + c.forged),
                std::string::npos);
  }
}

TEST(LogoutCommandTest, RemovesTheStoredToken) {
  struct Case {
    const char* name;
    const char* email;  // nullptr: no account file
    const char* token;
    std::string out;
  };
  const Case cases[] = {
      {"logged in", "user@example.org", kToken, "Logged out of the Kivo Account user@example.org."},
      {"file without a token", "user@example.org", "", "No Kivo Account was logged in."},
      {"no account file", nullptr, nullptr, "No Kivo Account was logged in."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // With no email there is no account file, and the null pointers must not reach writeAccount,
    // which would build strings from them.
    if (c.email != nullptr)
      writeAccount(home, c.email, c.token);
    // What a login killed while writing leaves: a copy of the token.
    const std::string leftover = accountFile(home) + ".tmp-0123abcd-4567-89ab-cdef-0123456789ab";
    // In the row without an account file nothing else has created this folder, and the leftover
    // could not be written.
    std::filesystem::create_directories(home.kivoDir());
    ASSERT_TRUE(KivoTest::writeTextFile(leftover, std::string("jwt=") + kToken + "\n"));
    const ProcessResult result = runTool({"--logout"});
    EXPECT_EQ(lines(result.out), std::vector<std::string>{c.out});
    EXPECT_EQ(result.exitCode, 0);
    // The file has to be gone in every row, including the one where it held no token.
    EXPECT_FALSE(KivoTest::pathExists(accountFile(home)));
    EXPECT_FALSE(KivoTest::pathExists(leftover));
    EXPECT_TRUE(KivoTest::noServiceTraces(home));
    EXPECT_TRUE(hasLine(lines(runTool({"--status"}).out), "Kivo Account: not logged in"));
  }
  // An account file that cannot be read is reported, not removed.
  TempHome home;
  // A folder with the name of the account file exists but cannot be read as one.
  ASSERT_TRUE(KivoTest::makeDirectories(accountFile(home)));
  const ProcessResult result = runTool({"--logout"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out.rfind("Cannot read the account file " + accountFile(home), 0), 0u)
      << result.out;
  EXPECT_TRUE(KivoTest::pathExists(accountFile(home)));
}

// Files may hold text that is not UTF-8; the JSON report still comes, with
// such bytes replaced.
TEST(StatusCommandTest, JsonReportReplacesTextThatIsNotUtf8) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  // The byte 0xff cannot occur in UTF-8. The escape ends at the "@", which is not a hex digit.
  writeAccount(home, "user\xff@example.org", kToken);
  const ProcessResult result = runTool({"--status", "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  // Checks the syntax without throwing, so that a broken report fails here with its text and not
  // through an exception from parse.
  ASSERT_TRUE(nlohmann::json::accept(result.out)) << result.out;
  // The three bytes ef bf bd are the UTF-8 form of U+FFFD, the replacement character; the rest of
  // the address is unchanged.
  EXPECT_EQ(nlohmann::json::parse(result.out)["account"]["email"], "user\xef\xbf\xbd@example.org");
}

}  // namespace
