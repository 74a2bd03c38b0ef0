#include "serviceprocess.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/utils.h"
#include "servicefixture.h"
#include "servicerequest.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

namespace Kivolicd {
namespace {

using Clock = std::chrono::steady_clock;
using KivoLicenseCore::kMaxRequestBytes;
using KivoTest::headerBytes;
using KivoTest::ReplyStatus;
using KivoTest::requestLine;
using KivoTest::ServiceConnection;
using KivoTest::statusOf;

// ---- The built service, end to end

TEST_F(Service, OnDemandAnswersFramedAndStopsWhenIdle) {
  home_.writeSettings({"on_demand_shutdown_timeout=2"});
  start({"--mode", "on-demand", "--nostdout"});
  const long pid = pidFromLock();
  EXPECT_GT(pid, 1);
  EXPECT_TRUE(KivoTest::processExists(pid));
  {
    ServiceConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    ReplyStatus status = connection.ask(headerBytes() + requestLine("daemon_version"));
    EXPECT_TRUE(status.success);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.message, "3.4.0");
    EXPECT_EQ(status.version, "3.4.0");
    // An open connection keeps the service beyond its idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_FALSE(exitedWithin(0));
    status = connection.ask(headerBytes() + requestLine("reservation_query"));
    EXPECT_EQ(status.message, "No active reservations");
    // The service closes its side once the client has shut down its own.
    connection.shutdownSending();
    EXPECT_EQ(connection.receive(), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  const auto closed = Clock::now();
  ASSERT_TRUE(exitedWithin(10000));
  EXPECT_GE(Clock::now() - closed, std::chrono::milliseconds(1500));
  const KivoTest::ProcessResult result = run_.get();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(KivoTest::pathExists(portFile()));
  EXPECT_FALSE(KivoTest::pathExists(lockFile()));
}

// "kivolicd --stop" ends the user's service cleanly and returns only once it
// has ended; with none running it says so and succeeds too.
TEST_F(Service, StopCommandStopsTheRunningServiceAndWaits) {
  const std::string none = "No kivolicd service is running for this user.\n";
  const KivoTest::ProcessResult idle = KivoTest::runProcess(KIVOLICD_PATH, {"--stop"});
  EXPECT_EQ(idle.exitCode, 0);
  EXPECT_EQ(idle.out, none);
  EXPECT_EQ(idle.err, "");
  EXPECT_FALSE(KivoTest::pathExists(home_.licdDir()));
  home_.writeSettings({"on_demand_shutdown_timeout=600"});
  for (const std::string mode : {"foreground", "on-demand"}) {
    SCOPED_TRACE(mode);
    start({"--mode", mode});
    const long pid = pidFromLock();
    // An open connection that has been answered does not hold the stop up.
    ServiceConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.ask(headerBytes() + requestLine("daemon_version")).success);
    const KivoTest::ProcessResult stop = KivoTest::runProcess(KIVOLICD_PATH, {"--stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(stop.out, "Stopped the kivolicd service (process " + std::to_string(pid) + ").\n");
    EXPECT_EQ(stop.err, "");
    // Gone by the time the command returns, not some time later.
    EXPECT_FALSE(KivoTest::pathExists(portFile()));
    EXPECT_FALSE(KivoTest::pathExists(lockFile()));
    ASSERT_TRUE(exitedWithin(10000));
    const KivoTest::ProcessResult result = run_.get();
    EXPECT_EQ(result.exitCode, 0);
    if (mode == "foreground") {
      EXPECT_NE(result.out.find("Termination signal received, shutting down"), std::string::npos)
          << result.out;
    }
    EXPECT_EQ(KivoTest::runProcess(KIVOLICD_PATH, {"--stop"}).out, none);
  }
}

TEST_F(Service, StartRemovesTemporaryFilesThatKilledWritersLeft) {
  ASSERT_TRUE(KivoLicenseCore::createDirectories(home_.licdDir()));
  const std::string stale =
      home_.licdDir() + "kivolicd.port.tmp-0b6e2a0c-1d2e-4f30-8a4b-5c6d7e8f9012";
  const std::string staleSettings =
      home_.licdDir() + "kivolicd.ini.tmp-91f3c2d4-aaaa-4bbb-8ccc-dddddddddddd";
  const std::string fresh =
      home_.licdDir() + "kivolicd.ini.tmp-5a5a5a5a-5a5a-45a5-85a5-a5a5a5a5a5a5";
  const std::string foreign = home_.licdDir() + "notes.txt";
  for (const std::string& path : {stale, staleSettings, fresh, foreign}) {
    ASSERT_TRUE(KivoTest::writeTextFile(path, "partial"));
  }
  // A minute old: its writer is gone. The fresh one may still be written.
  const auto old = std::chrono::system_clock::now() - std::chrono::seconds(60);
  for (const std::string& path : {stale, staleSettings, foreign}) {
    ASSERT_TRUE(KivoTest::setModificationTime(path, old));
  }
  start({"--mode", "foreground"});
  EXPECT_FALSE(KivoTest::pathExists(stale));
  EXPECT_FALSE(KivoTest::pathExists(staleSettings));
  EXPECT_TRUE(KivoTest::pathExists(fresh));
  EXPECT_TRUE(KivoTest::pathExists(foreign));
}

TEST_F(Service, SecondInstanceExitsWithStatusOne) {
  start({"--mode", "on-demand", "--nostdout"});
  const std::string pid = KivoTest::readTextFile(lockFile());
  KivoTest::ProcessOptions options;
  options.timeoutMs = 20000;
  const KivoTest::ProcessResult second =
      KivoTest::runProcess(KIVOLICD_PATH, {"--mode", "on-demand"}, options);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another license service may be running"), std::string::npos)
      << second.err;
  EXPECT_EQ(KivoTest::readTextFile(lockFile()), pid);
  EXPECT_EQ(KivoTest::readTextFile(portFile()), std::to_string(port_));
  ServiceConnection connection(port_);
  EXPECT_TRUE(connection.ask(headerBytes() + requestLine("daemon_version")).success);
}

TEST_F(Service, EmulatedOlderVersionSpeaksTheOlderForm) {
  start({"--mode", "on-demand", "--nostdout", "--emulate-version", "3.3.0"});
  ServiceConnection connection(port_);
  ASSERT_TRUE(connection.send(headerBytes() + requestLine("daemon_version")));
  std::string reply = connection.receive();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), '{');  // unframed
  ReplyStatus status = statusOf(reply);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.version, "3.3.0");
  EXPECT_EQ(status.message,
            "Unsupported protocol header; service version 3.3.0 expects requests without a "
            "header");

