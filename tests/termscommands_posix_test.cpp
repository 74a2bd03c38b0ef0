// The terms question with an answer that is not typed: a shell gives the
// tool the terminal for its output and /dev/zero for its input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"
#include "termsoutput.h"

namespace {

using KivoTest::PtyProcess;
using KivoTest::TempHome;
using namespace TermsOutput;

// An answer without end (no line end ever comes) is cut at its bound: it is
// refused and the tool ends instead of growing.
TEST(TermsCommandsPosixTest, EndlessAnswerIsCutAndRefused) {
  TempHome home;
  prepareHome(home);
  startService();

  PtyProcess terminal("/bin/sh", {"-c", std::string("exec '") + KIVOLICENSETOOL_PATH +
                                            "' --show-terms-and-conditions </dev/zero"});
  // A tool without the bound would grow until this guard kills it.
  EXPECT_EQ(terminal.wait(15000), 1);
  const std::vector<std::string> out =
      KivoTest::lines(KivoTest::withoutCarriageReturns(terminal.output()));
  expectTermsBlock(out);
  ASSERT_GE(out.size(), kBlockLines + 2);
  EXPECT_EQ(out[kBlockLines], kPrompt);
  EXPECT_EQ(out.back().rfind("Invalid value '", 0), 0u);
  EXPECT_EQ(storedAcceptance(home), "false");
}

}  // namespace
