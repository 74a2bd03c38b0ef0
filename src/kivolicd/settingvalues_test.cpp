/*
 * Tests the settings checks in three ways: against the default settings text, against a table of
 * single values with their verdicts, and by a round trip through the settings file. The first two
 * write no file. The third stores accepted values with one LicdSetup and reads them with a second
 * one on the same path, so it also ties the checks to how the file is written and parsed.
 */
#include "settingvalues.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "support/tempdir.h"

namespace Kivolicd {
namespace {

// The rules cover exactly the template's keys, and every default passes.
TEST(SettingValues, CoverTheTemplate) {
  KivoLicenseCore::IniSections sections;
  KivoLicenseCore::parseIniText(KivoLicenseCore::LicdSetup::defaultSettingsText(), sections);
  const KivoLicenseCore::IniEntries& defaults = sections[KivoLicenseCore::kLicdSection];
  // With no entries the loop below would check nothing.
  ASSERT_FALSE(defaults.empty());
  // The count and the loop together compare the two key sets, given that neither repeats a key: a
  // template key without a rule is refused by checkSettingValue() in the loop, and a surplus rule
  // breaks the count.
  EXPECT_EQ(knownSettingKeys().size(), defaults.size());
  for (const auto& entry : defaults) {
    std::string error;
    EXPECT_TRUE(checkSettingValue(entry.first, entry.second, error))
        << entry.first << ": " << error;
  }
}

TEST(SettingValues, Table) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  };
  // Rows sit on both sides of the limits, 2147483647 and 2147483648, 65535 and 65536, also behind
  // zeros to show that the value counts and not the length. The refused server addresses cover
  // scheme, host, port and path. Literals with a \x escape are cut in two because the escape takes
  // every hex digit that follows, and the next letter, such as the 'a' of "a.pem", is one.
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
      {"request_timeout", "00000000001", true},
      {"request_timeout", "000000000000000000002147483647", true},
      {"request_timeout", "000000000000000000002147483648", false},
      {"request_timeout", " 5", false},
      {"request_timeout", "5 ", false},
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
      {"tcp_listening_port", "00000065535", true},
      {"tcp_listening_port", "00000065536", false},
      {"certificate_revoke_check", "strict", true},
      {"certificate_revoke_check", "auto", true},
      {"certificate_revoke_check", "off", true},
      {"certificate_revoke_check", "on", false},
      {"certificate_revoke_check", "STRICT", false},
      {"ca_bundle_path", "auto", true},
      {"ca_bundle_path", "/etc/ssl/certs/ca-certificates.crt", true},
      {"ca_bundle_path", "certs/ca.pem", false},
      {"ca_bundle_path", "", false},
      {"ca_bundle_path",
       "/home/jane doe/\xC3\xA7"
       "a.pem",
       true},
      {"ca_bundle_path", "/etc/ca.pem ", false},
      {"reservation_access_point", "/a ", false},
      {"reservation_access_point", "/a b", true},
      {"login_access_point", "/api/v2/login", true},
      {"login_access_point", "api/v2/login", false},
      {"login_access_point", "", false},
      {"server_addr", "", true},
      {"server_addr", "https://licensing.example", true},
      {"server_addr", "http://127.0.0.1:8080", true},
      {"server_addr", "https://[::1]:443/base", true},
      {"server_addr", "ftp://licensing.example", false},
      // With or without a scheme: a host name or IP address, a port, a path.
      {"server_addr", "licensing.example.com", true},
      {"server_addr", "192.168.1.10:8080", true},
      {"server_addr", "localhost:08443/api", true},
      {"server_addr", "HTTPS://Licensing.Example", true},
      {"server_addr", "[2001:db8::7]:8443", true},
      {"server_addr", "https://[::ffff:192.0.2.1]", true},
      {"server_addr", "https://xn--bcher-kva.example/a%20b/", true},
      {"server_addr", "ftp://licensing.example", false},
      {"server_addr", "https://", false},
      {"server_addr", "https:///path", false},
      {"server_addr", "https://:443", false},
      {"server_addr", ":443", false},
      {"server_addr", "https://host:0", false},
      {"server_addr", "host:00000", false},
      {"server_addr", "https://host:65536", false},
      {"server_addr", "https://host:", false},
      {"server_addr", "https://host:port", false},
      {"server_addr", "https://user@host", false},
      {"server_addr", "http://a b", false},
      {"server_addr",
       "https://b\xFC"
       "cher.example",
       false},
      {"server_addr", "https://host/a b", false},
      {"server_addr", "https://host/?q=1", false},
      {"server_addr", "https://host#top", false},
      {"server_addr", "https://host%2", false},
      {"server_addr", "https://300.1.1.1", false},
      {"server_addr", "1.2.3", false},
      {"server_addr", "https://[::1", false},
      {"server_addr", "https://[1:2:3:4:5:6:7:8:9]", false},
      {"server_addr", "https://[1::2::3]", false},
      {"server_addr", "https://[fe80::1%25eth0]", false},
      {"server_addr", "https://host\\path", false},
      {"hw_id", "", true},
      {"hw_id", "anything", true},
      {"hw_id", "with inner blanks", true},
      {"hw_id", " x", false},
      {"hw_id", "x ", false},
      {"hw_id", " ", false},
      {"no_such_key", "1", false},
      {"host_os", "Linux-x86_64", false},
  };
  for (const Case& c : cases) {
    // Fresh for each row, so that a message from an earlier row cannot fail the empty check of an
    // accepted one.
    std::string error;
    EXPECT_EQ(checkSettingValue(c.key, c.value, error), c.accepted) << c.key << "=" << c.value;
    if (c.accepted) {
      EXPECT_EQ(error, "");
    } else {
      // Every refusal, be it for an unknown key, a blank or the kind, names the key in single
      // quotes; the wording around it is left open.
      EXPECT_NE(error.find(std::string("'") + c.key + "'"), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(isKnownSettingKey("no_such_key"));
  EXPECT_TRUE(isKnownSettingKey("hw_id"));
}

// Whatever a set accepts, a restart reads back unchanged: every value the
// checks let through, written to the file and read by a new store, is the
// value the store held after the set. Values from the template and the
// forms users type, with blanks, zeros and slashes added around them.
TEST(SettingValues, WhatASetAcceptsARestartReadsBack) {
  // The last two hold characters with a meaning in INI files (';', '#', '=', brackets); of all the
  // keys only "hw_id" lets them through to the file.
  const std::vector<std::string> bases = {"",
                                          "true",
                                          "1",
                                          "65535",
                                          "auto",
                                          "/api/v2/login",
                                          "/home/jane doe/\xC3\xA7"
                                          "a.pem",
                                          "C:\\Users\\Jane Doe\\ca.pem",
                                          "licensing.example.com",
                                          "https://127.0.0.1:8443/base",
                                          "x;y#z=w",
                                          "[ab]"};
  // Prefix and suffix put around each base: 12 x 7 = 84 values per key. Zeros change the text of a
  // number but not its value. For "tcp_listening_port" five of the 84 pass: "1", "00001", "65535",
  // "000065535", and "0000" from the empty base.
  const std::vector<std::pair<std::string, std::string>> decorations = {
      {"", ""}, {" ", ""}, {"", " "}, {"  ", "  "}, {"0000", ""}, {"", "/"}, {"", "//"}};
  KivoTest::TempDir directory;
  // All rounds share this file, so a later init() meets what earlier rounds stored; only the key
  // under test is compared.
  const std::string path = directory.file("kivolicd.ini");
  int accepted = 0;
  for (const std::string& key : knownSettingKeys()) {
    for (const std::string& base : bases) {
      for (const auto& decoration : decorations) {
        const std::string value = decoration.first + base + decoration.second;
        std::string error;
        // An empty hardware id is computed anew at each start, on purpose.
        if (!checkSettingValue(key, value, error) || (key == "hw_id" && value.empty()))
          continue;
        // Counts the values that go on to the file. "hw_id" gives 47 of them: 12 bases with the
        // four decorations free of blanks, less the skipped empty value.
        ++accepted;
        KivoLicenseCore::LicdSetup written(path);
        // ASSERT ends the whole test, since after a failed init or update the comparison would
        // mean nothing.
        ASSERT_TRUE(written.init());
        ASSERT_TRUE(written.updateSetting(key, value, KivoLicenseCore::LicdSetup::Persistent));
        // A second object does the reading: asking `written` again would not show that the file
        // can be read back.
        KivoLicenseCore::LicdSetup restarted(path);
        ASSERT_TRUE(restarted.init());
        // The expected side is what `written` holds and not `value`, so a store may change the
        // text while setting it, as long as the restart gives the same result.
        EXPECT_EQ(restarted.getValue(key), written.getValue(key)) << key << "='" << value << "'";
      }
    }
  }
  // The loop must not pass by accepting nothing.
  EXPECT_GT(accepted, 20);
}

}  // namespace
}  // namespace Kivolicd
