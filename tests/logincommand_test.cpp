/*
 * Runs the tool's --login against a local HTTPS server and compares three things: what the user
 * sees, what the server received and what the account file holds afterwards. A test sets up its
 * server, calls useServer so that the tool will talk to it, and only then starts the login. Most
 * tests feed the email and password through standard input with login(); the last one types them
 * on a pseudo-terminal. Failure cases are tables of rows, where the last output line tells the
 * user's message and the request count tells how far the login got.
 */
#include "logincommand_test.h"

#include <string>
#include <vector>

namespace {

using KivoTest::HttpsServer;
using KivoTest::kPrompts;
using KivoTest::LoginCommandTest;
using KivoTest::ProcessResult;
using KivoTest::readTextFile;
using KivoTest::RecordedRequest;
using KivoTest::withMode;

TEST_F(LoginCommandTest, PasswordOnStandardInputLogsInAndWritesTheAccountFile) {
  HttpsServer server;
  useServer(server);
  const HttpsServer::Options& account = server.options();
  const std::string logFile = home.path() + "/client.log";
  const ProcessResult result =
      login(account.email + "\n" + account.password + "\n",
            {"KIVOLICD_CLIENT_LOG_TO_STDOUT=1", "KIVOLICD_CLIENT_LOG_TO_FILE=" + logFile});

  EXPECT_EQ(0, result.exitCode) << result.out << result.err;
  // The whole output is compared, so a single extra log line fails the test although logging is
  // switched on above.
  EXPECT_EQ(std::string(kPrompts) + "Successfully logged in for account " + account.email + "\n",
            result.out);
  // The expected text is written with \n and converted, because the account file uses the
  // platform's own line ends.
  EXPECT_EQ(KivoTest::nativeLineEnds("[KivoAccount]\nemail=" + account.email +
                                     "\njwt=" + account.token + "\nu=\n\n"),
            readTextFile(accountFile()));
  std::string found;
  // `found` receives what was seen instead, for the failure message.
  EXPECT_TRUE(KivoTest::isPrivateToUser(accountFile(), 0600, found)) << found;

  const std::vector<RecordedRequest> requests = server.requests();
  // Exactly one: the login neither probes the server first nor repeats its request.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/api/v2/login", requests[0].path);
  EXPECT_EQ(expectedBody(account.email, account.password), requests[0].body);
  EXPECT_EQ("License daemon /3.4.0", requests[0].header("User-Agent"));
  EXPECT_EQ("application/json", requests[0].header("Content-Type"));
  // The login is what obtains the token, so there is none to send yet.
  EXPECT_FALSE(requests[0].hasHeader("Authorization"));

  // The login starts no service client, so the logging variables do not
  // apply: no log file, and no echo beyond WARNING and ERROR lines.
  EXPECT_FALSE(KivoTest::pathExists(logFile));
  expectNoSecrets(result.out + result.err, {account.password, account.token});
}

TEST_F(LoginCommandTest, OnlyTheFirstWordIsTheEmail) {
  HttpsServer server;
  useServer(server);
  const ProcessResult result =
      login(server.options().email + " and more words\n" + server.options().password + "\n");
  EXPECT_EQ(0, result.exitCode) << result.out;
  // The line breaks on both sides of the address make this a match of the whole line: had " and
  // more words" been stored too, it would not be found. The exit code shows that the password was
  // still taken from the second line.
  EXPECT_NE(std::string::npos,
            readTextFile(accountFile())
                .find(KivoTest::nativeLineEnds("\nemail=" + server.options().email + "\n")));
}

// An address without a scheme, as the settings file allows it, is reached
// over HTTPS.
TEST_F(LoginCommandTest, AServerAddressWithoutSchemeIsReachedOverHttps) {
  HttpsServer server;
  const std::string url = server.url();
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
  useServer(server, {"server_addr=" + url.substr(8)});
  const ProcessResult result =
      login(server.options().email + "\n" + server.options().password + "\n");
  EXPECT_EQ(0, result.exitCode) << result.out << result.err;
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("/api/v2/login", server.requests()[0].path);
}

TEST_F(LoginCommandTest, FailuresPrintTheErrorAndExitWithOne) {
  HttpsServer good;
  HttpsServer notJson(withMode(HttpsServer::LoginMode::NotJson));
  HttpsServer tokenNotText(withMode(HttpsServer::LoginMode::TokenNotText));
  HttpsServer untrusted([] {
    HttpsServer::Options options;
    options.untrustedCertificate = true;
    return options;
  }());
  // Replies after 3 s, while its row sets request_timeout=1, so the tool gives up well before the
  // reply.
  HttpsServer slow([] {
    HttpsServer::Options options;
    options.replyDelayMs = 3000;
    return options;
  }());
  // Checked before any row runs, since a server that never started would give the same request
  // error that several rows expect, and those would pass for the wrong reason.
  for (const HttpsServer* server : {&good, &notJson, &tokenNotText, &untrusted, &slow}) {
    ASSERT_TRUE(server->started()) << server->error();
  }
  const std::string email = good.options().email;
  const std::string password = good.options().password;
  const std::string credentials = email + "\n" + password + "\n";
  // The user gets this one text for every kind of failed transfer; the rows are told apart by the
  // log line, which is matched only up to the part that varies.
  const std::string requestError = "Login failed with error: Error while performing request";
  const std::string transferLog = "[ERROR] [httpclient]: HTTP transfer failed, URL: ";

  struct Row {
    std::string name;
    const HttpsServer* server;
    std::vector<std::string> settings;
    std::string input;
    std::string lastLine;
    std::string logged;  // a log line the output must show first
  };
  // `good` serves seven rows, but only "wrong password" may reach it. The others stop earlier, at
  // the scheme, the address, the CA file or the empty input, which is why its request count is 1
  // after the loop.
  const std::vector<Row> rows = {
      {"wrong password",
       &good,
       {},
       email + "\nnot-the-password\n",
       "Login failed with error: Invalid email or password",
       ""},
      {"reply not JSON",
       &notJson,
       {},
       credentials,
       "Login failed with error: Unexpected reply",
       "[ERROR] [jsonhandler]: Error parsing JSON: "},
      {"token not text",
       &tokenNotText,
       {},
       credentials,
       "Login failed with error: Unexpected reply",
       "[ERROR] [jsonhandler]: Error getting entry from JSON: "},
      {"http scheme",
       &good,
       {"server_addr=http://127.0.0.1:" + std::to_string(good.port())},
       credentials,
       requestError,
       transferLog + "http://127.0.0.1:"},
      {"untrusted certificate", &untrusted, {}, credentials, requestError, transferLog},
      {"timeout", &slow, {"request_timeout=1"}, credentials, requestError, transferLog},
      {"empty server address", &good, {"server_addr="}, credentials, requestError, transferLog},
      {"unreachable server",
       &good,
       {"server_addr=https://127.0.0.1:1"},
       credentials,
       requestError,
       transferLog + "https://127.0.0.1:1/api/v2/login: "},
      {"missing CA file",
       &good,
       {"ca_bundle_path=" + home.path() + "/missing-ca.pem"},
       credentials,
       requestError,
       "[ERROR] [httpclient]: CA bundle file " + home.path() + "/missing-ca.pem does not exist"},
      {"no input",
       &good,
       {},
       "",
       "Login failed with error: Cannot login with empty email or password",
       ""},
      {"empty password",
       &good,
       {},
       email + "\n\n",
       "Login failed with error: Cannot login with empty email or password",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useServer(*row.server, row.settings);
    const ProcessResult result = login(row.input);
    EXPECT_EQ(1, result.exitCode);
    // Errors and log lines go to standard output, so standard error stays empty even on failure.
    EXPECT_EQ("", result.err);
    // Position 0, so the output begins with the prompts in every row, even in "no input", where
    // nothing answers them.
    ASSERT_EQ(0u, result.out.find(kPrompts)) << result.out;
    const std::vector<std::string> lines = KivoTest::lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(row.lastLine, lines.back()) << result.out;
    if (!row.logged.empty()) {
      EXPECT_NE(std::string::npos, result.out.find(row.logged)) << result.out;
    } else {
      // With nothing logged, the prompts take up one line and the error the other.
      EXPECT_EQ(2u, lines.size()) << result.out;
    }
    // Holds for every row, so a file left by any earlier failure would show up here as well.
    EXPECT_FALSE(KivoTest::pathExists(accountFile()));
    expectNoSecrets(result.out + result.err, {password, good.options().token});
  }
  // The https restriction and a failed handshake keep the request from ever
  // being sent.
  EXPECT_EQ(1u, good.requests().size());
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(LoginCommandTest, AnAccountFileThatCannotBeWrittenIsReported) {
  HttpsServer server;
  useServer(server);
  // A folder at the file's own path makes creating the file fail without relying on permissions,
  // which would not stop a privileged user.
  ASSERT_TRUE(KivoTest::makeDirectories(accountFile()));
  const ProcessResult result =
      login(server.options().email + "\n" + server.options().password + "\n");
  EXPECT_EQ(1, result.exitCode);
  const std::vector<std::string> lines = KivoTest::lines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Could not write Kivo Account settings file", lines.back());
  EXPECT_NE(std::string::npos,
            result.out.find("[ERROR] [kivoaccountsetup]: Failed to create file " + accountFile()))
      << result.out;
  // By the time the write fails the tool already holds the token, so the error lines must not
  // quote it.
  expectNoSecrets(result.out, {server.options().password, server.options().token});
}

TEST_F(LoginCommandTest, UnusableTokensAndEmailsLeaveTheAccountFileAsItWas) {
  const std::string existing = "[KivoAccount]\nemail=old@example.com\njwt=working-token\nu=\n\n";
  struct Row {
    std::string name;
    int status;
    std::string body;
    std::string email;  // empty: the server's account
    std::string lastLine;
    // False only where the tool refuses the input itself, before it contacts the server.
    bool sent;
  };
  const std::string failed = "Login failed with error: ";
  const std::vector<Row> rows = {
      {"empty token on 401", 401, R"({"jwt":"","message":"denied"})", "", failed + "denied", true},
      {"empty token on 200", 200, R"({"jwt":""})", "",
       failed + "The server returned an empty token", true},
      {"token with lines", 200, R"({"jwt":"tok\n[Evil]\nemail=attacker"})", "",
       failed + "The server returned a token with control characters", true},
      {"token with a carriage return", 200, R"({"jwt":"tok\r","message":"ok"})", "",
       failed + "The server returned a token with control characters", true},
      {"token with a C1 control", 200, R"({"jwt":"tok\u009b31m"})", "",
       failed + "The server returned a token with control characters", true},
      {"email with a control character", 200, R"({"jwt":"fine"})", "user\x01@example.com",
       failed + "Cannot login: the email must not hold control characters", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpsServer::Options options;
    options.loginMode = HttpsServer::LoginMode::Scripted;
    options.scriptedStatus = row.status;
    options.scriptedBody = row.body;
    HttpsServer server(options);
    useServer(server);
    // Put in place anew for each row, so a row is judged by its own login alone.
    ASSERT_TRUE(KivoTest::writeTextFile(accountFile(), existing));
    const std::string email = row.email.empty() ? options.email : row.email;
    const ProcessResult result = login(email + "\n" + options.password + "\n");
    EXPECT_EQ(1, result.exitCode);
    const std::vector<std::string> lines = KivoTest::lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(row.lastLine, lines.back()) << result.out;
    // A refused login must keep the older, working token rather than empty or replace the file.
    EXPECT_EQ(existing, readTextFile(accountFile()));
    // One request means the token was refused after the reply, none that the email was refused
    // before sending.
    EXPECT_EQ(row.sent ? 1u : 0u, server.requests().size());
  }
}

TEST_F(LoginCommandTest, ANonEmptyTokenLogsInWhateverTheStatus) {
  HttpsServer::Options options;
  options.loginMode = HttpsServer::LoginMode::Scripted;
  options.scriptedStatus = 401;
  // The counterpart of "empty token on 401" above: with the same status and message, the token
  // alone decides, and the message is not treated as an error.
  options.scriptedBody = R"({"jwt":"token-on-401","message":"denied"})";
  HttpsServer server(options);
  useServer(server);
  const ProcessResult result = login(options.email + "\n" + options.password + "\n");
  EXPECT_EQ(0, result.exitCode) << result.out;
  EXPECT_EQ(KivoTest::nativeLineEnds("[KivoAccount]\nemail=" + options.email +
                                     "\njwt=token-on-401\nu=\n\n"),
            readTextFile(accountFile()));
}

// The tool itself on a terminal: the email is echoed as typed, the password
// is read key by key without echo, with the erase keys applied, and is what
// the login sends.
TEST_F(LoginCommandTest, OnATerminalThePasswordIsReadWithoutEcho) {
  // `keys` is what is typed, erase keys included; `password` is what must be left of it when Enter
  // is pressed.
  struct Row {
    std::string keys;
    std::string password;
  };
  // Both 0x7F and 0x08 erase. In the first row 0x7F removes the 'r', leaving "s3c" before
  // "et-Pa55"; the literal is split because the 'e' would otherwise be read as part of the hex
  // escape. In the second, 0x08 removes both bytes of the character after 'p', not just the last
  // one. In the third, erasing an empty password does nothing, and "q" remains.
  const std::vector<Row> rows = {
      {"s3cr\x7f"
       "et-Pa55\n",
       "s3cet-Pa55"},
      {"p\xc3\xa4\x08w\xe2\x82\xac\xc3\xa9\n", "pw\xe2\x82\xac\xc3\xa9"},
      {"\x7f\x7fq\n", "q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.password);
    HttpsServer::Options options;
    // The server accepts just the edited password, so a wrongly applied erase key makes the login
    // fail.
    options.password = row.password;
    HttpsServer server(options);
    useServer(server);

    KivoTest::PtyProcess tool(KIVOLICENSETOOL_PATH, {"--login"});
    ASSERT_TRUE(tool.waitFor("Kivo Account email: ")) << tool.output();
    tool.write(options.email + "\n");
    const std::string prompt = "Kivo Account password (will not echo): ";
    // Keys written before this prompt could arrive while the terminal still echoes, and would then
    // spoil the output compared below.
    ASSERT_TRUE(tool.waitFor(prompt)) << tool.output();
    tool.write(row.keys);
    EXPECT_EQ(0, tool.wait());

    const std::string out = KivoTest::withoutCarriageReturns(tool.output());
    // The line break after the email is the terminal's echo of Enter. The one after the password
    // prompt has to come from the tool, because that Enter is not echoed.
    EXPECT_EQ("Kivo Account email: " + options.email + "\n" + prompt + "\n" +
                  "Successfully logged in for account " + options.email + "\n",
              out);
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(expectedBody(options.email, row.password), requests[0].body);
    // Only the token is searched for: a password as short as "q" could turn up in ordinary text,
    // and the exact comparison above already rules out an echo.
    expectNoSecrets(out, {server.options().token});
  }
}

}  // namespace