  ASSERT_TRUE(connection.send(requestLine("daemon_version")));
  reply = connection.receive();
  status = statusOf(reply);
  EXPECT_TRUE(status.success);
  EXPECT_EQ(status.message, "3.3.0");
  EXPECT_EQ(status.version, "3.3.0");
}

TEST_F(Service, ServesClientsAtTheSameTimeWithoutMixingReplies) {
  start({"--mode", "on-demand", "--nostdout"});
  constexpr int kClients = 8;
  static const char* const kKeys[kClients] = {"reservation_access_point",
                                              "reservation_renewal_access_point",
                                              "reservation_release_access_point",
                                              "permanent_access_point",
                                              "login_access_point",
                                              "usage_access_point",
                                              "version_query_access_point",
                                              "hw_id"};
  constexpr int kRounds = 20;
  std::vector<std::future<int>> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.push_back(std::async(std::launch::async, [this, client] {
      ServiceConnection connection(port_);
      if (!connection.connected())
        return -1;
      int matched = 0;
      for (int round = 0; round < kRounds; ++round) {
        // A key of its own per client, of a kind that takes any path.
        const std::string key = kKeys[client];
        const std::string value = "/value-" + std::to_string(client) + "-" + std::to_string(round);
        const ReplyStatus set = connection.ask(
            headerBytes() + requestLine("set_settings", " -key " + key + " -value " + value));
        const ReplyStatus get =
            connection.ask(headerBytes() + requestLine("get_settings", " -key " + key));
        if (set.success && get.success && get.message == value)
          ++matched;
      }
      return matched;
    }));
  }
  for (auto& client : clients)
    EXPECT_EQ(client.get(), kRounds);
}

