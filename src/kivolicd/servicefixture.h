#ifndef KIVOLICD_SERVICEFIXTURE_H_
#define KIVOLICD_SERVICEFIXTURE_H_

// For the tests only: the license service in this process, and the built
// service run end to end, each in a temporary home.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "licenseservice.h"
#include "servicecommandline.h"
#include "support/process.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

namespace Kivolicd {

// The operations answered in this process, from settings in a temporary home.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.writeSettings({"server_addr=", "on_demand_shutdown_timeout=5"});
    ASSERT_TRUE(service_.loadSettings(error_)) << error_;
  }

  KivoTest::ReplyStatus ask(const std::string& line) {
    return KivoTest::statusOf(KivoTest::unframe(service_.answer(KivoTest::headerBytes() + line)));
  }
  std::string settingsFile() const { return home_.licdDir() + "kivolicd.ini"; }
  std::string storedValue(const std::string& key) {
    KivoLicenseCore::IniSections sections;
    KivoLicenseCore::IniFileParser(settingsFile()).parse(sections);
    const auto& entries = sections[KivoLicenseCore::kLicdSection];
    const auto entry = entries.find(key);
    return entry == entries.end() ? "<missing>" : entry->second;
  }

  KivoTest::TempHome home_;
  LicenseService service_{ServiceOptions(), home_.licdDir()};
  std::string error_;
};

// The built service started as a child; its port comes from its port file.
class Service : public ::testing::Test {
 protected:
  std::string portFile() const { return home_.licdDir() + "kivolicd.port"; }
  std::string lockFile() const { return home_.licdDir() + "kivolicd.lock"; }

  // Starts the built service and waits for its port file.
  void start(const std::vector<std::string>& arguments) {
    run_ = std::async(std::launch::async, [arguments] {
      KivoTest::ProcessOptions options;
      options.timeoutMs = 60000;
      return KivoTest::runProcess(KIVOLICD_PATH, arguments, options);
    });
    ASSERT_TRUE(KivoTest::waitUntil([this] { return KivoTest::pathExists(portFile()); },
                                    std::chrono::seconds(15)))
        << "no port file";
    port_ = static_cast<uint16_t>(std::atoi(KivoTest::readTextFile(portFile()).c_str()));
    ASSERT_GT(port_, 0);
  }
  bool exitedWithin(int timeoutMs) {
    return run_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  }
  // The running service is stopped before the future waits for its exit.
  void TearDown() override { home_.stopServices(); }
  long pidFromLock() const { return std::atol(KivoTest::readTextFile(lockFile()).c_str()); }

  KivoTest::TempHome home_;
  std::future<KivoTest::ProcessResult> run_;
  uint16_t port_ = 0;
};

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICEFIXTURE_H_
