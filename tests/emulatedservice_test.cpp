#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

namespace {

using KivoTest::ProcessResult;
using KivoTest::ReplyStatus;
using KivoTest::requestLine;

// An installation registered as an older version is started on demand by
// the tool with its usual arguments and still behaves as that version.
TEST(EmulatedServiceTest, RegisteredOlderVersionAnswersTheToolInTheOlderForm) {
  KivoTest::TempHome home;
  const ProcessResult registered =
      KivoTest::runProcess(KIVOLICD_PATH, {"--register", "--emulate-version", "3.3.0"});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  home.writeSettings({"on_demand_shutdown_timeout=30"});

  const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
  EXPECT_EQ(KivoTest::lines(result.out), std::vector<std::string>{"3.3.0"}) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);

  // The service the tool started speaks the older form only: it refuses a
  // headered request and replies unframed. Its success above therefore
  // answered a request without the header word.
  const std::string port = KivoTest::readTextFile(home.licdDir() + "kivolicd.port");
  ASSERT_FALSE(port.empty());
  KivoTest::ServiceConnection connection(static_cast<uint16_t>(std::atoi(port.c_str())));
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(KivoTest::headerBytes() + requestLine("daemon_version")));
  std::string reply = connection.receive();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), '{');
  ReplyStatus status = KivoTest::statusOf(reply);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.message,
            "Unsupported protocol header; service version 3.3.0 expects requests without a "
            "header");

  ASSERT_TRUE(connection.send(requestLine("daemon_version")));
  reply = connection.receive();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), '{');
  status = KivoTest::statusOf(reply);
  EXPECT_TRUE(status.success);
  EXPECT_EQ(status.message, "3.3.0");
}

}  // namespace
