// The terms question answered on a terminal, driven through a pseudo-terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"
#include "termsoutput.h"

namespace {

using KivoTest::lines;
using KivoTest::PtyProcess;
using KivoTest::TempHome;
using namespace TermsOutput;

// No question on a terminal either.
TEST(TermsCommandsTest, AlreadyAcceptedAsksNothingOnATerminal) {
  TempHome home;
  prepareHome(home, "true");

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

  PtyProcess terminal(KIVOLICENSETOOL_PATH, {"--show-terms-and-conditions"});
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
