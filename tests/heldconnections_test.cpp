// The tool against the bundled service while other connections of the same
// user are held open: idle ones, slow ones, and more than the service may
// keep.
#include "heldconnections_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kivolicensecore/socketio.h"
#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

namespace KivoTest {

ProcessResult runToolAnsweringSoon(const std::vector<std::string>& arguments) {
  ProcessOptions options;
  // Far above a call's usual time, far below the minute a held connection
  // could delay it by.
  options.environment = {"KIVOLICD_CLIENT_REPLY_TIMEOUT=20"};
  return runProcess(KIVOLICENSETOOL_PATH, arguments, options);
}

uint16_t servicePort(const TempHome& home) {
  return static_cast<uint16_t>(std::stoi(readTextFile(home.licdDir() + "kivolicd.port")));
}

std::vector<std::unique_ptr<ServiceConnection>> holdConnections(uint16_t port, size_t count) {
  std::vector<std::unique_ptr<ServiceConnection>> held;
  for (size_t i = 0; i < count; ++i) {
    held.push_back(std::make_unique<ServiceConnection>(port));
    if (!held.back()->connected())
      ADD_FAILURE() << "connection " << i << " failed";
  }
  return held;
}

Trickler::Trickler(uint16_t port, const std::string& start) : connection_(port) {
  if (!connection_.connected() || !connection_.send(start)) {
    ADD_FAILURE() << "the slow connection failed";
    return;
  }
  thread_ = std::thread([this] {
    // Blanks keep the request incomplete and, a tenth of a second apart,
    // never leave the pause after which it would be answered as it stands.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_.load() && std::chrono::steady_clock::now() < end) {
      if (!connection_.send(" ")) {
        dropped_.store(true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

Trickler::~Trickler() {
  stop_.store(true);
  if (thread_.joinable())
    thread_.join();
}

bool Trickler::dropped() {
  if (thread_.joinable())
    thread_.join();
  return dropped_.load();
}

namespace {

// Far more than the 32 the service once served at a time. Under Wine, where
// the owner of an accepted connection is looked up in the whole TCP table
// (tens of milliseconds a read), a service that looked once per connection
// did not answer beside 300 held ones within the call's bound.
constexpr size_t kHeldConnections = 300;

TEST(HeldConnections, ToolAnswersWhileHundredsOfIdleAndSlowConnectionsAreHeld) {
  TempHome home;
  home.registerService(KIVOLICD_PATH);
  home.writeSettings({"on_demand_shutdown_timeout=60"});
  ProcessResult result = runToolAnsweringSoon({"--daemonversion"});
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  const uint16_t port = servicePort(home);

  Trickler slow(port, headerBytes() + requestLine("daemon_version").substr(0, 20));
  auto held = holdConnections(port, kHeldConnections);
  for (const char* action : {"--daemonversion", "--reservations"}) {
    SCOPED_TRACE(action);
    result = runToolAnsweringSoon({action});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(lines(result.out).size(), 1u) << result.out;
  }
  // The held ones are served too, the first and the last alike.
  for (ServiceConnection* connection : {held.front().get(), held.back().get()}) {
    const ReplyStatus status = connection->ask(headerBytes() + requestLine("daemon_version"));
    EXPECT_EQ(status.message, "3.4.0");
  }
}

}  // namespace
}  // namespace KivoTest
