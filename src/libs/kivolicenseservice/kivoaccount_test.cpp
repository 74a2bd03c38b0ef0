/*
 * Exercises login() and writeToDisk() with HTTPS test servers and a temporary home directory. The
 * fixture writes settings that point at a server, login() reads them from disk and posts the
 * credentials, and the tests then compare the recorded requests, the error text, the captured log
 * and the account file. Settings must be in place before login(), because it reads them on each
 * call that passes the input checks. The failure tests separate input refused before sending from
 * replies and transfers that go wrong later.
 */
#include "kivolicenseservice/kivoaccount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"
#include "support/httpsserver.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace KivoLicenseService {
namespace {

using KivoTest::HttpsServer;
using KivoTest::LogCapture;
using KivoTest::readTextFile;
using KivoTest::RecordedRequest;
using KivoTest::TempHome;

HttpsServer::Options serverOptions(
    HttpsServer::LoginMode mode = HttpsServer::LoginMode::Credentials) {
  HttpsServer::Options options;
  options.loginMode = mode;
  return options;
}

// A temporary home whose settings point at `server` and trust its CA.
class AccountTest : public ::testing::Test {
 protected:
  // A fatal assertion in a helper ends only the helper: if the server did not start, the settings
  // stay unwritten and the calling test still runs on.
  void useServer(const HttpsServer& server, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(server.started()) << server.error();
    std::vector<std::string> lines = {"server_addr=" + server.url(),
                                      "ca_bundle_path=" + server.caFile()};
    lines.insert(lines.end(), extra.begin(), extra.end());
    home.writeSettings(lines);
  }
  std::string accountFile() const { return home.kivoDir() + "kivoaccount.ini"; }
  // The result of readIniValue() is dropped, so a caller has to check for an empty string itself.
  std::string settingsValue(const std::string& key) const {
    std::string value;
    KivoTest::readIniValue(KivoTest::settingsFile(home), key, value);
    return value;
  }

  TempHome home;
};

TEST_F(AccountTest, SuccessfulLoginPostsTheTenMembersAndWritesTheAccountFile) {
  HttpsServer server;
  useServer(server);
  const std::string email = server.options().email;
  const std::string password = server.options().password;
  KivoAccount account;
  {
    // SILLY lets the debug line of writeToDisk() into the capture, which is checked below. The
    // searches for the password and the token cover the same text, so they span both the login and
    // the write.
    LogCapture log(KivoLicenseCore::SILLY);
    ASSERT_TRUE(account.login(email, password)) << account.errorMessage() << "\n" << log.text();
    EXPECT_TRUE(account.isLoggedIn());
    ASSERT_TRUE(account.writeToDisk());
    EXPECT_TRUE(log.has("Writing Kivo Account settings to disk: " + accountFile()));
    EXPECT_EQ(std::string::npos, log.text().find(password)) << log.text();
    EXPECT_EQ(std::string::npos, log.text().find(server.options().token)) << log.text();
  }
  // The whole file is compared, so an extra line or section would fail too. "u" is empty because
  // writeToDisk() passes on only the email and the token.
  EXPECT_EQ(KivoTest::nativeLineEnds("[KivoAccount]\nemail=" + email +
                                     "\njwt=" + server.options().token + "\nu=\n\n"),
            readTextFile(accountFile()));
  std::string found;
  EXPECT_TRUE(KivoTest::isPrivateToUser(accountFile(), 0600, found)) << found;

  const std::string host = KivoTest::systemHostName();
  ASSERT_FALSE(host.empty());
  // The settings lines given by useServer() hold no hw_id, so the expected value is read back from
  // the file that login() used.
  const std::string hwId = settingsValue("hw_id");
  ASSERT_FALSE(hwId.empty());
  // The members stand in alphabetical order, not in the order loginBody() sets them, because
  // nlohmann::json sorts object keys by default. The indent of 4 comes from Json::dump(body, 4),
  // and the word size is a string, so the test expects a 64-bit host.
  const std::string expectedBody =
      "{\n    \"email\": \"" + email + "\",\n    \"host_os\": \"" + KivoTest::systemOsName() +
      "\",\n    \"host_type\": \"" + KivoTest::systemOsFamily() +
      "\",\n"
      "    \"host_word_size\": \"64\",\n    \"hw_id\": \"" +
      hwId + "\",\n    \"hw_name\": \"" + host + "\",\n    \"password\": \"" + password +
      "\",\n    \"service_version\": \"3.4.0\",\n"
      "    \"src\": \"Kivo License Service\",\n"
      "    \"src_version\": \"3.4.0\"\n}";
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/api/v2/login", requests[0].path);
  EXPECT_EQ(expectedBody, requests[0].body);
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));
}

