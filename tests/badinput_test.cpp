/*
 * Runs the tool as a child process with bad arguments, oversized requests, malformed replies and
 * unusable port files, and checks the exit code, the printed line and what is left on disk.
 * prepareHome() registers the service program in a temporary home, so a tool run can start it on
 * demand; the reply test leaves that out and points the port file at a ScriptedService instead.
 * Tests that expect a refusal without a trace run their accepted request last, since that one
 * brings up the service.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivolicensecore/utils.h"
#include "support/process.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::lines;
using KivoTest::ProcessResult;
using KivoTest::readTextFile;
using KivoTest::TempHome;
using KivoTest::writeTextFile;

// Also counts in the expected request size below: the name is part of the request line, so the
// tool and requestLine() must be given the same one.
const char kUser[] = "alice";

ProcessResult runTool(const std::vector<std::string>& arguments) {
  KivoTest::ProcessOptions options;
  options.environment = {std::string("KIVOLICD_CLIENT_USERNAME=") + kUser};
  return KivoTest::runProcess(KIVOLICENSETOOL_PATH, arguments, options);
}

// Lines before the last are passed over. Output with no lines gives "", since back() on an empty
// vector is undefined.
std::string lastLine(const ProcessResult& result) {
  const std::vector<std::string> all = lines(result.out);
  return all.empty() ? std::string() : all.back();
}

std::string portFile(const TempHome& home) {
  return home.licdDir() + "kivolicd.port";
}

// A registered service that stays up for the whole test once started.
void prepareHome(TempHome& home) {
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr=https://127.0.0.1:9"});
}

TEST(BadInputTest, InvalidUtf8ArgumentsAreRefusedBeforeAnythingIsSentOrWritten) {
  TempHome home;
  prepareHome(home);
  // The source file exists and holds the requested key, which leaves the bad key list as the only
  // reason to refuse the migration.
  const std::string source = home.path() + "/old.ini";
  ASSERT_TRUE(writeTextFile(source, "[KivoLicenseDaemon]\nrequest_timeout=77\n"));
  const std::string settingsBefore = readTextFile(KivoTest::settingsFile(home));
  const std::string notUtf8 = "ab\xff\xfe";
  const std::string keyError = "Invalid settings key: the text is not valid UTF-8";
  const std::vector<KivoTest::ToolCase> cases = {
      {{"--settings", "get", notUtf8}, {keyError}, 1},
      {{"--settings", "set", notUtf8, "1", "Y"}, {keyError}, 1},
      // A cut sequence and an overlong encoding of "/".
      {{"--settings", "set", "request_timeout", "4\xc3", "Y"},
       {"Invalid settings value: the text is not valid UTF-8"},
       1},
      {{"--set-server-address", "https://\xc0\xaf"},
       {"Invalid server address: the text is not valid UTF-8"},
       1},
      {{"--migrate-settings", source, "request_timeout," + notUtf8},
       {"Invalid list of settings keys: the text is not valid UTF-8"},
       1},
  };
  for (const KivoTest::ToolCase& c : cases) {
    SCOPED_TRACE(KivoTest::joinArguments(c.arguments));
    const ProcessResult result = runTool(c.arguments);
    EXPECT_EQ(lines(result.out), c.out);
    EXPECT_EQ(result.exitCode, c.status);
    EXPECT_TRUE(KivoTest::noServiceTraces(home)) << "a service was looked for";
    EXPECT_EQ(readTextFile(KivoTest::settingsFile(home)), settingsBefore);
  }
  // Valid UTF-8 beyond ASCII passes the check and reaches the service.
  const ProcessResult accepted = runTool({"--settings", "set", "hw_id", "gr\xc3\xbc\xc3\x9f", "Y"});
  EXPECT_EQ(accepted.exitCode, 0) << accepted.out;
  std::string stored;
  EXPECT_TRUE(KivoTest::readIniValue(KivoTest::settingsFile(home), "hw_id", stored));
  EXPECT_EQ(stored, "gr\xc3\xbc\xc3\x9f");
}

TEST(BadInputTest, RequestsOverTheServiceLimitAreRefusedBeforeSending) {
  TempHome home;
  prepareHome(home);
  const std::string settingsBefore = readTextFile(KivoTest::settingsFile(home));
  // The service counts the 4-byte header word.
  const size_t limit = 65536;
  // The two spaces after "-value" enclose an empty value, so this is the request without its
  // value.
  const std::string tail = " -key hw_id -value  -settings-type 1";
  // A value of n bytes makes a request of fixed + n bytes, header word included.
  const size_t fixed = KivoTest::requestLine("set_settings", tail, kUser).size() + 4;

  const std::string tooLong(131000, 'v');
  const ProcessResult refused = runTool({"--settings", "set", "hw_id", tooLong, "Y"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(lastLine(refused), "The request is " + std::to_string(fixed + tooLong.size()) +
                                   " bytes long; the license service accepts at most 65536 bytes");
  EXPECT_TRUE(KivoTest::noServiceTraces(home)) << "a service was looked for";
  EXPECT_EQ(readTextFile(KivoTest::settingsFile(home)), settingsBefore);

  // fixed + (65536 - fixed + 1) = 65537 bytes, the smallest request to be refused.
  const std::string oneOver(limit - fixed + 1, 'v');
  const ProcessResult justOver = runTool({"--settings", "set", "hw_id", oneOver, "Y"});
  EXPECT_EQ(justOver.exitCode, 1);
  EXPECT_EQ(lastLine(justOver),
            "The request is 65537 bytes long; the license service accepts at most 65536 bytes");
  EXPECT_TRUE(KivoTest::noServiceTraces(home));

  // Exactly at the limit the service takes the request and stores the value.
  const std::string atLimit(limit - fixed, 'v');
  const ProcessResult accepted = runTool({"--settings", "set", "hw_id", atLimit, "Y"});
  EXPECT_EQ(accepted.exitCode, 0) << accepted.out.substr(0, 400);
  std::string stored;
  EXPECT_TRUE(KivoTest::readIniValue(KivoTest::settingsFile(home), "hw_id", stored));
  EXPECT_EQ(stored, atLimit);
}

TEST(BadInputTest, RepliesThatAreNotAStatusGiveAClearLine) {
  // Bytes without a frame, a frame that holds no JSON, an array instead of an object, a response
  // without "status", and a "success" that is a string. The lengths 19 and 6 are given because the
  // zero byte inside each literal would otherwise end the text after 2 and 4 bytes.
  const std::vector<std::string> replies = {
      std::string("\x13\x37\x00\xfe random bytes \xff", 19),
      KivoTest::frame(std::string("\xde\xad\xbe\xef\x00\x01", 6)),
      KivoTest::frame("[1, 2, 3]"),
      KivoTest::frame(R"({"service_response":{"service_version":"3.4.0"}})"),
      KivoTest::frame(R"({"service_response":{"status":{"success":"yes","message":"m"}}})"),
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    TempHome home;
    KivoTest::ScriptedService service({reply});
    ASSERT_TRUE(KivoLicenseCore::createDirectories(home.licdDir()));
    // The tool finds the service through this file, so it connects to the scripted one.
    ASSERT_TRUE(writeTextFile(portFile(home), std::to_string(service.port())));
    const ProcessResult result = runTool({"--daemonversion"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(lastLine(result), "Unexpected reply from the license service") << result.out;
    // One request means the tool does not ask again after a reply it cannot use.
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

TEST(BadInputTest, UnusablePortFileWithoutAServiceIsReplacedOnTheFirstRun) {
  for (const std::string content : {"0", "   \n", "abc"}) {
    SCOPED_TRACE("port file: \"" + content + "\"");
    TempHome home;
    prepareHome(home);
    ASSERT_TRUE(writeTextFile(portFile(home), content));
    const ProcessResult result = runTool({"--daemonversion"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(lastLine(result), "3.4.0");
    // New content and a service pid together show that the tool got past the bad file and started
    // a service.
    EXPECT_NE(readTextFile(portFile(home)), content);
    EXPECT_NE(KivoTest::servicePid(home), "");
  }
}

TEST(BadInputTest, UnusablePortFileOfARunningServiceIsNamed) {
  TempHome home;
  prepareHome(home);
  // This run starts the service; its pid, compared after each round, shows that it was neither
  // stopped nor replaced.
  ASSERT_EQ(runTool({"--daemonversion"}).exitCode, 0);
  const std::string pid = KivoTest::servicePid(home);
  ASSERT_NE(pid, "");
  const std::string expected = "The license service is running, but its port file \"" +
                               portFile(home) + "\" holds no usable port";
  for (const std::string content : {"0", "   ", "abc"}) {
    SCOPED_TRACE("port file: \"" + content + "\"");
    ASSERT_TRUE(writeTextFile(portFile(home), content));
    // Every run says so; none takes the file away from the running service.
    for (int run = 0; run < 2; ++run) {
      const ProcessResult result = runTool({"--daemonversion"});
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(lastLine(result), expected) << result.out;
      EXPECT_EQ(readTextFile(portFile(home)), content);
    }
    EXPECT_EQ(KivoTest::servicePid(home), pid);
  }
}

TEST(BadInputTest, ControlCharactersOfAnEchoedPathAreEscaped) {
  TempHome home;
  prepareHome(home);
  // The C++ escapes end before "[" and "z", which are not hex digits, so the path holds the single
  // bytes 0x1b and 0x07. The tool must print each as four visible characters, or a terminal would
  // act on them: ESC [2J clears the screen.
  const ProcessResult result = runTool({"--migrate-settings", "/nonexistent/a\x1b[2J\x07z.ini"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(lastLine(result), "Failed to migrate settings from: /nonexistent/a\\x1b[2J\\x07z.ini");
}

}  // namespace
