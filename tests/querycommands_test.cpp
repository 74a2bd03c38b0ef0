// The query commands against the bundled service, started on demand, and
// against the HTTPS stand-in of the license server on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivolicensecore/utils.h"
#include "support/httpsserver.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::HttpsServer;
using KivoTest::lines;
using KivoTest::ProcessResult;
using KivoTest::TempHome;
using KivoTest::ToolCase;

const char kNoReservations[] = "No active reservations";

ProcessResult runTool(const std::vector<std::string>& arguments) {
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments);
}

void expectCase(const ToolCase& c, const ProcessResult& result) {
  EXPECT_EQ(lines(result.out), c.out) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, c.status);
}

// The service's failure message is the one line printed, with status 1.
TEST(QueryCommandsTest, ServerVersionFailures) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr="});
  expectCase({{"-S"}, {"License server address is not set"}, 1}, runTool({"-S"}));

  // Nothing listens on the discard port of the loopback interface.
  ASSERT_EQ(runTool({"--set-server-address", "https://127.0.0.1:9"}).exitCode, 0);
  expectCase(
      {{"--serverversion"}, {"Could not reach the license server at https://127.0.0.1:9"}, 1},
      runTool({"--serverversion"}));
}

// A service that speaks the older protocol is still understood.
TEST(QueryCommandsTest, OlderServiceVersion) {
  TempHome home;
  home.registerService(KIVOLICD_PATH, "3.3.0", {"--emulate-version", "3.3.0"});
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr="});
  const std::vector<ToolCase> cases = {
      {{"-D"}, {"3.3.0"}, 0},  // started on demand
      {{"--daemonversion"}, {"3.3.0"}, 0},
      {{"-r"}, {kNoReservations}, 0},
  };
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    expectCase(c, runTool(c.arguments));
  }
}

// One line, the connection error, and no empty answer line after it.
TEST(QueryCommandsTest, UnreachableServicePrintsOnlyTheError) {
  TempHome home;
  home.writeSettings({"on_demand_shutdown_timeout=60"});
  KivoTest::TempDir bin;
  const std::string tool = KivoTest::toolWithoutService(KIVOLICENSETOOL_PATH, bin.path());
  ASSERT_FALSE(tool.empty());
  for (const bool emptyRegistry : {false, true}) {
    if (emptyRegistry) {
      ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "installations.ini", ""));
    }
    for (const std::string action : {"--daemonversion", "-S", "-r", "--clear-reservations"}) {
      SCOPED_TRACE(action + (emptyRegistry ? " with an empty registry" : " without registry"));
      expectCase(
          {{action}, {KivoTest::noInstallationError(home), KivoTest::noInstallationHint()}, 1},
          KivoTest::runProcess(tool, {action}));
      EXPECT_TRUE(KivoTest::noServiceTraces(home));
    }
  }
}

// The bundled service holds no reservations of its own; the stand-in
// license server reports its version.
std::vector<ToolCase> queryCases(const HttpsServer& server) {
  const std::string released = "Released 0 reservations for user " + KivoTest::currentUserName();
  return {
      {{"--daemonversion"}, {"3.4.0"}, 0},
      {{"-D"}, {"3.4.0"}, 0},
      {{"--serverversion"}, {server.options().version}, 0},
      {{"-S"}, {server.options().version}, 0},
      {{"--reservations"}, {kNoReservations}, 0},
      {{"-r"}, {kNoReservations}, 0},
      {{"--clear-reservations"}, {released}, 0},
      {{"-c"}, {released}, 0},
  };
}

void prepareHome(TempHome& home, const HttpsServer& server) {
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr=" + server.url(),
                      "ca_bundle_path=" + server.caFile()});
}

