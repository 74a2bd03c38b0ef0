#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kivolicensecore/uniquefd.h"
#include "support/httpsserver.h"
#include "support/otheruser.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

using KivoTest::HttpsServer;
using KivoTest::ProcessResult;
using KivoTest::PtyProcess;
using KivoTest::readTextFile;
using KivoTest::RecordedRequest;
using KivoTest::TempHome;

const char kPrompts[] = "Kivo Account email: Kivo Account password (will not echo): \n";

HttpsServer::Options withMode(HttpsServer::LoginMode mode) {
  HttpsServer::Options options;
  options.loginMode = mode;
  return options;
}

class LoginCommandTest : public ::testing::Test {
 protected:
  // Points the home's settings at `server`, trusting its test CA.
  void useServer(const HttpsServer& server, const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(server.started()) << server.error();
    std::vector<std::string> lines = {"server_addr=" + server.url(),
                                      "ca_bundle_path=" + server.caFile()};
    lines.insert(lines.end(), extra.begin(), extra.end());
    home.writeSettings(lines);
  }

  ProcessResult login(const std::string& input, const std::vector<std::string>& environment = {}) {
    KivoTest::ProcessOptions options;
    options.input = input;
    options.environment = environment;
    options.timeoutMs = 60000;
    return KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--login"}, options);
  }

  std::string accountFile() const { return home.kivoDir() + "kivoaccount.ini"; }

  // Starts `--login` with standard input from `inputFile`, output discarded.
  static pid_t spawnLogin(const std::string& inputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>(KIVOLICENSETOOL_PATH), const_cast<char*>("--login"),
                          nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, KIVOLICENSETOOL_PATH, &actions, nullptr, argv, environ) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Drops the events `watch` holds.
  static void drain(int watch) {
    alignas(inotify_event) char buffer[4096];
    pollfd ready = {watch, POLLIN, 0};
    while (::poll(&ready, 1, 0) == 1 && ::read(watch, buffer, sizeof(buffer)) > 0) {
    }
  }

  // Kills `pid` with SIGKILL as soon as `watch` reports a name starting with
  // `prefix`, or lets it end when none comes; then reaps it.
  static void killAtFirstName(int watch, pid_t pid, const std::string& prefix) {
    alignas(inotify_event) char buffer[4096];
    bool killed = false;
    for (int waited = 0; !killed && waited < 20000; waited += 10) {
      pollfd ready = {watch, POLLIN, 0};
      if (::poll(&ready, 1, 10) == 1) {
        const ssize_t count = ::read(watch, buffer, sizeof(buffer));
        for (ssize_t at = 0; at < count;) {
          const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 && std::string(event->name).compare(0, prefix.size(), prefix) == 0) {
            ::kill(pid, SIGKILL);
            killed = true;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      } else if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        return;
      }
    }
    if (!killed)
      ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // Nothing the tool printed or logged may show a secret.
  static void expectNoSecrets(const std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      if (secret.empty())
        continue;
      EXPECT_EQ(std::string::npos, text.find(secret)) << "shows \"" << secret << "\":\n" << text;
    }
  }

  std::string expectedBody(const std::string& email, const std::string& password) const {
    std::string hwId;
    EXPECT_TRUE(KivoTest::readIniValue(KivoTest::settingsFile(home), "hw_id", hwId));
    char host[256] = {};
    EXPECT_EQ(0, ::gethostname(host, sizeof(host) - 1));
    return "{\n    \"email\": \"" + email +
           "\",\n    \"host_os\": \"Linux\",\n    \"host_type\": \"linux\",\n"
           "    \"host_word_size\": \"64\",\n    \"hw_id\": \"" +
           hwId + "\",\n    \"hw_name\": \"" + host + "\",\n    \"password\": \"" + password +
           "\",\n    \"service_version\": \"3.4.0\",\n    \"src\": \"Kivo License Service\",\n"
           "    \"src_version\": \"3.4.0\"\n}";
  }

