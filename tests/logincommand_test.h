#ifndef KIVOTEST_LOGINCOMMAND_TEST_H_
#define KIVOTEST_LOGINCOMMAND_TEST_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/httpsserver.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

// The fixture of the login tests that run on every platform and of those
// that need POSIX means (signals, a terminal, inotify).
namespace KivoTest {

constexpr char kPrompts[] = "Kivo Account email: Kivo Account password (will not echo): \n";

inline HttpsServer::Options withMode(HttpsServer::LoginMode mode) {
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
    const std::string host = KivoTest::systemHostName();
    EXPECT_FALSE(host.empty());
    return "{\n    \"email\": \"" + email + "\",\n    \"host_os\": \"" + KivoTest::systemOsName() +
           "\",\n    \"host_type\": \"" + KivoTest::systemOsFamily() +
           "\",\n"
           "    \"host_word_size\": \"64\",\n    \"hw_id\": \"" +
           hwId + "\",\n    \"hw_name\": \"" + host + "\",\n    \"password\": \"" + password +
           "\",\n    \"service_version\": \"3.4.0\",\n    \"src\": \"Kivo License Service\",\n"
           "    \"src_version\": \"3.4.0\"\n}";
  }

  TempHome home;
};

}  // namespace KivoTest

#endif  // KIVOTEST_LOGINCOMMAND_TEST_H_