TEST(QueryCommandsTest, StartsTheServiceOnDemand) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  for (const ToolCase& c : queryCases(server)) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    TempHome home;
    prepareHome(home, server);
    ASSERT_TRUE(KivoTest::noServiceTraces(home));
    expectCase(c, runTool(c.arguments));
    EXPECT_NE(KivoTest::servicePid(home), "") << "no service running afterwards";
    EXPECT_TRUE(KivoTest::pathExists(home.licdDir() + "kivolicd.port"));
    EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "cip.lock"));
  }
}

TEST(QueryCommandsTest, AsksTheRunningService) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  TempHome home;
  prepareHome(home, server);
  ASSERT_EQ(runTool({"-r"}).exitCode, 0);
  const std::string pid = KivoTest::servicePid(home);
  ASSERT_NE(pid, "");
  for (const ToolCase& c : queryCases(server)) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    expectCase(c, runTool(c.arguments));
    EXPECT_EQ(KivoTest::servicePid(home), pid) << "the service was restarted";
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// A service that ends the lines of a message with CR LF: each CR LF is one
// line end; a CR anywhere else is shown escaped, as any control character.
TEST(QueryCommandsTest, CrLfInAServiceMessageEndsItsLines) {
  struct Case {
    std::string message;  // as JSON text
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"res1\\r\\nres2\\r\\nres3", {"res1", "res2", "res3"}},
      {"res1\\r\\nres2\\r", {"res1", "res2"}},
      {"a\\rb\\r\\r\\nc\\u001b[2J\\r\\n", {"a\\x0db\\x0d", "c\\x1b[2J", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempHome home;
    KivoTest::ScriptedService service({KivoTest::frame(KivoTest::statusJson(true, 0, c.message))});
    ASSERT_TRUE(KivoLicenseCore::createDirectories(home.licdDir()));
    ASSERT_TRUE(
        KivoTest::writeTextFile(home.licdDir() + "kivolicd.port", std::to_string(service.port())));
    expectCase({{"-r"}, c.out, 0}, runTool({"-r"}));
  }
}

// An address without a scheme is reached over HTTPS, as the login does.
TEST(QueryCommandsTest, ServerAddressWithoutScheme) {
  HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  const std::string url = server.url();
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60", "ca_bundle_path=" + server.caFile()});
  ASSERT_EQ(runTool({"--set-server-address", url.substr(8)}).exitCode, 0);
  expectCase({{"-S"}, {server.options().version}, 0}, runTool({"-S"}));
  EXPECT_EQ(server.requests().size(), 1u);
}

// A user name is sent as it is, blanks and letters beyond ASCII included,
// and the service reads it whole; refused are control characters and the
// flag text that would end it early.
TEST(QueryCommandsTest, UserNamesWithBlanks) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr="});
  struct Case {
    std::string user;
    std::vector<std::string> arguments;
    ToolCase expected;
  };
  const std::string refused =
      "Invalid user name: white space and control characters are not allowed";
  const std::string juergen = "J\xC3\xBCrgen M\xC3\xBCller \xE7\x94\xB0\xE4\xB8\xAD";
  const std::vector<Case> cases = {
      {"bob\x01", {"-D"}, {{}, {refused}, 1}},
      {"eve -c 3.4.0", {"-c"}, {{}, {"Invalid user name: the text ' -c ' is not allowed"}, 1}},
      {"John Smith", {"-D"}, {{}, {"3.4.0"}, 0}},
      {"John Smith",
       {"--clear-reservations"},
       {{}, {"Released 0 reservations for user John Smith"}, 0}},
      {juergen, {"-c"}, {{}, {"Released 0 reservations for user " + juergen}, 0}},
      {" -o clear_cache -u x ",
       {"-c"},
       {{}, {"Released 0 reservations for user  -o clear_cache -u x "}, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    KivoTest::ProcessOptions options;
    options.environment = {"KIVOLICD_CLIENT_USERNAME=" + c.user};
    expectCase(c.expected, KivoTest::runProcess(KIVOLICENSETOOL_PATH, c.arguments, options));
  }
}

}  // namespace
