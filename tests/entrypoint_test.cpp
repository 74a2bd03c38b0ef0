/*
 * Runs the tool, and in two tests the service program too, and compares exit code, standard output
 * and standard error with what a script relies on: the first argument picks the action, a missing
 * or unknown action is reported on standard output with exit code 1, and output that cannot be
 * written is an error. The fixture gives each of its tests a fresh home; the last test builds its
 * own, because the name of the home is what it looks for, and reads a terminal screen instead of
 * captured output.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

// Compared whole, in this order. Neighbouring literals without a comma between them form one
// output line, so a comma lost at the end of an entry would join two lines.
const char* const kHelp[] = {
    "Usage:",
    "     kivolicensetool <Action> [params]",
    "   Where 'Action' is:",
    "     -h or --help                     : Prints out the tool's help text",
    "     -v or --version                  : Prints out kivolicensetool version",
    "     -S or --serverversion            : Prints out License Server version",
    "     -D or --daemonversion            : Prints out the License Service (daemon) version",
    "     -l or --login                    : Login with your Kivo Account for cloud usage",
    "     -r or --reservations             : Prints out the list of active reservations",
    "     -c or --clear-reservations       : Releases license reservations for the current user",
    "     --settings                       : Set or get settings values",
    "     --get-server-address             : Get address of the license server",
    "     --set-server-address <URL>       : Set address of the license server",
    "     --migrate-settings <src> <keys>  : Migrate License Service settings from the input file "
    "<src>.",
    "                                          Optional <keys> can be given as comma separated "
    "list of keys",
    "                                          which will be force updated even if the current "
    "License Service",
    "                                          contains the given settings.",
    "     --show-terms-and-conditions      : Shows the terms and conditions of the service",
    "     --accept-terms-and-conditions    : Accepts the terms and conditions of the service",
    "     --status [--json]                : Shows why the tool works or not (--json: as JSON)",
    "     --logout                         : Removes the stored Kivo Account token",
    "   Example:",
    "     > kivolicensetool --daemonversion                         : Prints out a daemon version "
    "number",
    "     > kivolicensetool --settings set request_timeout 60 Y     : Update the request_timeout "
    "value",
    "     > kivolicensetool --settings get request_timeout          : Prints out the "
    "request_timeout value",
};

KivoTest::ProcessResult runTool(const std::vector<std::string>& arguments) {
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments);
}

// GoogleTest builds this fixture anew for each test, before its body runs, so the tests do not
// share a home.
class EntryPointTest : public ::testing::Test {
 protected:
  KivoTest::TempHome home_;
};

TEST_F(EntryPointTest, NoArgument) {
  const KivoTest::ProcessResult result = runTool({});
  EXPECT_EQ(result.out, "No arguments given\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 1);
}

TEST_F(EntryPointTest, HelpPrintsUsageWhateverFollows) {
  std::string expected;
  for (const char* line : kHelp)
    expected += std::string(line) + "\n";
  // The first list spells out its type, because a bare {"-h"} gives the compiler nothing to deduce
  // the element type from.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--help", "--version", "x"}, {"-h", ""}}) {
    const KivoTest::ProcessResult result = runTool(arguments);
    EXPECT_EQ(result.out, expected) << arguments[0];
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST_F(EntryPointTest, VersionFormsAreIdentical) {
  const KivoTest::ProcessResult shortForm = runTool({"-v"});
  const KivoTest::ProcessResult longForm = runTool({"--version", "--help"});
  EXPECT_EQ(shortForm.out, longForm.out);
  EXPECT_EQ(shortForm.exitCode, 0);
  EXPECT_EQ(longForm.exitCode, 0);
  EXPECT_EQ(shortForm.err + longForm.err, "");
  const std::vector<std::string> lines = KivoTest::lines(shortForm.out);
  // Stops the test here if a line is missing, as the checks below index up to lines[2].
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "kivolicensetool v3.4.0 - Copyright (c) Kivo. Licensed under the Apache "
            "License, Version 2.0.");
  // regex_match must cover the whole line, so extra text after the 40 digits fails as well.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("From revision: [0-9a-f]{40}"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Build date: \d{4}-\d\d-\d\d)"))) << lines[2];
}

TEST_F(EntryPointTest, UnknownActionsAreRejected) {
  // Near misses of real actions: other case ("-V", "-s"), a missing dash ("-settings"), a value
  // attached ("--help=1"), two letters in one ("-hv"), and an empty text. The valid "--help" that
  // follows each one must not rescue the run.
  for (const char* argument :
       {"--VERSION", "-V", "version", "--versions", "-s", "-d", "-R", "-C", "", "-settings",
        "--help=1", "-hv", "--Login", "--STATUS", "--logout=1", "-status"}) {
    const KivoTest::ProcessResult result = runTool({argument, "--help"});
    EXPECT_EQ(result.out, "Invalid parameters\n") << "'" << argument << "'";
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 1) << argument;
  }
}

// Output that never arrives is a failure a script must see, whichever way
// the program ends: returning from main, exit() after the usage text or a
// query answered by the service.
TEST_F(EntryPointTest, LostOutputIsAFailure) {
  // "--daemonversion" needs a service to ask; with the 60 s timeout the one started by the
  // delivered run can serve the refused run too.
  home_.registerService(KIVOLICD_PATH);
  home_.writeSettings({"on_demand_shutdown_timeout=60"});
  struct LostCase {
    const char* program;
    // The name the program puts before its error line.
    const char* name;
    std::vector<std::string> arguments;
  };
  const LostCase cases[] = {
      {KIVOLICENSETOOL_PATH, "kivolicensetool", {"--version"}},
      {KIVOLICENSETOOL_PATH, "kivolicensetool", {"--help"}},
      {KIVOLICENSETOOL_PATH, "kivolicensetool", {"--daemonversion"}},
      {KIVOLICENSETOOL_PATH, "kivolicensetool", {"--get-server-address"}},
      {KIVOLICD_PATH, "kivolicd", {"--version"}},
      {KIVOLICD_PATH, "kivolicd", {"--help"}},
  };
  KivoTest::ProcessOptions refused;
  refused.outputRefused = true;
  for (const LostCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + KivoTest::joinArguments(c.arguments));
    // The same run with its output delivered succeeds.
    ASSERT_EQ(KivoTest::runProcess(c.program, c.arguments).exitCode, 0);
    // Differs from the run before only in the refused output, which ties exit code 1 to the lost
    // text.
    const KivoTest::ProcessResult result = KivoTest::runProcess(c.program, c.arguments, refused);
    EXPECT_EQ(result.exitCode, 1);
    // rfind with start position 0 tests for a prefix; the reason after the colon is left open.
    EXPECT_EQ(result.err.rfind(std::string(c.name) + ": Cannot write to standard output: ", 0), 0u)
        << result.err;
    EXPECT_EQ(KivoTest::lines(result.err).size(), 1u) << result.err;
  }
}

// A terminal shows letters beyond ASCII as they are, in the tool's lines
// and the service program's alike (a Windows console reads bytes in its own
// code page, so it must be given wide text).
TEST(TerminalTextTest, NonAsciiTextShowsAsItIs) {
  const std::string name = "Kivo T\xc3\xb6\xc3\xb6l \xe7\x94\xb0\xe4\xb8\xad";  // "Kivo Tööl 田中"
  // The name is used for the home itself, so it shows up in the paths that both commands print.
  KivoTest::TempHome home(name);
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {KIVOLICENSETOOL_PATH, {"--status"}},
      {KIVOLICD_PATH, {"--unregister"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.first) + " " + KivoTest::joinArguments(run.second));
    KivoTest::PtyProcess terminal(run.first, run.second);
    terminal.wait();
    std::string shown;
    // A line feed follows each screen line, so a name broken over two lines of the terminal would
    // not be found.
    for (const std::string& line : terminal.screen())
      shown += line + "\n";
    EXPECT_NE(shown.find(name), std::string::npos) << shown;
  }
}

}  // namespace
