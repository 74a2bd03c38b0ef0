#ifndef KIVOTEST_TERMSOUTPUT_H_
#define KIVOTEST_TERMSOUTPUT_H_

// What the terms commands print and store, for their tests with and without
// a terminal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace TermsOutput {

inline const char kPrompt[] = "Do you accept the above terms? [y|n]";
inline const char kAccepted[] = "Terms and Conditions accepted by user.";
inline const char kRejected[] = "Terms and Conditions rejected by user.";
inline const char kAlreadyAccepted[] = "Terms and Conditions already accepted by user.";
inline const char kRedirected[] =
    "Output device does not appear to be associated with a terminal. The Terms and Conditions "
    "can be accepted with the '--accept-terms-and-conditions' option.";
inline const char kStoreFailed[] = "Failed to store Terms and Conditions acceptance: ";
inline constexpr size_t kBlockLines = 7;

inline KivoTest::ProcessResult runTool(const std::vector<std::string>& arguments) {
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments);
}

inline std::string storedAcceptance(const KivoTest::TempHome& home) {
  std::string value;
  EXPECT_TRUE(
      KivoTest::readIniValue(KivoTest::settingsFile(home), "terms_and_conditions_accepted", value));
  return value;
}

inline void prepareHome(KivoTest::TempHome& home, const std::string& accepted = "false") {
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr=https://127.0.0.1:9",
                      "terms_and_conditions_accepted=" + accepted});
}

// Starts the home's service before a test on a terminal: a start slower than
// the start-up note's delay (a loaded machine, Wine) would put the note on
// the terminal between the block and the question.
inline void startService() {
  EXPECT_EQ(runTool({"--daemonversion"}).out, "3.4.0\n");
}

// The seven lines of the terms block, starting at out[0].
inline void expectTermsBlock(const std::vector<std::string>& out) {
  ASSERT_GE(out.size(), kBlockLines);
  EXPECT_EQ(out[0],
            "The full Terms and Conditions are available in: "
            "'https://www.kivo.example/legal/license-service-terms'");
  EXPECT_EQ(out[1], "");
  EXPECT_GT(out[2].size(), 150u);
  EXPECT_EQ(out[2].find("[x] "), std::string::npos);
  EXPECT_EQ(out[3], "");
  EXPECT_EQ(out[4].rfind("[x] ", 0), 0u) << out[4];
  EXPECT_LT(out[4].size(), 150u);
  EXPECT_EQ(out[5].rfind("[x] ", 0), 0u) << out[5];
  EXPECT_GT(out[5].size(), 250u);
  EXPECT_EQ(out[6], "");
}

inline std::vector<std::string> afterBlock(const std::vector<std::string>& out) {
  if (out.size() < kBlockLines)
    return {};
  return std::vector<std::string>(out.begin() + kBlockLines, out.end());
}

}  // namespace TermsOutput

#endif  // KIVOTEST_TERMSOUTPUT_H_