  TempHome home;
};

TEST_F(LoginCommandTest, PasswordOnStandardInputLogsInAndWritesTheAccountFile) {
  HttpsServer server;
  useServer(server);
  const HttpsServer::Options& account = server.options();
  const std::string logFile = home.path() + "/client.log";
  const ProcessResult result =
      login(account.email + "\n" + account.password + "\n",
            {"KIVOLICD_CLIENT_LOG_TO_STDOUT=1", "KIVOLICD_CLIENT_LOG_TO_FILE=" + logFile});

  EXPECT_EQ(0, result.exitCode) << result.out << result.err;
  EXPECT_EQ(std::string(kPrompts) + "Successfully logged in for account " + account.email + "\n",
            result.out);
  EXPECT_EQ("[KivoAccount]\nemail=" + account.email + "\njwt=" + account.token + "\nu=\n\n",
            readTextFile(accountFile()));
  EXPECT_EQ(0600, KivoTest::fileMode(accountFile()));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/api/v2/login", requests[0].path);
  EXPECT_EQ(expectedBody(account.email, account.password), requests[0].body);
  EXPECT_EQ("License daemon /3.4.0", requests[0].header("User-Agent"));
  EXPECT_EQ("application/json", requests[0].header("Content-Type"));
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
  EXPECT_NE(std::string::npos,
            readTextFile(accountFile()).find("\nemail=" + server.options().email + "\n"));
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
  HttpsServer slow([] {
    HttpsServer::Options options;
    options.replyDelayMs = 3000;
    return options;
  }());
  for (const HttpsServer* server : {&good, &notJson, &tokenNotText, &untrusted, &slow}) {
    ASSERT_TRUE(server->started()) << server->error();
  }
  const std::string email = good.options().email;
  const std::string password = good.options().password;
  const std::string credentials = email + "\n" + password + "\n";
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
    EXPECT_EQ("", result.err);
    ASSERT_EQ(0u, result.out.find(kPrompts)) << result.out;
    const std::vector<std::string> lines = KivoTest::lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(row.lastLine, lines.back()) << result.out;
    if (!row.logged.empty()) {
      EXPECT_NE(std::string::npos, result.out.find(row.logged)) << result.out;
    } else {
      EXPECT_EQ(2u, lines.size()) << result.out;
    }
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
  ASSERT_EQ(0, ::mkdir(accountFile().c_str(), 0700));
  const ProcessResult result =
      login(server.options().email + "\n" + server.options().password + "\n");
  EXPECT_EQ(1, result.exitCode);
  const std::vector<std::string> lines = KivoTest::lines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Could not write Kivo Account settings file", lines.back());
  EXPECT_NE(std::string::npos,
            result.out.find("[ERROR] [kivoaccountsetup]: Failed to create file " + accountFile()))
      << result.out;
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
    ASSERT_TRUE(KivoTest::writeTextFile(accountFile(), existing));
    const std::string email = row.email.empty() ? options.email : row.email;
    const ProcessResult result = login(email + "\n" + options.password + "\n");
    EXPECT_EQ(1, result.exitCode);
    const std::vector<std::string> lines = KivoTest::lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(row.lastLine, lines.back()) << result.out;
    EXPECT_EQ(existing, readTextFile(accountFile()));
    EXPECT_EQ(row.sent ? 1u : 0u, server.requests().size());
  }
}

TEST_F(LoginCommandTest, ANonEmptyTokenLogsInWhateverTheStatus) {
  HttpsServer::Options options;
  options.loginMode = HttpsServer::LoginMode::Scripted;
  options.scriptedStatus = 401;
  options.scriptedBody = R"({"jwt":"token-on-401","message":"denied"})";
  HttpsServer server(options);
  useServer(server);
  const ProcessResult result = login(options.email + "\n" + options.password + "\n");
  EXPECT_EQ(0, result.exitCode) << result.out;
  EXPECT_EQ("[KivoAccount]\nemail=" + options.email + "\njwt=token-on-401\nu=\n\n",
            readTextFile(accountFile()));
}