TEST_F(AccountTest, PasswordsNeedingEscapesArriveUnchanged) {
  HttpsServer::Options options;
  // The quote, the backslash and the tab need JSON escapes; the last bytes are a two-byte and a
  // three-byte UTF-8 sequence. The tab is allowed here because only the email is checked for
  // control characters.
  options.password = "qu\"ote\\back slash\ttab \xc3\xa4\xe2\x82\xac";
  HttpsServer server(options);
  useServer(server);
  KivoAccount account;
  EXPECT_TRUE(account.login(options.email, options.password)) << account.errorMessage();
}

TEST_F(AccountTest, EmptyCredentialsFailBeforeAnythingIsReadOrSent) {
  HttpsServer server;
  useServer(server);
  // With the settings file gone, a login() that went past the credential check could not go
  // unnoticed: the error text, the log or a recreated file would differ.
  ASSERT_TRUE(std::filesystem::remove(std::filesystem::u8path(home.licdDir() + "kivolicd.ini")));
  for (const auto& credentials :
       std::vector<std::pair<std::string, std::string>>{{"", "pw"}, {"a@b", ""}, {"", ""}}) {
    KivoAccount account;
    LogCapture log;
    EXPECT_FALSE(account.login(credentials.first, credentials.second));
    EXPECT_EQ("Cannot login with empty email or password", account.errorMessage());
    EXPECT_FALSE(account.isLoggedIn());
    EXPECT_EQ("", log.text());
  }
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir() + "kivolicd.ini"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountTest, CredentialsThatAreNotUtf8AreRefusedWithoutSendingAnything) {
  HttpsServer server;
  useServer(server);
  KivoAccount account;
  LogCapture log;
  // The bytes ff and fe occur nowhere in valid UTF-8.
  EXPECT_FALSE(account.login("user@example.com", "pass\xff\xfeword"));
  EXPECT_EQ("Cannot login: the email and the password must be valid UTF-8", account.errorMessage());
  // c3 announces a two-byte sequence, but "(" is no continuation byte, so the email fails the same
  // check.
  EXPECT_FALSE(account.login("us\xc3(er@example.com", "password"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(std::string::npos, log.text().find("pass\xff")) << log.text();
}

TEST_F(AccountTest, RepliesWithoutATokenFail) {
  struct Row {
    HttpsServer::LoginMode mode;
    std::string password;
    std::string error;
    std::string logged;
  };
  // In the first row the reply has a message, which becomes the error. In the other two no token
  // text and no message can be read, so readToken() falls back to its own text. An empty last
  // field means the log is not checked.
  const std::vector<Row> rows = {
      {HttpsServer::LoginMode::Credentials, "wrong", "Invalid email or password", ""},
      {HttpsServer::LoginMode::NotJson, "s3cret-Pa55", "Unexpected reply",
       "[ERROR] [jsonhandler]: Error parsing JSON: "},
      {HttpsServer::LoginMode::TokenNotText, "s3cret-Pa55", "Unexpected reply",
       "[ERROR] [jsonhandler]: Error getting entry from JSON: "},
  };
  for (const Row& row : rows) {
    HttpsServer server(serverOptions(row.mode));
    useServer(server);
    KivoAccount account;
    LogCapture log;
    EXPECT_FALSE(account.login(server.options().email, row.password));
    EXPECT_EQ(row.error, account.errorMessage());
    EXPECT_FALSE(account.isLoggedIn());
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.has(row.logged)) << log.text();
    }
    EXPECT_EQ(1u, server.requests().size());
  }
}

// An empty "jwt" is still a string, so reading the entry succeeds and only the separate check for
// emptiness in readToken() stops it from replacing a working token.
TEST_F(AccountTest, AnEmptyTokenIsAFailure) {
  HttpsServer::Options options;
  options.token = "";
  HttpsServer server(options);
  useServer(server);
  KivoAccount account;
  EXPECT_FALSE(account.login(options.email, options.password));
  EXPECT_EQ("The server returned an empty token", account.errorMessage());
  EXPECT_FALSE(account.isLoggedIn());
  EXPECT_EQ(1u, server.requests().size());
}

// login() assigns the token, the email and the logged-in flag only after readToken() succeeds, so
// a refused second attempt changes just the error text.
TEST_F(AccountTest, AFailedLoginKeepsAnEarlierSuccess) {
  HttpsServer server;
  useServer(server);
  KivoAccount account;
  ASSERT_TRUE(account.login(server.options().email, server.options().password));
  EXPECT_FALSE(account.login(server.options().email, "wrong"));
  EXPECT_EQ("Invalid email or password", account.errorMessage());
  EXPECT_TRUE(account.isLoggedIn());
  ASSERT_TRUE(account.writeToDisk());
  EXPECT_NE(std::string::npos,
            readTextFile(accountFile())
                .find(KivoTest::nativeLineEnds("\njwt=" + server.options().token + "\n")));
}

