/*
 * Checks the in-memory store and, through a captured log, when it warns and when it stays silent.
 */
#include "kivolicensecore/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "support/logcapture.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::LogCapture;

const char kMissingWarning[] = "[WARNING] [settings]: No settings value found for key \"missing\"";

TEST(SettingsTest, StoresAndReplacesValues) {
  Settings settings;
  EXPECT_TRUE(settings.init());

  LogCapture log;
  settings.setValue("key", "one");
  settings.setValue("empty", "");
  EXPECT_EQ(settings.getValue("key"), "one");
  settings.setValue("key", "two");
  EXPECT_EQ(settings.getValue("key"), "two");
  // A stored empty string returns the same text as a missing key; only the silent log below tells
  // them apart.
  EXPECT_EQ(settings.getValue("empty"), "");
  EXPECT_EQ(log.text(), "");
}

TEST(SettingsTest, MissingKeyWarnsEveryTimeAndIsNotInserted) {
  Settings settings;
  LogCapture capture;
  EXPECT_EQ(settings.getValue("missing"), "");
  EXPECT_EQ(settings.getValue("missing"), "");
  const std::string log = capture.text();
  const size_t first = log.find(kMissingWarning);
  ASSERT_NE(first, std::string::npos) << log;
  // Searches on from just past the first match, so one warning cannot count twice.
  EXPECT_NE(log.find(kMissingWarning, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace KivoLicenseCore
