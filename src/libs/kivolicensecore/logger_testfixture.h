#ifndef KIVOLICENSECORE_LOGGER_TESTFIXTURE_H_
#define KIVOLICENSECORE_LOGGER_TESTFIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivolicensecore/logger.h"
#include "support/logcapture.h"
#include "support/process.h"

// Shared by the logger tests of every platform and of one platform.
namespace KivoLicenseCore {
namespace loggertest {

// Captures what the logger echoes on standard output.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger& logger = Logger::instance();
    logger.setLogFile("");
    logger.setPrintToFile(true);
    log_.clear();
  }
  void TearDown() override { Logger::instance().setLogFile(""); }
  std::vector<std::string> output() { return KivoTest::lines(log_.text()); }

  KivoTest::LogCapture log_{SILLY};
};

}  // namespace loggertest
}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_LOGGER_TESTFIXTURE_H_
