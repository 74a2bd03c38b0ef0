// Held connections beyond what the service may keep: its descriptor limit,
// set through prlimit, makes connections run short after about a hundred.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "heldconnections_test.h"
#include "support/httpsserver.h"
#include "support/platform.h"

namespace KivoTest {
namespace {

TEST(HeldConnectionsPosix, OldestConnectionWithoutARequestIsClosedWhenConnectionsRunShort) {
  HttpsServer::Options options;
  // Keeps a --serverversion call mid-exchange while the others arrive.
  options.replyDelayMs = 3000;
  HttpsServer server(options);
  ASSERT_TRUE(server.started()) << server.error();
  TempHome home;
  const std::string limited = writeWrapperScript(home.path() + "/limited-kivolicd", "prlimit",
                                                 {"--nofile=160:160", KIVOLICD_PATH});
  ASSERT_NE(limited, "");
  home.registerService(limited);
  home.writeSettings({"on_demand_shutdown_timeout=60", "server_addr=" + server.url(),
                      "ca_bundle_path=" + server.caFile()});
  ASSERT_EQ(runToolAnsweringSoon({"--daemonversion"}).exitCode, 0);
  const uint16_t port = servicePort(home);

  Trickler oldest(port, headerBytes() + requestLine("daemon_version").substr(0, 20));
  auto midExchange =
      std::async(std::launch::async, [] { return runToolAnsweringSoon({"--serverversion"}); });
  ASSERT_TRUE(
      waitUntil([&server] { return server.requests().size() == 1; }, std::chrono::seconds(15)));
  auto held = holdConnections(port, 200);

  EXPECT_TRUE(oldest.dropped());
  const ProcessResult answered = midExchange.get();
  EXPECT_EQ(answered.exitCode, 0) << answered.err;
  EXPECT_EQ(lines(answered.out), std::vector<std::string>{server.options().version});
  // Oldest first: the first held connection has made room, the last is served.
  EXPECT_EQ(held.front()->receive(300, 5000), "");
  EXPECT_TRUE(held.front()->closedByPeer());
  EXPECT_EQ(held.back()->ask(headerBytes() + requestLine("daemon_version")).message, "3.4.0");
  const ProcessResult next = runToolAnsweringSoon({"--daemonversion"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(lines(next.out), std::vector<std::string>{"3.4.0"});
}

}  // namespace
}  // namespace KivoTest