// Input or a reply without end is cut at its bound: the login fails with a
// line that says so, sends nothing it need not, and the tool stays small.
TEST_F(LoginCommandTest, EndlessInputAndRepliesAreCutAtTheirBound) {
  HttpsServer good;
  HttpsServer endless([] {
    HttpsServer::Options options;
    options.endlessBody = true;
    return options;
  }());
  HttpsServer longPassword([] {
    HttpsServer::Options options;
    options.password = std::string(4096, 'p');
    return options;
  }());
  const std::string tool = std::string("exec '") + KIVOLICENSETOOL_PATH + "' --login";
  const std::string email = good.options().email;
  const std::string inputFile = home.path() + "/input";
  const std::string failed = "Login failed with error: ";
  struct Row {
    std::string name;
    const HttpsServer* server;
    std::string shell;
    std::string input;  // written to inputFile
    std::string lastLine;
    int exitCode;
    size_t requests;
  };
  const std::vector<Row> rows = {
      {"endless reply", &endless, tool + " < " + inputFile, email + "\n" + "s3cret-Pa55\n",
       failed + "The server's reply is larger than 1048576 bytes", 1, 1},
      {"endless zeros", &good, tool + " < /dev/zero", "",
       failed + "Cannot login: the email line is longer than 4096 bytes", 1, 0},
      {"long email line", &good, tool + " < " + inputFile,
       email + " " + std::string(5000, 'x') + "\n" + good.options().password + "\n",
       failed + "Cannot login: the email line is longer than 4096 bytes", 1, 0},
      {"blank lines without end", &good, "yes '' | " + tool, "",
       failed + "Cannot login with empty email or password", 1, 0},
      {"password of 8 MiB", &good, tool + " < " + inputFile,
       email + "\n" + std::string(8 << 20, 'p') + "\n",
       failed + "Cannot login: the password is longer than 4096 bytes", 1, 0},
      {"password of 4097 bytes", &longPassword, tool + " < " + inputFile,
       email + "\n" + std::string(4097, 'p') + "\r\n",
       failed + "Cannot login: the password is longer than 4096 bytes", 1, 0},
      {"password of 4096 bytes", &longPassword, tool + " < " + inputFile,
       email + "\n" + std::string(4096, 'p') + "\r\n",
       "Successfully logged in for account " + email, 0, 1},
  };
  // The peak resident set of a plain login, with TLS loaded: the bound
  // allows the 1 MiB reply a few times over, on any build.
  useServer(good);
  const long plainLoginKb = login(email + "\n" + good.options().password + "\n").peakRssKb;
  ASSERT_GT(plainLoginKb, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useServer(*row.server, {"request_timeout=3"});
    ASSERT_TRUE(KivoTest::writeTextFile(inputFile, row.input));
    const size_t requestsBefore = row.server->requests().size();
    KivoTest::ProcessOptions options;
    options.timeoutMs = 15000;
    const ProcessResult result = KivoTest::runProcess("/bin/sh", {"-c", row.shell}, options);
    EXPECT_EQ(row.exitCode, result.exitCode) << result.out;
    const std::vector<std::string> lines = KivoTest::lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(row.lastLine, lines.back()) << result.out.substr(0, 2000);
    EXPECT_EQ(row.requests, row.server->requests().size() - requestsBefore);
    // A pipe's writer is the shell's child; otherwise the tool is the
    // shell itself, and its peak resident set is measured.
    if (row.shell.find('|') == std::string::npos) {
      EXPECT_LT(result.peakRssKb, plainLoginKb + 16 * 1024);
    }
    expectNoSecrets(result.out + result.err, {row.server->options().token});
  }
}

