// The terms commands: output redirected, the acceptance given on the command
// line, and the answer typed on a terminal (a pseudo-terminal, on Windows a
// pseudo console).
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
using KivoTest::PtyProcess;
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
  KivoTest::TempDir bin;
  const std::string tool = KivoTest::toolWithoutService(KIVOLICENSETOOL_PATH, bin.path());
  ASSERT_FALSE(tool.empty());

  // No terms block when the acceptance was not stored.
  const ProcessResult accept = KivoTest::runProcess(tool, {"--accept-terms-and-conditions"});
  EXPECT_EQ(lines(accept.out), (std::vector<std::string>{error, hint, kStoreFailed}));
  EXPECT_EQ(accept.err, "");
  EXPECT_EQ(accept.exitCode, 1);

  // Reading fails too: treated as not accepted.
  const ProcessResult show = KivoTest::runProcess(tool, {"--show-terms-and-conditions"});
  std::vector<std::string> out = lines(show.out);
  expectTermsBlock(out);
  EXPECT_EQ(afterBlock(out), (std::vector<std::string>{error, hint, kRedirected}));
  EXPECT_EQ(show.exitCode, 0);

  EXPECT_EQ(storedAcceptance(home), "false");
  EXPECT_TRUE(KivoTest::noServiceTraces(home));
}

// No question on a terminal either.
TEST(TermsCommandsTest, AlreadyAcceptedAsksNothingOnATerminal) {
  TempHome home;
  prepareHome(home, "true");
  startService();

  PtyProcess terminal(KIVOLICENSETOOL_PATH, {"--show-terms-and-conditions"});
  EXPECT_EQ(terminal.wait(), 0);
  const std::vector<std::string> ttyOut =
      lines(KivoTest::withoutCarriageReturns(terminal.output()));
  expectTermsBlock(ttyOut);
  EXPECT_EQ(afterBlock(ttyOut), std::vector<std::string>{kAlreadyAccepted});
}

TEST(TermsCommandsTest, AnswerOnATerminal) {
  struct AnswerCase {
    std::string typed;
    std::string lastLine;
    int status;
    std::string stored;
  };
  const std::vector<AnswerCase> cases = {
      {" Y \n", kAccepted, 0, "true"},
      {"n\n", kRejected, 0, "false"},
      {"\n", "Invalid value ''", 1, "True"},
      {"YES\n", kAccepted, 0, "true"},
      {"  No\t\n", kRejected, 0, "false"},
      {"Maybe\n", "Invalid value 'maybe'", 1, "True"},
      {"yy\n", "Invalid value 'yy'", 1, "True"},
      {"\x04", "Invalid value ''", 1, "True"},  // end of input
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments({c.typed}));
    // Not accepted: only exactly "true" is.
    TempHome home;
    prepareHome(home, "True");
    startService();

    PtyProcess terminal(KIVOLICENSETOOL_PATH, {"--show-terms-and-conditions"});
    ASSERT_TRUE(terminal.waitFor(kPrompt)) << terminal.output();
    terminal.write(c.typed);
    EXPECT_EQ(terminal.wait(), c.status);

    const std::vector<std::string> out = lines(KivoTest::withoutCarriageReturns(terminal.output()));
    expectTermsBlock(out);
    ASSERT_GE(out.size(), kBlockLines + 2) << terminal.output();
    EXPECT_EQ(out[kBlockLines], kPrompt);
    EXPECT_EQ(out.back(), c.lastLine) << terminal.output();
    EXPECT_EQ(storedAcceptance(home), c.stored);
  }
}

// No installation registered: the answer typed on a terminal cannot be stored.
TEST(TermsCommandsTest, UnreachableServiceOnATerminal) {
  TempHome home;
  home.writeSettings({"terms_and_conditions_accepted=false"});
  ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "installations.ini", ""));
  const std::string error = KivoTest::noInstallationError(home);
  const std::string hint = KivoTest::noInstallationHint();
  KivoTest::TempDir bin;
  const std::string tool = KivoTest::toolWithoutService(KIVOLICENSETOOL_PATH, bin.path());
  ASSERT_FALSE(tool.empty());

  PtyProcess terminal(tool, {"--show-terms-and-conditions"});
  ASSERT_TRUE(terminal.waitFor(kPrompt)) << terminal.output();
  terminal.write("y\n");
  EXPECT_EQ(terminal.wait(), 1);
  const std::vector<std::string> out = lines(KivoTest::withoutCarriageReturns(terminal.output()));
  expectTermsBlock(out);
  EXPECT_EQ(afterBlock(out),
            (std::vector<std::string>{error, hint, kPrompt, "y", error, hint, kStoreFailed}));

  EXPECT_EQ(storedAcceptance(home), "false");
  EXPECT_TRUE(KivoTest::noServiceTraces(home));
}

}  // namespace