TEST_F(Service, SurvivesGarbageAndDropsOversizedRequests) {
  start({"--mode", "on-demand", "--nostdout"});
  {
    ServiceConnection garbage(port_);
    const ReplyStatus status = garbage.ask(std::string("\xff\xfe\x00\x01junk", 8));
    EXPECT_FALSE(status.success);
    EXPECT_EQ(status.code, kStatusUnsupportedProtocol);
  }
  {
    ServiceConnection huge(port_);
    huge.send(headerBytes() + std::string(kMaxRequestBytes + 10000, 'a'));
    EXPECT_EQ(huge.receive(), "");
    EXPECT_TRUE(huge.closedByPeer());
  }
  ServiceConnection after(port_);
  EXPECT_TRUE(after.ask(headerBytes() + requestLine("daemon_version")).success);
}

// No length travels with a request: one cut inside its last value looks
// whole, so a request one byte over the limit must not be taken as a
// request at the limit followed by another one.
TEST_F(Service, ARequestOverTheLimitIsRefusedAsAWhole) {
  start({"--mode", "on-demand", "--nostdout"});
  const std::string head = headerBytes() + requestLine("get_settings", " -key ");
  const std::string atLimit = head + std::string(kMaxRequestBytes - head.size(), 'k');
  {
    ServiceConnection connection(port_);
    // Answered once, as one request (its key is unknown).
    EXPECT_FALSE(connection.ask(atLimit).success);
    EXPECT_EQ(connection.receive(300, 300), "");
  }
  for (const size_t over : {size_t{1}, size_t{100}}) {
    SCOPED_TRACE(over);
    ServiceConnection connection(port_);
    ASSERT_TRUE(connection.send(atLimit + std::string(over, 'k')));
    EXPECT_EQ(connection.receive(), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  ServiceConnection after(port_);
  EXPECT_TRUE(after.ask(headerBytes() + requestLine("daemon_version")).success);
}

// A request in two writes 10 ms apart is read whole when its first piece is
// not yet a request; one that never completes gets the failure reply of what
// arrived once the client stays quiet.
TEST_F(Service, RequestsSplitAcrossWritesAreReadWhole) {
  start({"--mode", "on-demand", "--nostdout"});
  const std::string bytes =
      headerBytes() + requestLine("get_settings", " -key on_demand_shutdown_timeout");
  const ReplyStatus whole = ServiceConnection(port_).ask(bytes);
  ASSERT_TRUE(whole.success) << whole.message;
  const size_t key = bytes.find(" -key");
  const std::vector<size_t> cuts = {
      2,                  // inside the header word
      bytes.find(" -u"),  // a needed flag still missing
      key + 3,            // inside a flag name: "-k"
      key + 5,            // right after a flag name: "-key"
      key + 6,            // after the flag name and its blank
  };
  for (size_t cut : cuts) {
    ServiceConnection connection(port_);
    ASSERT_TRUE(connection.send(bytes.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(connection.send(bytes.substr(cut)));
    const ReplyStatus status = statusOf(KivoTest::unframe(connection.receiveFrame()));
    EXPECT_TRUE(status.success) << "cut at " << cut << ": " << status.message;
    EXPECT_EQ(status.message, whole.message) << "cut at " << cut;
    // Nothing else follows: the two pieces made one request.
    EXPECT_EQ(connection.receive(300, 300), "") << "cut at " << cut;
  }
  ServiceConnection unfinished(port_);
  ASSERT_TRUE(unfinished.send(headerBytes() + " -pv 1.0.0 -o daemon_version"));
  const ReplyStatus status = statusOf(KivoTest::unframe(unfinished.receiveFrame()));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusMalformedRequest);
  EXPECT_EQ(status.message, "Malformed request: no user (-u) given");
}

}  // namespace
}  // namespace Kivolicd
