#ifndef KIVOLICENSECLIENT_LICENSECLIENT_TESTFIXTURE_H_
#define KIVOLICENSECLIENT_LICENSECLIENT_TESTFIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kivolicenseclient/licenseclient.h"
#include "kivolicenseclient/licenseclient_p.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/servicepeers.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

// The client tests' shared fixture: a temporary home, the client's log in a
// file of its own, and the wire helpers. Shared by the tests every platform
// runs and those of one platform, so that both keep their suite names.
namespace KivoLicenseClient {
namespace clienttest {

using KivoLicenseCore::Logger;
using KivoLicenseCore::UniqueFd;
using KivoTest::closedPort;
using KivoTest::countOf;
using KivoTest::readTextFile;
using KivoTest::TempHome;
using KivoTest::writeTextFile;
using ScriptedPeer = KivoTest::ScriptedService;

inline const std::string kHeader = KivoTest::headerBytes();

inline std::string line(const std::string& operation, const std::string& tail = "") {
  return KivoTest::requestLine(operation, tail);
}

inline std::string framed(const std::string& payload) {
  return KivoTest::frame(payload);
}

using KivoTest::statusJson;

inline bool waitUntil(const std::function<bool()>& condition, int seconds) {
  return KivoTest::waitUntil(condition, std::chrono::seconds(seconds));
}

class LicenseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = Logger::instance().logLevel();
    Logger::instance().setLogLevel(KivoLicenseCore::DEBUG);
    KivoTest::setEnvironment("KIVOLICD_CLIENT_USERNAME", "alice");
    KivoTest::setEnvironment("KIVOLICD_CLIENT_REPLY_TIMEOUT", "20");
    KivoTest::setEnvironment("KIVOLICD_CLIENT_LOG_TO_FILE", logPath());
  }
  void TearDown() override { Logger::instance().setLogLevel(savedLevel_); }

  std::string licd(const std::string& name) const { return home_.licdDir() + name; }
  std::string logPath() const { return logDir_.file("client.log"); }
  std::string log() const { return readTextFile(logPath()); }

  void writePortFile(const std::string& content) {
    ASSERT_TRUE(KivoLicenseCore::createDirectories(home_.licdDir()));
    ASSERT_TRUE(writeTextFile(licd("kivolicd.port"), content));
  }

  // Services started here end on their own soon after their last client.
  void writeShortIdleSettings() { home_.writeSettings({"on_demand_shutdown_timeout=5"}); }

  void startServiceByHand(const std::vector<std::string>& extraArguments = {}) {
    std::vector<std::string> arguments = {"--mode", "on-demand", "--nostdout"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    ASSERT_TRUE(KivoLicenseCore::startProcess(KIVOLICD_PATH, arguments));
    ASSERT_TRUE(waitUntil([this]() { return !readTextFile(licd("kivolicd.port")).empty(); }, 20));
  }

  TempHome home_;
  KivoTest::TempDir logDir_;
  int32_t savedLevel_ = KivoLicenseCore::INFO;
};

}  // namespace clienttest
}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_LICENSECLIENT_TESTFIXTURE_H_
