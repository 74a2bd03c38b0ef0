#ifndef KIVOLICENSECORE_LICDSETUP_TESTFIXTURE_H_
#define KIVOLICENSECORE_LICDSETUP_TESTFIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

// A source and a destination settings file for the migration tests of
// every platform and of one platform, which share the suite.
namespace KivoLicenseCore {
namespace licdsetuptest {

using KivoTest::TempDir;
using KivoTest::writeTextFile;

class MigrateSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeTextFile(source_, kSource));
    ASSERT_TRUE(writeTextFile(destination_, kDestination));
  }

  static constexpr const char* kSource =
      "[KivoLicenseDaemon]\nserver_addr=https://old.example\nrequest_timeout=120\n"
      "hw_id=abc\n[Extra]\nk=v\n";
  static constexpr const char* kDestination =
      "\n[KivoLicenseDaemon]\n# comment\nserver_addr=https://new.example\n"
      "request_timeout=60\n\n[/KivoLicenseDaemon]\n";

  TempDir dir_;
  std::string source_ = dir_.file("old.ini");
  std::string destination_ = dir_.file("kivolicd.ini");
};

}  // namespace licdsetuptest
}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_LICDSETUP_TESTFIXTURE_H_
