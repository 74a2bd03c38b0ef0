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
#include "logincommand_test.h"
#include "support/otheruser.h"

// The login tests that need POSIX means: shell pipelines and /dev/zero,
// kill -9 at an inotify event, /proc ownership, and a pseudo-terminal.
namespace {

using KivoTest::HttpsServer;
using KivoTest::LoginCommandTest;
using KivoTest::ProcessResult;
using KivoTest::PtyProcess;
using KivoTest::readTextFile;
using KivoTest::RecordedRequest;

// Starts `--login` with standard input from `inputFile`, output discarded.
pid_t spawnLogin(const std::string& inputFile) {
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
void drain(int watch) {
  alignas(inotify_event) char buffer[4096];
  pollfd ready = {watch, POLLIN, 0};
  while (::poll(&ready, 1, 0) == 1 && ::read(watch, buffer, sizeof(buffer)) > 0) {
  }
}

// Kills `pid` with SIGKILL as soon as `watch` reports a name starting with
// `prefix`, or lets it end when none comes; then reaps it.
void killAtFirstName(int watch, pid_t pid, const std::string& prefix) {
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
