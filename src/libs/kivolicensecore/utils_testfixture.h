#ifndef KIVOLICENSECORE_UTILS_TESTFIXTURE_H_
#define KIVOLICENSECORE_UTILS_TESTFIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "kivolicensecore/logger.h"
#include "support/logcapture.h"

// Shared by the helper tests of every platform and of one platform.
namespace KivoLicenseCore {
namespace utilstest {

// Collects the log lines the helpers write while a test runs.
class UtilsTest : public ::testing::Test {
 protected:
  std::string takeLog() {
    const std::string text = log_.text();
    log_.clear();
    return text;
  }

  KivoTest::LogCapture log_{WARNING};
};

}  // namespace utilstest
}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_UTILS_TESTFIXTURE_H_
