#include "settingvalues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"

namespace Kivolicd {
namespace {

// The rules cover exactly the template's keys, and every default passes.
TEST(SettingValues, CoverTheTemplate) {
  KivoLicenseCore::IniSections sections;
  KivoLicenseCore::parseIniText(KivoLicenseCore::LicdSetup::defaultSettingsText(), sections);
  const KivoLicenseCore::IniEntries& defaults = sections[KivoLicenseCore::kLicdSection];
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(knownSettingKeys().size(), defaults.size());
  for (const auto& entry : defaults) {
    std::string error;
    EXPECT_TRUE(checkSettingValue(entry.first, entry.second, error)) << entry.first << ": " << error;
  }
}

TEST(SettingValues, Table) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"terms_and_conditions_accepted", "true", true},
      {"terms_and_conditions_accepted", "false", true},
      {"terms_and_conditions_accepted", "yes", false},
      {"terms_and_conditions_accepted", "True", false},
      {"terms_and_conditions_accepted", "", false},
      {"request_timeout", "0", true},
      {"request_timeout", "2147483647", true},
      {"request_timeout", "2147483648", false},
      {"request_timeout", "99999999999", false},
      {"request_timeout", "-1", false},
      {"request_timeout", "+5", false},
      {"request_timeout", "1.5", false},
      {"request_timeout", "60s", false},
      {"request_timeout", "", false},
      {"on_demand_shutdown_timeout", "abc", false},
      {"queue_max_retry_interval", "10000", true},
      {"tcp_listening_port", "0", true},
      {"tcp_listening_port", "65535", true},
      {"tcp_listening_port", "65536", false},
      {"tcp_listening_port", "70000", false},
      {"certificate_revoke_check", "strict", true},
      {"certificate_revoke_check", "auto", true},
      {"certificate_revoke_check", "off", true},
      {"certificate_revoke_check", "on", false},
      {"certificate_revoke_check", "STRICT", false},
      {"ca_bundle_path", "auto", true},
      {"ca_bundle_path", "/etc/ssl/certs/ca-certificates.crt", true},
      {"ca_bundle_path", "certs/ca.pem", false},
      {"ca_bundle_path", "", false},
      {"login_access_point", "/api/v2/login", true},
      {"login_access_point", "api/v2/login", false},
      {"login_access_point", "", false},
      {"server_addr", "", true},
      {"server_addr", "https://licensing.example", true},
      {"server_addr", "http://127.0.0.1:8080", true},
      {"server_addr", "https://[::1]:443/base", true},
      {"server_addr", "ftp://licensing.example", false},
      {"server_addr", "licensing.example", false},
      {"server_addr", "https://", false},
      {"server_addr", "https:///path", false},
      {"server_addr", "https://:443", false},
      {"server_addr", "https://host:0", false},
      {"server_addr", "https://host:65536", false},
      {"server_addr", "https://host:port", false},
      {"server_addr", "https://user@host", false},
      {"hw_id", "", true},
      {"hw_id", "anything", true},
      {"no_such_key", "1", false},
      {"host_os", "Linux-x86_64", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(checkSettingValue(c.key, c.value, error), c.accepted) << c.key << "=" << c.value;
    if (c.accepted) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(std::string("'") + c.key + "'"), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(isKnownSettingKey("no_such_key"));
  EXPECT_TRUE(isKnownSettingKey("hw_id"));
}

}  // namespace
}  // namespace Kivolicd
