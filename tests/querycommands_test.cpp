// The query commands against the bundled service, started on demand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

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
  for (const bool emptyRegistry : {false, true}) {
    if (emptyRegistry) {
      ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "installations.ini", ""));
    }
    for (const std::string action : {"--daemonversion", "-S", "-r", "--clear-reservations"}) {
      SCOPED_TRACE(action + (emptyRegistry ? " with an empty registry" : " without registry"));
      expectCase(
          {{action}, {KivoTest::noInstallationError(home), KivoTest::noInstallationHint()}, 1},
          runTool({action}));
      EXPECT_TRUE(KivoTest::noServiceTraces(home));
    }
  }
}

}  // namespace
