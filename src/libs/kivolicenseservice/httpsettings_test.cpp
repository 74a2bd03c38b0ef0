/*
 * Checks how stored settings become HTTP options, mostly with tables that change one key of a
 * complete store and compare the resulting field. Where a value can be rejected, the log is
 * captured as well, because a warning is the only sign of it: construction itself does not fail.
 * The last tests cover the search for a CA bundle, with files created in a temporary directory.
 */
#include "kivolicenseservice/httpsettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/settings.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace KivoLicenseService {
namespace {

using KivoLicenseCore::Settings;
using KivoTest::LogCapture;
using KivoTest::TempDir;

// All four keys hold accepted values, so a warning in a test that overrides one key can only come
// from that key. A key left out would add a warning of the store's own.
Settings completeSettings() {
  Settings settings;
  settings.setValue("server_addr", "https://licensing.example");
  settings.setValue("ca_bundle_path", "auto");
  settings.setValue("certificate_revoke_check", "auto");
  settings.setValue("request_timeout", "60");
  return settings;
}

TEST(HttpSettingsTest, DefaultsBeforeAnyStoreIsRead) {
  const HttpSettings settings;
  EXPECT_EQ("", settings.serverAddress);
  EXPECT_EQ("", settings.caBundlePath);
  EXPECT_EQ(CertificateRevokeCheck::Strict, settings.revokeCheck);
  EXPECT_EQ(-1, settings.requestTimeout);
}

TEST(HttpSettingsTest, ReadsTheFourKeys) {
  Settings store = completeSettings();
  store.setValue("ca_bundle_path", "/etc/kivo/ca.pem");
  LogCapture log;
  const HttpSettings settings(store);
  EXPECT_EQ("https://licensing.example", settings.serverAddress);
  EXPECT_EQ("/etc/kivo/ca.pem", settings.caBundlePath);
  EXPECT_EQ(CertificateRevokeCheck::Auto, settings.revokeCheck);
  EXPECT_EQ(60, settings.requestTimeout);
  // Four accepted values must leave the log empty, not merely free of warnings.
  EXPECT_EQ("", log.text());
}

TEST(HttpSettingsTest, CaBundlePathOnlyExactAutoMeansAutoDetection) {
  // "AUTO" and "Auto" are taken as file names. An empty value stays empty and so ends up the same
  // as "auto".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auto", ""}, {"AUTO", "AUTO"}, {"Auto", "Auto"}, {"", ""}, {"/x/ca.pem", "/x/ca.pem"}};
  for (const auto& row : cases) {
    Settings store = completeSettings();
    store.setValue("ca_bundle_path", row.first);
    EXPECT_EQ(row.second, HttpSettings(store).caBundlePath) << row.first;
  }
}

// An address without http:// or https:// is used over HTTPS, never plain
// HTTP; one with either scheme, in any case, is kept.
TEST(HttpSettingsTest, AnAddressWithoutSchemeGetsHttps) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"licensing.example.com", "https://licensing.example.com"},
      {"192.168.1.10:8080/base", "https://192.168.1.10:8080/base"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTPS://licensing.example", "HTTPS://licensing.example"},
      {"httpx://licensing.example", "https://httpx://licensing.example"},
      {"http:/licensing.example", "https://http:/licensing.example"},
  };
  for (const auto& row : cases) {
    Settings store = completeSettings();
    store.setValue("server_addr", row.first);
    EXPECT_EQ(row.second, HttpSettings(store).serverAddress) << row.first;
  }
}

TEST(HttpSettingsTest, RevokeCheckValues) {
  struct Row {
    std::string value;
    CertificateRevokeCheck expected;
    bool warns;
  };
  // Values are compared with their case. "OFF" therefore counts as unknown and gives Strict, so a
  // misspelled value cannot loosen the check.
  const std::vector<Row> rows = {
      {"strict", CertificateRevokeCheck::Strict, false},
      {"auto", CertificateRevokeCheck::Auto, false},
      {"off", CertificateRevokeCheck::Off, false},
      {"Strict", CertificateRevokeCheck::Strict, true},
      {"OFF", CertificateRevokeCheck::Strict, true},
      {"", CertificateRevokeCheck::Strict, true},
  };
  for (const Row& row : rows) {
    Settings store = completeSettings();
    store.setValue("certificate_revoke_check", row.value);
    LogCapture log;
    EXPECT_EQ(row.expected, HttpSettings(store).revokeCheck) << row.value;
    const std::string warning = "[WARNING] [httpsettings]: Unknown value \"" + row.value +
                                "\" for option certificate_revoke_check";
    EXPECT_EQ(row.warns ? 1 : 0, log.count(warning)) << row.value << "\n" << log.text();
    // Counts warnings of any wording: none for an accepted value, and for a bad one no second
    // message beside the expected one.
    EXPECT_EQ(row.warns ? 1 : 0, log.count("[WARNING]")) << row.value << "\n" << log.text();
  }
}