// kill -9 at the moment a login gives the account file's new content a
// name: a copy of the token may be left behind, but no file but the account
// file holds it once the next login or the next service start has run.
TEST_F(LoginCommandTest, AKilledLoginLeavesNoCopyOfTheTokenBehind) {
  HttpsServer server;
  useServer(server);
  const std::string token = server.options().token;
  const std::string credentials = home.path() + "/credentials";
  ASSERT_TRUE(KivoTest::writeTextFile(
      credentials, server.options().email + "\n" + server.options().password + "\n"));
  home.registerService(KIVOLICD_PATH);
  const KivoLicenseCore::UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch.valid());
  ASSERT_GE(::inotify_add_watch(watch.get(), home.kivoDir().c_str(), IN_CREATE | IN_MOVED_TO), 0);

  // The files in the account file's folder that hold the token.
  const auto holders = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home.kivoDir())) {
      if (entry.is_regular_file() &&
          readTextFile(entry.path().string()).find(token) != std::string::npos)
        names.push_back(entry.path().filename().string());
    }
    return names;
  };
  const std::vector<std::string> accountFileOnly = {"kivoaccount.ini"};
  int leftBehind = 0;
  for (const std::string next : {"login", "service start"}) {
    SCOPED_TRACE(next);
    for (int round = 0; round < 8; ++round) {
      drain(watch.get());
      const pid_t pid = spawnLogin(credentials);
      ASSERT_GT(pid, 0);
      killAtFirstName(watch.get(), pid, "kivoaccount.ini.tmp-");
    }
    leftBehind +=
        static_cast<int>(holders().size()) - (KivoTest::pathExists(accountFile()) ? 1 : 0);
    if (next == "login") {
      EXPECT_EQ(0,
                login(server.options().email + "\n" + server.options().password + "\n").exitCode);
    } else {
      const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--daemonversion"});
      EXPECT_EQ(0, result.exitCode) << result.out;
    }
    EXPECT_EQ(accountFileOnly, holders());
  }
  std::printf("16 logins killed left %d copies of the token behind\n", leftBehind);
}

// While the tool may hold a password, no other process of its user may read
// its memory or make it dump core; the kernel then gives the files in its
// /proc folder to root.
TEST_F(LoginCommandTest, TheLoginsMemoryIsClosedToOtherProcessesOfItsUser) {
  KIVOTEST_SKIP_WITHOUT_OTHER_USER();
  const auto procOwner = [](const std::vector<std::string>& command, const std::string& wait) {
    PtyProcess process(command[0], {command.begin() + 1, command.end()});
    EXPECT_TRUE(process.waitFor(wait)) << process.output();
    struct stat info = {};
    EXPECT_EQ(0, ::stat(("/proc/" + std::to_string(process.pid()) + "/status").c_str(), &info));
    return info.st_uid;
  };
  // What the same look shows for a process that holds nothing.
  EXPECT_EQ(KivoTest::kOtherUid,
            procOwner(KivoTest::otherUserCommand("/bin/sh", {"-c", "echo waiting; exec sleep 30"}),
                      "waiting"));
  EXPECT_EQ(0u, procOwner(KivoTest::otherUserCommand(KIVOLICENSETOOL_PATH, {"--login"}),
                          "Kivo Account email: "));
}

// Splits `stty -a` output into its words.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;)
    result.push_back(word);
  return result;
}

bool hasWord(const std::string& text, const std::string& word) {
  for (const std::string& candidate : words(text)) {
    if (candidate == word || candidate == word + ";")
      return true;
  }
  return false;
}

// The tool runs in a shell on a pseudo-terminal; after it ends the shell
// prints its status and the terminal's settings.
std::vector<std::string> shellAroundTool() {
  return {"-c", std::string("trap ':' INT; '") + KIVOLICENSETOOL_PATH +
                    "' --login; echo \"status=$?\"; stty -a"};
}

