#ifndef KIVOLICENSECORE_LICDSETUP_TESTFIXTURE_H_
#define KIVOLICENSECORE_LICDSETUP_TESTFIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "kivolicensecore/licdsetup.h"
#include "support/tempdir.h"

// What the settings tests of every platform and of one platform share.
namespace KivoLicenseCore {
namespace licdsetuptest {

using KivoTest::TempDir;
using KivoTest::writeTextFile;

// Exposes the store for checks of its exact key set.
class ProbedSetup : public LicdSetup {
 public:
  using LicdSetup::LicdSetup;
  const std::unordered_map<std::string, std::string>& all() const { return values; }
};

struct TemplateRow {
  const char* key;
  const char* value;
  const char* type;
};

// Keys, defaults and type notes the service relies on, in file order;
// server_addr's default is a build setting and checked on its own.
inline const TemplateRow kTemplate[] = {
    {"terms_and_conditions_accepted", "false", "bool"},
    {"server_addr", nullptr, "string"},
    {"ca_bundle_path", "auto", "string"},
    {"certificate_revoke_check", "auto", "string"},
    {"reservation_access_point", "/api/v2/reservations", "string"},
    {"reservation_renewal_access_point", "/api/v2/reservations/extend", "string"},
    {"reservation_release_access_point", "/api/v2/reservations/release", "string"},
    {"permanent_access_point", "/api/v2/reservations/long-term", "string"},
    {"login_access_point", "/api/v2/login", "string"},
    {"usage_access_point", "/api/v2/usage-upload", "string"},
    {"version_query_access_point", "/api/v2/ping", "string"},
    {"tcp_listening_port", "0", "int (max 65535)"},
    {"queue_min_retry_interval", "1000", "int, milliseconds"},
    {"queue_max_retry_interval", "10000", "int, milliseconds"},
    {"queue_interval_increment", "1000", "int, milliseconds"},
    {"execution_stat_leeway_time", "1000", "int, milliseconds"},
    {"execution_stat_upload_interval", "86400", "int, seconds"},
    {"request_timeout", "60", "int, seconds"},
    {"on_demand_shutdown_timeout", "60", "int, seconds"},
    {"hw_id", "", "string, filled automatically"},
};

inline bool isHardwareId(const std::string& id) {
  return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A source and a destination settings file for the migration tests, which
// share the suite.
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
