#include "servicecommandline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivolicensecore/inifileparser.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace Kivolicd {
namespace {

// ---- Command line

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
    ServiceOptions::Mode mode;
    bool noStdout;
    bool registerOnly;
    std::string emulated;
  };
  using Mode = ServiceOptions::Mode;
  const std::vector<Case> cases = {
      {{}, true, Mode::Foreground, false, false, ""},
      {{"--mode", "on-demand", "--nostdout"}, true, Mode::OnDemand, true, false, ""},
      {{"--emulate-version", "3.3.0", "--mode", "foreground"},
       true,
       Mode::Foreground,
       false,
       false,
       "3.3.0"},
      {{"--register", "--emulate-version", "3.3.0"}, true, Mode::Foreground, false, true, "3.3.0"},
      {{"--mode"}, false, Mode::Foreground, false, false, ""},
      {{"--mode", "sometimes"}, false, Mode::Foreground, false, false, ""},
      {{"--emulate-version"}, false, Mode::Foreground, false, false, ""},
      {{"--emulate-version", "three"}, false, Mode::Foreground, false, false, ""},
      {{"--emulate-version", "3.3 -o x"}, false, Mode::Foreground, false, false, ""},
      {{"--bogus"}, false, Mode::Foreground, false, false, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& argument : c.arguments)
      joined += argument + " ";
    SCOPED_TRACE(joined);
    ServiceOptions options;
    std::string error;
    ASSERT_EQ(parseCommandLine(c.arguments, options, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.noStdout, c.noStdout);
    EXPECT_EQ(options.registerOnly, c.registerOnly);
    EXPECT_EQ(options.emulatedVersion, c.emulated);
  }
}

TEST(ServiceCommandLine, RegisterAddsOrReplacesItsSection) {
  KivoTest::TempHome home;
  const std::string registry = home.licdDir() + "installations.ini";
  const std::string resolved = KivoTest::canonicalPath(KIVOLICD_PATH);
  ASSERT_FALSE(resolved.empty());

  KivoTest::ProcessResult result = KivoTest::runProcess(KIVOLICD_PATH, {"--register"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(KivoTest::lines(result.out).size(), 1u) << result.out;
  KivoLicenseCore::IniSections sections;
  ASSERT_TRUE(KivoLicenseCore::IniFileParser(registry).parse(sections));
  EXPECT_EQ(sections[kRegistrySection]["version"], "3.4.0");
  EXPECT_EQ(sections[kRegistrySection]["path"], resolved);
  EXPECT_EQ(sections[kRegistrySection]["source"], "bundled");

  home.registerService("/opt/other/kivolicd", "3.2.0");
  result = KivoTest::runProcess(KIVOLICD_PATH,
                                {"--emulate-version", "3.3.0", "--register", "--nostdout"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
  sections.clear();
  ASSERT_TRUE(KivoLicenseCore::IniFileParser(registry).parse(sections));
  EXPECT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[kRegistrySection]["version"], "3.3.0");
  // A launcher that starts this program as 3.3.0 with the arguments it gets.
  const std::string launcher =
      home.licdDir() + "kivolicd-emulate-3.3.0" + KivoTest::programSuffix();
  EXPECT_EQ(sections[kRegistrySection]["path"], launcher);
  EXPECT_TRUE(KivoTest::isExecutableFile(launcher));
  result = KivoTest::runProcess(launcher, {"--bogus"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.err.find("Unknown argument '--bogus'"), std::string::npos) << result.err;
  EXPECT_EQ(sections["kivolicd-3.2.0"]["path"], "/opt/other/kivolicd");
}

// Arguments and folder names reach the terminal escaped, as the tool shows
// outside text. The home's name holds a C1 control, which every system
// allows in a folder name.
TEST(ServiceCommandLine, OutsideTextInMessagesIsEscaped) {
  KivoTest::TempHome home(std::string("home\xc2\x9b") + "31m");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string shown;  // on standard error for a failure, else on standard output
  };
  const std::vector<Case> cases = {
      {{"--mode", "\x1b[31m"}, 2, "Unknown mode '\\x1b[31m'"},
      {{"--emulate-version", "3.3\x1b[2J"},
       2,
       "Invalid version '3.3\\x1b[2J' for --emulate-version"},
      {{"--nostdout\x07"}, 2, "Unknown argument '--nostdout\\x07'"},
      {{"--register"}, 0, "home\\xc2\\x9b31m"},
      {{"--unregister"}, 0, "home\\xc2\\x9b31m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const KivoTest::ProcessResult result = KivoTest::runProcess(KIVOLICD_PATH, c.arguments);
    EXPECT_EQ(result.exitCode, c.status);
    const std::string& shown = c.status == 0 ? result.out : result.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b"}) {
      EXPECT_EQ((result.out + result.err).find(raw), std::string::npos) << result.out << result.err;
    }
  }
}

TEST(ServiceCommandLine, UsageErrorsExitWithStatusTwo) {
  KivoTest::TempHome home;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "Unknown argument '--bogus'", ""},
      {{"--mode", "sometimes"}, 2, "Unknown mode 'sometimes'", ""},
      {{"--mode"}, 2, "Missing value for --mode", ""},
      {{"--nostdout", "--bogus"}, 2, "", ""},
      {{"--help"}, 0, "", "--unregister"},
      {{"--help"}, 0, "", "kivolicd --stop"},
      {{"--version"}, 0, "", "kivolicd 3.4.0\n"},
      {{"--emulate-version", "3.3.0", "--version"}, 0, "", "kivolicd 3.3.0\n"},
      {{"--version", "--nostdout"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    const KivoTest::ProcessResult result = KivoTest::runProcess(KIVOLICD_PATH, c.arguments);
    EXPECT_EQ(result.exitCode, c.status) << c.arguments.front();
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    }
  }
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir()));
}