TEST_F(LoginCommandTest, OnATerminalThePasswordIsTypedWithoutEcho) {
  struct Row {
    std::string keys;
    std::string password;
  };
  const std::vector<Row> rows = {
      {"ab\x7f"
       "c\r",
       "ac"},
      {"p\xc3\xa4\x08w\xe2\x82\xac\n", "pw\xe2\x82\xac"},
      {"\x7fq\r", "q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.password);
    HttpsServer::Options options;
    options.password = row.password;
    HttpsServer server(options);
    useServer(server);

    PtyProcess shell("/bin/sh", shellAroundTool());
    ASSERT_TRUE(shell.waitFor("Kivo Account email: ")) << shell.output();
    shell.write(options.email + "\r");
    const std::string prompt = "Kivo Account password (will not echo): ";
    ASSERT_TRUE(shell.waitFor(prompt)) << shell.output();
    shell.write(row.keys);
    ASSERT_TRUE(shell.waitFor("status=")) << shell.output();
    EXPECT_EQ(0, shell.wait());

    const std::string out = KivoTest::withoutCarriageReturns(shell.output());
    EXPECT_EQ("Kivo Account email: " + options.email + "\n" + prompt + "\n" +
                  "Successfully logged in for account " + options.email + "\nstatus=0\n",
              out.substr(0, out.find("status=0") + 9))
        << out;
    EXPECT_TRUE(hasWord(out, "echo") && hasWord(out, "icanon")) << out;

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(expectedBody(options.email, row.password), requests[0].body);
    expectNoSecrets(out, {server.options().token});
  }
}

// In a session of its own the tool has no controlling terminal, yet its
// standard input is still the terminal the user types on.
TEST_F(LoginCommandTest, WithoutAControllingTerminalThePasswordIsStillNotEchoed) {
  HttpsServer server;
  useServer(server);
  PtyProcess shell("/bin/sh", {"-c", std::string("setsid -w '") + KIVOLICENSETOOL_PATH +
                                         "' --login; echo \"status=$?\"; stty -a"});
  ASSERT_TRUE(shell.waitFor("Kivo Account email: ")) << shell.output();
  shell.write(server.options().email + "\r");
  ASSERT_TRUE(shell.waitFor("Kivo Account password (will not echo): ")) << shell.output();
  shell.write(server.options().password + "\r");
  ASSERT_TRUE(shell.waitFor("status=")) << shell.output();
  EXPECT_EQ(0, shell.wait());
  const std::string out = KivoTest::withoutCarriageReturns(shell.output());
  EXPECT_NE(std::string::npos, out.find("\nSuccessfully logged in for account " +
                                        server.options().email + "\nstatus=0\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find(server.options().password)) << out;
  EXPECT_TRUE(hasWord(out, "echo") && hasWord(out, "icanon")) << out;
}

TEST_F(LoginCommandTest, InterruptingThePasswordRestoresTheTerminal) {
  HttpsServer server;
  useServer(server);
  PtyProcess shell("/bin/sh", shellAroundTool());
  ASSERT_TRUE(shell.waitFor("Kivo Account email: ")) << shell.output();
  shell.write(server.options().email + "\r");
  ASSERT_TRUE(shell.waitFor("Kivo Account password (will not echo): ")) << shell.output();
  shell.write("zq9\x03");
  ASSERT_TRUE(shell.waitFor("status=")) << shell.output();
  EXPECT_EQ(0, shell.wait());
  const std::string out = KivoTest::withoutCarriageReturns(shell.output());
  EXPECT_NE(std::string::npos, out.find("status=130")) << out;
  EXPECT_TRUE(hasWord(out, "echo") && hasWord(out, "icanon")) << out;
  EXPECT_FALSE(hasWord(out, "-echo") || hasWord(out, "-icanon")) << out;
  EXPECT_EQ(std::string::npos, out.find("zq9")) << out;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(KivoTest::pathExists(accountFile()));
}

}  // namespace
