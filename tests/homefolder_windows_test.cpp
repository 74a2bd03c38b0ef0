/*
 * Takes one home folder with a non-ASCII name through the life of its files: registration, service
 * start, settings, migration, account status, logout and service stop. The steps of the single
 * test build on each other and cannot be reordered: the tool needs the registered service, the
 * migration replaces the value set just before, and the logout removes the account file the status
 * call has read. Files are checked on disk as well as through the programs' output, including
 * their CR LF line ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::lines;
using KivoTest::pathExists;
using KivoTest::ProcessResult;
using KivoTest::readTextFile;
using KivoTest::TempHome;

ProcessResult runTool(const std::vector<std::string>& arguments) {
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments);
}

// Every line ends in CR LF, the last one included, and there is a line.
bool everyLineEndsInCrLf(const std::string& text) {
  // The empty check comes first because back() needs at least one character. A last line without a
  // newline fails here, since the loop below looks only at newlines.
  if (text.empty() || text.back() != '\n')
    return false;
  // "a\r\nb\n" passes at index 2 and fails at index 4, where 'b' comes before the newline. A
  // newline at index 0 has nothing before it, so it fails without reading text[-1].
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r')
      return false;
  }
  return true;
}

// Compares whole lines, so a path or address with anything after it does not count as found.
bool hasLine(const std::string& out, const std::string& line) {
  const std::vector<std::string> all = lines(out);
  return std::find(all.begin(), all.end(), line) != all.end();
}

struct HomeName {
  const char* label;
  const char* name;  // UTF-8
};

// Names the case in CTest's listing instead of its bytes.
void PrintTo(const HomeName& home, std::ostream* out) {
  *out << home.label;
}

class NonAsciiHome : public ::testing::TestWithParam<HomeName> {};

// Every file the tool and the service write or read lives below the home:
// a name outside ASCII must survive each of them.
TEST_P(NonAsciiHome, EveryFileOperationWorks) {
  TempHome home(GetParam().name);
  const std::string registry = home.licdDir() + "installations.ini";
  // Registered by the service program itself, so that the program has to create the registry below
  // the non-ASCII folder and name that path in its output.
  const ProcessResult registered = KivoTest::runProcess(KIVOLICD_PATH, {"--register"});
  ASSERT_EQ(registered.exitCode, 0) << registered.out << registered.err;
  EXPECT_NE(registered.out.find(registry), std::string::npos) << registered.out;
  EXPECT_TRUE(everyLineEndsInCrLf(readTextFile(registry))) << readTextFile(registry);

  // The port file and the process id are looked up after this call because it needs a running
  // service to answer.
  const ProcessResult version = runTool({"--daemonversion"});
  EXPECT_EQ(version.out, "3.4.0\n") << version.err;
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_TRUE(pathExists(home.licdDir() + "kivolicd.port"));
  EXPECT_FALSE(KivoTest::servicePid(home).empty());

  const std::string settings = KivoTest::settingsFile(home);
  const ProcessResult set = runTool({"--settings", "set", "request_timeout", "30", "Y"});
  EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "30\n");
  EXPECT_TRUE(everyLineEndsInCrLf(readTextFile(settings)));

  const std::string oldFile = home.path() + "/old.ini";
  // Bare LF ends and a value other than the 30 set above: reading 90 proves the migration took
  // effect, and the settings file must still come out in CR LF.
  ASSERT_TRUE(KivoTest::writeTextFile(
      oldFile, "[KivoLicenseDaemon]\nrequest_timeout=90\n[/KivoLicenseDaemon]\n"));
  const ProcessResult migrated = runTool({"--migrate-settings", oldFile, "request_timeout"});
  EXPECT_EQ(migrated.exitCode, 0) << migrated.out << migrated.err;
  EXPECT_EQ(runTool({"--settings", "get", "request_timeout"}).out, "90\n");
  EXPECT_TRUE(everyLineEndsInCrLf(readTextFile(settings)));

  const std::string account = home.kivoDir() + "kivoaccount.ini";
  // Written by hand instead of by a login, so no server is needed for the status and logout steps.
  ASSERT_TRUE(KivoTest::writeTextFile(
      account, "[KivoAccount]\r\nemail=user@example.org\r\njwt=eyJ0b2tlbg\r\nu=\r\n\r\n"));
  const ProcessResult status = runTool({"--status"});
  EXPECT_TRUE(hasLine(status.out, "Settings file: " + settings)) << status.out;
  EXPECT_TRUE(hasLine(status.out, "Kivo Account: user@example.org")) << status.out;
  const ProcessResult logout = runTool({"--logout"});
  EXPECT_EQ(logout.out, "Logged out of the Kivo Account user@example.org.\n") << logout.err;
  EXPECT_EQ(logout.exitCode, 0);
  EXPECT_FALSE(pathExists(account));

  // The service's lock file goes with the service.
  home.stopServices();
  // Polled for up to 10 s, as the file may still be there when stopServices returns.
  EXPECT_TRUE(KivoTest::waitUntil([&home] { return !pathExists(home.licdDir() + "kivolicd.lock"); },
                                  std::chrono::seconds(10)));
}

// The first name mixes ASCII letters with one two-byte character; the second is four three-byte
// characters with no ASCII at all.
INSTANTIATE_TEST_SUITE_P(Names, NonAsciiHome,
                         ::testing::Values(HomeName{"Latin", "J\xC3\xBCrgen"},
                                           HomeName{"Cjk",
                                                    "\xE5\xB1\xB1\xE7\x94\xB0\xE5\xA4\xAA"
                                                    "\xE9\x83\x8E"}),
                         [](const ::testing::TestParamInfo<HomeName>& info) {
                           // GoogleTest allows only ASCII letters, digits and underscores in this
                           // suffix, which the label meets and the name does not.
                           return std::string(info.param.label);
                         });

}  // namespace
