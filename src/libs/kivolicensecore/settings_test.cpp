#include "kivolicensecore/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "kivolicensecore/logger.h"

namespace KivoLicenseCore {
namespace {

std::string capturedLog() {
  return testing::internal::GetCapturedStdout();
}

void startCapture() {
  Logger& logger = Logger::instance();
  logger.setPrintToFile(false);
  logger.setPrintToStdout(true);
  logger.setLogLevel(INFO);
  testing::internal::CaptureStdout();
}

const char kMissingWarning[] = "[WARNING] [settings]: No settings value found for key \"missing\"";

TEST(SettingsTest, StoresAndReplacesValues) {
  Settings settings;
  EXPECT_TRUE(settings.init());

  startCapture();
  settings.setValue("key", "one");
  settings.setValue("empty", "");
  EXPECT_EQ(settings.getValue("key"), "one");
  settings.setValue("key", "two");
  EXPECT_EQ(settings.getValue("key"), "two");
  EXPECT_EQ(settings.getValue("empty"), "");
  EXPECT_EQ(capturedLog(), "");
}

TEST(SettingsTest, MissingKeyWarnsEveryTimeAndIsNotInserted) {
  Settings settings;
  startCapture();
  EXPECT_EQ(settings.getValue("missing"), "");
  EXPECT_EQ(settings.getValue("missing"), "");
  const std::string log = capturedLog();
  const size_t first = log.find(kMissingWarning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(kMissingWarning, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace KivoLicenseCore