TEST(ServiceCommandLine, WithoutSectionsDropsOnlyThoseSections) {
  const std::string content =
      "[a]\npath=/a\n\n[kivolicd-bundled]\nversion=3.4.0\npath=/b\n[/kivolicd-bundled]\n"
      "; kept\n[c]\npath=/c\n";
  EXPECT_EQ(withoutSections(content, {"kivolicd-bundled"}),
            "[a]\npath=/a\n\n; kept\n[c]\npath=/c\n");
  EXPECT_EQ(withoutSections(content, {"a", "c"}),
            "[kivolicd-bundled]\nversion=3.4.0\npath=/b\n[/kivolicd-bundled]\n; kept\n");
  EXPECT_EQ(withoutSections(content, {"none"}), content);
}

// Each row starts from a fresh home; the other registration always survives.
TEST(ServiceCommandLine, UnregisterRemovesOnlyThisProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> registerArguments;  // empty: not registered
    std::string out;
  };
  const std::vector<Case> cases = {
      {"registered", {"--register"}, "Unregistered [kivolicd-bundled]"},
      {"emulated", {"--register", "--emulate-version", "3.3.0"}, "Unregistered [kivolicd-bundled]"},
      {"not registered", {}, "was not registered in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivoTest::TempHome home;
    const std::string registry = home.licdDir() + "installations.ini";
    home.registerService("/opt/other/kivolicd", "3.2.0");
    if (!c.registerArguments.empty()) {
      ASSERT_EQ(KivoTest::runProcess(KIVOLICD_PATH, c.registerArguments).exitCode, 0);
    }
    const KivoTest::ProcessResult result = KivoTest::runProcess(KIVOLICD_PATH, {"--unregister"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_EQ(KivoTest::lines(result.out).size(), 1u) << result.out;
    KivoLicenseCore::IniSections sections;
    ASSERT_TRUE(KivoLicenseCore::IniFileParser(registry).parse(sections));
    EXPECT_EQ(sections.count(kRegistrySection), 0u);
    EXPECT_EQ(sections["kivolicd-3.2.0"]["path"], "/opt/other/kivolicd");
  }
  // Another program's bundled entry is not this program's.
  KivoTest::TempHome home;
  home.registerService("/opt/other/kivolicd", "3.2.0");  // creates the folder
  ASSERT_TRUE(KivoTest::writeTextFile(
      home.licdDir() + "installations.ini",
      "[" + std::string(kRegistrySection) + "]\nversion=3.4.0\npath=/opt/other/kivolicd\n"));
  const KivoTest::ProcessResult result = KivoTest::runProcess(KIVOLICD_PATH, {"--unregister"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("was not registered"), std::string::npos) << result.out;
  KivoLicenseCore::IniSections sections;
  ASSERT_TRUE(KivoLicenseCore::IniFileParser(home.licdDir() + "installations.ini").parse(sections));
  EXPECT_EQ(sections[kRegistrySection]["path"], "/opt/other/kivolicd");
}

}  // namespace
}  // namespace Kivolicd
