// Old settings files on Windows were often saved in the ANSI code page.
#include "kivolicensecore/platform/windowsapi.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/licdsetup_testfixture.h"
#include "kivolicensecore/utils.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using licdsetuptest::MigrateSettingsTest;

// The bytes below are code page 1252, Wine's default and that of western
// Windows installations.
TEST_F(MigrateSettingsTest, SourceInTheAnsiCodePageIsConvertedToUtf8) {
  ASSERT_EQ(GetACP(), 1252u) << "the test's source bytes are written in code page 1252";
  struct Case {
    const char* name;
    std::string sourceValue;
    std::string migrated;
  };
  const Case cases[] = {
      {"letter", "C:\\Users\\J\xfcrgen\\ca.pem", "C:\\Users\\J\xc3\xbcrgen\\ca.pem"},
      // 0x80 to 0x9f are letters in this code page, not C1 controls.
      {"euro sign", "C:\\\x80\\ca.pem", "C:\\\xe2\x82\xac\\ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(KivoTest::writeTextFile(
        source_, "[KivoLicenseDaemon]\r\nca_bundle_path=" + c.sourceValue + "\r\n"));
    ASSERT_TRUE(KivoTest::writeTextFile(destination_, kDestination));
    KivoTest::LogCapture log;
    EXPECT_TRUE(LicdSetup::migrateSettings(source_, destination_, {"ca_bundle_path"}));
    std::unordered_map<std::string, std::string> values;
    ASSERT_TRUE(IniFileParser(destination_).parseSection(kLicdSection, values));
    EXPECT_EQ(values["ca_bundle_path"], c.migrated);
    EXPECT_EQ(log.count("[WARNING]"), 0) << log.text();
  }
  // A UTF-8 file is taken as it is, not read in the code page.
  ASSERT_TRUE(KivoTest::writeTextFile(
      source_, "[KivoLicenseDaemon]\r\nca_bundle_path=C:\\J\xc3\xbcrgen\\ca.pem\r\n"));
  EXPECT_TRUE(LicdSetup::migrateSettings(source_, destination_, {"ca_bundle_path"}));
  std::unordered_map<std::string, std::string> values;
  ASSERT_TRUE(IniFileParser(destination_).parseSection(kLicdSection, values));
  EXPECT_EQ(values["ca_bundle_path"], "C:\\J\xc3\xbcrgen\\ca.pem");
}

}  // namespace
}  // namespace KivoLicenseCore