TEST(HttpSettingsTest, RequestTimeoutValues) {
  struct Row {
    std::string value;
    int32_t expected;
    bool warns;
  };
  // Leading blanks, a sign and trailing text are accepted, so " 30s" gives 30. 2147483647 is the
  // largest int32_t; one more is rejected and gives -1 instead of wrapping round. "-5" is a valid
  // number and raises no warning, although it later selects the request's default just as -1 does.
  // The smallest value is written as -2147483647 - 1 because 2147483648 does not fit an int.
  const std::vector<Row> rows = {
      {"45", 45, false},
      {"+45", 45, false},
      {"45abc", 45, false},
      {" 30s", 30, false},
      {"-5", -5, false},
      {"0", 0, false},
      {"2147483647", 2147483647, false},
      {"-2147483648", -2147483647 - 1, false},
      {"abc", -1, true},
      {"", -1, true},
      {"2147483648", -1, true},
      {"12345678901", -1, true},
      {"-99999999999", -1, true},
      {"+", -1, true},
  };
  for (const Row& row : rows) {
    Settings store = completeSettings();
    store.setValue("request_timeout", row.value);
    LogCapture log;
    EXPECT_EQ(row.expected, HttpSettings(store).requestTimeout) << row.value;
    const std::string warning =
        "[WARNING] [httpsettings]: Invalid setting value for request timeout: \"" + row.value +
        "\"";
    EXPECT_EQ(row.warns ? 1 : 0, log.count(warning)) << row.value << "\n" << log.text();
  }
}

TEST(HttpSettingsTest, MissingKeysGiveTheStoreWarningAndOurs) {
  Settings store;
  store.setValue("server_addr", "https://licensing.example");
  store.setValue("ca_bundle_path", "auto");
  LogCapture log;
  const HttpSettings settings(store);
  EXPECT_EQ(CertificateRevokeCheck::Strict, settings.revokeCheck);
  EXPECT_EQ(-1, settings.requestTimeout);
  // The quotes around the key single out the store's warning, since the one from HttpSettings does
  // not put the key in quotes.
  EXPECT_EQ(1, log.count("\"request_timeout\"")) << log.text();
  EXPECT_EQ(1, log.count("Invalid setting value for request timeout: \"\"")) << log.text();
  EXPECT_EQ(1, log.count("\"certificate_revoke_check\"")) << log.text();
  EXPECT_EQ(1, log.count("Unknown value \"\" for option certificate_revoke_check")) << log.text();
  // Two missing keys with two warnings each, one from the store and one from HttpSettings, make
  // four.
  EXPECT_EQ(4, log.count("[WARNING]")) << log.text();
}

TEST(HttpSettingsTest, TheDefaultSettingsFileGivesAutoDetectionAndBestEffortRevocation) {
  TempDir dir;
  KivoLicenseCore::LicdSetup setup(dir.file("kivolicd/kivolicd.ini"));
  ASSERT_TRUE(setup.init());
  // Started after init(), so only messages from reading the values are counted.
  LogCapture log;
  const HttpSettings settings(setup);
  EXPECT_EQ("", settings.caBundlePath);
  EXPECT_EQ(CertificateRevokeCheck::Auto, settings.revokeCheck);
  EXPECT_EQ(60, settings.requestTimeout);
  // Just not empty: the default address itself is not pinned down here.
  EXPECT_FALSE(settings.serverAddress.empty());
  EXPECT_EQ(0, log.count("[WARNING]")) << log.text();
}

TEST(HttpSettingsTest, FindCaBundleTakesTheFirstExistingCandidate) {
  TempDir dir;
  const std::string first = dir.file("first.pem");
  const std::string second = dir.file("second.pem");
  const std::string missing = dir.file("missing.pem");
  // Only the second file exists at first, so the search has to pass over two absent names to reach
  // it.
  ASSERT_TRUE(KivoTest::writeTextFile(second, "x"));
  EXPECT_EQ("", findCaBundle({}));
  EXPECT_EQ("", findCaBundle({missing}));
  EXPECT_EQ(second, findCaBundle({missing, first, second}));
  ASSERT_TRUE(KivoTest::writeTextFile(first, "x"));
  // The first file now wins although it was created later: the place in the list decides, not the
  // age of the file.
  EXPECT_EQ(first, findCaBundle({missing, first, second}));
}

TEST(HttpSettingsTest, CandidateListOrder) {
  // The order is part of the behaviour, as it settles which bundle is used where several exist. A
  // change to the list has to be repeated here.
  const std::vector<std::string> expected = {
      "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
      "/usr/share/ssl/certs/ca-bundle.crt", "/usr/local/share/certs/ca-root-nss.crt",
      "/etc/ssl/cert.pem"};
  EXPECT_EQ(expected, caBundleCandidates());
}

}  // namespace
}  // namespace KivoLicenseService
