#include <string>
#include <vector>

#include "logincommand_test.h"

// The bounds that the POSIX tests reach through shell redirections, with the
// input written to the tool's standard input instead: input or a reply
// without end is cut at its bound, and the login fails with a line that says
// so and sends nothing it need not. The tool's peak memory is checked on
// Linux only: Wine reports no peak working set of a process that has ended.
namespace {

using KivoTest::HttpsServer;
using KivoTest::LoginCommandTest;
using KivoTest::ProcessResult;

TEST_F(LoginCommandTest, LongInputAndEndlessRepliesAreCutAtTheirBound) {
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
  const std::string email = good.options().email;
  const std::string failed = "Login failed with error: ";
  struct Row {
    std::string name;
    const HttpsServer* server;
    std::string input;
    std::string lastLine;
    int exitCode;
    size_t requests;
  };
  const std::vector<Row> rows = {
      {"endless reply", &endless, email + "\n" + "s3cret-Pa55\n",
       failed + "The server's reply is larger than 1048576 bytes", 1, 1},
      {"long email line", &good,
       email + " " + std::string(5000, 'x') + "\n" + good.options().password + "\n",
       failed + "Cannot login: the email line is longer than 4096 bytes", 1, 0},
      {"password of 8 MiB", &good, email + "\n" + std::string(8 << 20, 'p') + "\n",
       failed + "Cannot login: the password is longer than 4096 bytes", 1, 0},
      {"password of 4097 bytes", &longPassword, email + "\n" + std::string(4097, 'p') + "\r\n",
       failed + "Cannot login: the password is longer than 4096 bytes", 1, 0},
      {"password of 4096 bytes", &longPassword, email + "\n" + std::string(4096, 'p') + "\r\n",
       "Successfully logged in for account " + email, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useServer(*row.server, {"request_timeout=3"});
    const size_t requestsBefore = row.server->requests().size();
    KivoTest::ProcessOptions options;
    options.input = row.input;
    options.timeoutMs = 15000;
    const ProcessResult result = KivoTest::runProcess(KIVOLICENSETOOL_PATH, {"--login"}, options);
    EXPECT_EQ(row.exitCode, result.exitCode) << result.out;
    const std::vector<std::string> lines = KivoTest::lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(row.lastLine, lines.back()) << result.out.substr(0, 2000);
    EXPECT_EQ(row.requests, row.server->requests().size() - requestsBefore);
    expectNoSecrets(result.out + result.err, {row.server->options().token});
  }
}

}  // namespace