TEST_F(AccountTest, WithoutALoginAccessPointTheBareAddressIsUsed) {
  HttpsServer::Options options;
  options.loginPath = "/";
  HttpsServer server(options);
  useServer(server);
  std::string text = readTextFile(home.licdDir() + "kivolicd.ini");
  const size_t at = text.find("\nlogin_access_point=");
  ASSERT_NE(std::string::npos, at);
  // `at` is the line feed before the key, so the count takes in the line and its own line feed. In
  // "a\nlogin_access_point=x\nb", at is 1 and the next line feed is at 22: 21 characters go from
  // index 2, leaving "a\nb".
  text.erase(at + 1, text.find('\n', at + 1) - at);
  ASSERT_TRUE(KivoTest::writeTextFile(home.licdDir() + "kivolicd.ini", text));

  KivoAccount account;
  LogCapture log;
  EXPECT_TRUE(account.login(options.email, options.password)) << account.errorMessage();
  EXPECT_TRUE(log.has("No settings value found for key \"login_access_point\"")) << log.text();
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("/", server.requests()[0].path);
}

TEST_F(AccountTest, TransfersThatDoNotCompleteFailWithTheRequestError) {
  HttpsServer server;
  ASSERT_TRUE(server.started());
  HttpsServer untrusted([] {
    HttpsServer::Options options;
    options.untrustedCertificate = true;
    return options;
  }());
  HttpsServer::Options slowOptions;
  // The reply takes longer than the request_timeout of the last row, so the transfer ends first.
  slowOptions.replyDelayMs = 3000;
  HttpsServer slow(slowOptions);
  ASSERT_TRUE(untrusted.started() && slow.started());

  const std::string port = std::to_string(server.port());
  // In order: no address, plain HTTP refused by setHttpsOnly(true), a port where no listener is
  // expected, a certificate that does not verify, a missing CA file, and a timeout.
  const std::vector<std::vector<std::string>> rows = {
      {"server_addr=", "ca_bundle_path=" + server.caFile()},
      {"server_addr=http://127.0.0.1:" + port, "ca_bundle_path=" + server.caFile()},
      {"server_addr=https://127.0.0.1:1", "ca_bundle_path=" + server.caFile()},
      {"server_addr=" + untrusted.url(), "ca_bundle_path=" + untrusted.caFile()},
      {"server_addr=" + server.url(), "ca_bundle_path=" + server.caFile() + ".missing"},
      {"server_addr=" + slow.url(), "ca_bundle_path=" + slow.caFile(), "request_timeout=1"},
  };
  for (const std::vector<std::string>& row : rows) {
    home.writeSettings(row);
    KivoAccount account;
    LogCapture log;
    EXPECT_FALSE(account.login("user@example.com", "s3cret-Pa55")) << row[0];
    EXPECT_EQ("Error while performing request", account.errorMessage()) << row[0];
    EXPECT_TRUE(log.has("[ERROR] [httpclient]: HTTP transfer failed, URL: ")) << log.text();
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(untrusted.requests().empty());
  // The timeout strikes while waiting for the reply, so this request did arrive, unlike those of
  // the other rows.
  EXPECT_EQ(1u, slow.requests().size());
}

// writeToDisk() does not ask for a login, so a fresh account gets as far as creating the file.
TEST_F(AccountTest, WriteToDiskFailureIsReported) {
  // A directory where the account file belongs.
  ASSERT_TRUE(KivoLicenseCore::createDirectories(accountFile()));
  KivoAccount account;
  LogCapture log;
  EXPECT_FALSE(account.writeToDisk());
  EXPECT_EQ("Could not write Kivo Account settings file", account.errorMessage());
  EXPECT_TRUE(log.has("[ERROR] [kivoaccountsetup]: Failed to create file " + accountFile()))
      << log.text();
}

// Without a login the email and the token are written empty, so a caller must log in first if the
// file is to hold a token.
TEST_F(AccountTest, WriteToDiskCreatesTheDataDirectory) {
  KivoAccount account;
  ASSERT_TRUE(account.writeToDisk());
  EXPECT_EQ(KivoTest::nativeLineEnds("[KivoAccount]\nemail=\njwt=\nu=\n\n"),
            readTextFile(accountFile()));
  std::string found;
  EXPECT_TRUE(KivoTest::isPrivateToUser(home.kivoDir(), 0700, found)) << found;
}

}  // namespace
}  // namespace KivoLicenseService
