// The terms commands where no terminal is involved: output redirected, and
// the acceptance given on the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"
#include "termsoutput.h"

namespace {

using KivoTest::lines;
using KivoTest::ProcessResult;
using KivoTest::TempHome;
using namespace TermsOutput;

TEST(TermsCommandsTest, AlreadyAcceptedAsksNothing) {
  TempHome home;
  prepareHome(home, "true");

  const ProcessResult redirected = runTool({"--show-terms-and-conditions"});
  const std::vector<std::string> out = lines(redirected.out);
  expectTermsBlock(out);
  EXPECT_EQ(afterBlock(out), std::vector<std::string>{kAlreadyAccepted});
  EXPECT_EQ(redirected.exitCode, 0);
}

// Output not on a terminal: the notice instead of the question, and nothing
// is stored. Only exactly "true" counts as accepted.
// The service refuses to store anything but true or false, so the other
// words are in the file before the service starts.
TEST(TermsCommandsTest, RedirectedOutputGetsTheNoticeAndStoresNothing) {
  for (const std::string stored : {"false", "True", "yes"}) {
    SCOPED_TRACE(stored);
    TempHome home;
    prepareHome(home, stored);
    const ProcessResult result = runTool({"--show-terms-and-conditions"});
    const std::vector<std::string> out = lines(result.out);
    expectTermsBlock(out);
    EXPECT_EQ(afterBlock(out), std::vector<std::string>{kRedirected});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(storedAcceptance(home), stored);
    const ProcessResult get = runTool({"--settings", "get", "terms_and_conditions_accepted"});
    EXPECT_EQ(lines(get.out), std::vector<std::string>{stored});
  }
}

TEST(TermsCommandsTest, AcceptStoresAndShowsTheTerms) {
  TempHome home;
  prepareHome(home);
  ASSERT_EQ(storedAcceptance(home), "false");
  const ProcessResult result = runTool({"--accept-terms-and-conditions"});
  const std::vector<std::string> out = lines(result.out);
  expectTermsBlock(out);
  EXPECT_EQ(afterBlock(out), std::vector<std::string>{kAccepted});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(storedAcceptance(home), "true");

  // Accepting twice is no error.
  const ProcessResult again = runTool({"--accept-terms-and-conditions"});
  EXPECT_EQ(afterBlock(lines(again.out)), std::vector<std::string>{kAccepted});
  EXPECT_EQ(again.exitCode, 0);
}

// No installation registered, so no service can be reached.
TEST(TermsCommandsTest, UnreachableService) {
  TempHome home;
  home.writeSettings({"terms_and_conditions_accepted=false"});
  ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "installations.ini", ""));
  const std::string error = KivoTest::noInstallationError(home);
  const std::string hint = KivoTest::noInstallationHint();

  // No terms block when the acceptance was not stored.
  const ProcessResult accept = runTool({"--accept-terms-and-conditions"});
  EXPECT_EQ(lines(accept.out), (std::vector<std::string>{error, hint, kStoreFailed}));
  EXPECT_EQ(accept.err, "");
  EXPECT_EQ(accept.exitCode, 1);

  // Reading fails too: treated as not accepted.
  const ProcessResult show = runTool({"--show-terms-and-conditions"});
  std::vector<std::string> out = lines(show.out);
  expectTermsBlock(out);
  EXPECT_EQ(afterBlock(out), (std::vector<std::string>{error, hint, kRedirected}));
  EXPECT_EQ(show.exitCode, 0);

  EXPECT_EQ(storedAcceptance(home), "false");
  EXPECT_TRUE(KivoTest::noServiceTraces(home));
}

}  // namespace
