#include "servicerequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "licenseservice.h"
#include "support/httpsserver.h"
#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseService {
namespace {

using Clock = std::chrono::steady_clock;

const char kHeader[] = "\x80\x00\x00\x01";

std::string headerBytes() {
  return std::string(kHeader, 4);
}

// The request line exactly as the client library builds it.
std::string requestLine(const std::string& operation, const std::string& tail = "",
                        const std::string& user = "alice") {
  return " -pv 1.0.0 -o " + operation + " -a kivolicensetool -v 3.4.0 -u " + user + " -c 3.4.0" +
         tail;
}

struct Status {
  std::string version;
  bool success = false;
  int code = -1;
  std::string message;
};

// Reads the members a client reads; fails the test on anything else.
Status statusOf(const std::string& payload) {
  Status status;
  const nlohmann::json reply = nlohmann::json::parse(payload, nullptr, false);
  EXPECT_TRUE(reply.is_object()) << payload;
  if (!reply.is_object())
    return status;
  const nlohmann::json& response = reply.at("service_response");
  status.version = response.at("service_version").get<std::string>();
  status.success = response.at("status").at("success").get<bool>();
  status.code = response.at("status").at("code").get<int>();
  status.message = response.at("status").at("message").get<std::string>();
  return status;
}

// Splits a framed reply; fails the test when the frame is wrong.
std::string unframe(const std::string& bytes) {
  EXPECT_GE(bytes.size(), 8u);
  if (bytes.size() < 8)
    return std::string();
  EXPECT_EQ(bytes.substr(0, 4), headerBytes());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t length =
      (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | uint32_t{b[7]};
  EXPECT_EQ(length, bytes.size() - 8);
  return bytes.substr(8);
}

// ---- Request line

struct AcceptedLine {
  const char* name;
  std::string line;
  std::string operation;
  std::string user;
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::optional<int32_t> settingsType;
};

TEST(ParseRequestLine, AcceptedLines) {
  using S = std::string;
  // clang-format off
  const std::vector<AcceptedLine> cases = {
      {"daemon version as the client sends it", requestLine("daemon_version"),
       "daemon_version", "alice", {}, {}, {}},
      {"set with key, value and type",
       requestLine("set_settings", " -key server_addr -value https://127.0.0.1:8443 -settings-type 1"),
       "set_settings", "alice", S("server_addr"), S("https://127.0.0.1:8443"), 1},
      {"value starting with a dash", requestLine("set_settings", " -key n -value -5"),
       "set_settings", "alice", S("n"), S("-5"), {}},
      {"flags in another order, extra blanks, line end", "  -u bob   -o get_settings -key hw_id\r\n",
       "get_settings", "bob", S("hw_id"), {}, {}},
      {"flag at the end without value", requestLine("get_settings", " -key"),
       "get_settings", "alice", S(""), {}, {}},
      {"unknown flag skipped with its value", requestLine("daemon_version", " -future x"),
       "daemon_version", "alice", {}, {}, {}},
  };
  // clang-format on
  for (const AcceptedLine& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRequest request;
    std::string error;
    ASSERT_TRUE(parseRequestLine(c.line, request, error)) << error;
    EXPECT_EQ(request.operation, c.operation);
    EXPECT_EQ(request.user, c.user);
    EXPECT_EQ(request.key, c.key);
    EXPECT_EQ(request.value, c.value);
    EXPECT_EQ(request.settingsType, c.settingsType);
  }
}

TEST(ParseRequestLine, RefusedLines) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" -pv 1.0.0 -a kivolicensetool -u alice", "no operation (-o)"},
      // The empty operation text of an unknown query kind.
      {" -pv 1.0.0 -o  -a kivolicensetool -v 3.4.0 -u alice -c 3.4.0", "no operation (-o)"},
      {" -pv 1.0.0 -o daemon_version -a kivolicensetool", "no user (-u)"},
      {"", "no operation (-o)"},
      {std::string("\0\0\0", 3), "expected a flag at word 1"},
      // A value that smuggles a second operation in.
      {requestLine("set_settings", " -key a -value x -o clear_cache"), "flag -o given twice"},
      {requestLine("daemon_version", " stray"), "expected a flag at word 13"},
      // A secret holding a blank: its tail is not echoed.
      {requestLine("set_settings", " -key password -value pass word"), "expected a flag at word 17"},
      {requestLine("set_settings", " -key a -settings-type one"), "settings type 'one' is not a number"},
      {requestLine("set_settings", " -key a -settings-type 99999999999"), "is not a number"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    ServiceRequest request;
    request.operation = "untouched";
    std::string error;
    EXPECT_FALSE(parseRequestLine(c.first, request, error));
    EXPECT_NE(error.find(c.second), std::string::npos) << error;
    EXPECT_EQ(error.find("'word'"), std::string::npos);  // the secret's tail
    EXPECT_EQ(request.operation, "untouched");
  }
}

TEST(ParseRequestLine, KeepsTheIdentificationFields) {
  ServiceRequest request;
  std::string error;
  ASSERT_TRUE(parseRequestLine(requestLine("daemon_version", " -future x"), request, error));
  EXPECT_EQ(request.formatVersion, "1.0.0");
  EXPECT_EQ(request.application, "kivolicensetool");
  EXPECT_EQ(request.applicationVersion, "3.4.0");
  EXPECT_EQ(request.clientVersion, "3.4.0");
  EXPECT_EQ(request.ignoredFlags, std::vector<std::string>{"-future"});
}

TEST(ParseHelpers, DecimalsAndShutdownTimeout) {
  const std::vector<std::pair<std::string, int32_t>> timeouts = {
      {"2", 2}, {" 15 ", 15}, {"0", 60},  {"-3", 60},
      {"", 60}, {"abc", 60},  {"5s", 60}, {"99999999999", 60}};
  for (const auto& c : timeouts)
    EXPECT_EQ(shutdownTimeoutSeconds(c.first), c.second) << "'" << c.first << "'";
  int32_t n = 7;
  EXPECT_TRUE(parseDecimal("-2147483648", n));
  EXPECT_EQ(n, INT32_MIN);
  EXPECT_FALSE(parseDecimal("2147483648", n));
  EXPECT_FALSE(parseDecimal("+", n));
  EXPECT_EQ(n, INT32_MIN);
}

TEST(ParseHelpers, SettingKeysAndValues) {
  for (const char* key : {"server_addr", "a.b-c", "x]"})
    EXPECT_TRUE(isStorableSettingKey(key)) << key;
  for (const char* key : {"", "a=b", "[section]", ";note", "#note", "a\nb", "tab\there"})
    EXPECT_FALSE(isStorableSettingKey(key)) << key;
  EXPECT_TRUE(isStorableSettingValue("https://127.0.0.1:8443/x=y;#"));
  EXPECT_TRUE(isStorableSettingValue(""));
  EXPECT_FALSE(isStorableSettingValue("x\nserver_addr=https://elsewhere"));
  for (const char* key : {"password", "proxy_Password", "api_token", "JWT"})
    EXPECT_TRUE(isSensitiveKey(key)) << key;
  EXPECT_FALSE(isSensitiveKey("server_addr"));
  EXPECT_EQ(printableForLog("a\x01\nb"), "a??b");
  EXPECT_EQ(printableForLog(std::string(300, 'x')).size(), 203u);
}

TEST(ParseHelpers, ServerVersionFromReply) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":"5.1.2","other":1})", "5.1.2"},
      {R"({"version":""})", ""},
      {R"({"version":512})", ""},
      {R"({"ver":"1"})", ""},
      {R"(["version"])", ""},
      {"not json", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string version = "unset";
    EXPECT_EQ(serverVersionFromReply(c.first, version), !c.second.empty()) << c.first;
    EXPECT_EQ(version, c.second.empty() ? "unset" : c.second) << c.first;
  }
}

// ---- Reply builder

TEST(EncodeReply, FramedCarriesHeaderLengthAndJson) {
  std::string bytes;
  ASSERT_TRUE(encodeReply(successReply("3.4.0", "hello"), ReplyForm::Framed, bytes));
  const std::string payload = unframe(bytes);
  const Status status = statusOf(payload);
  EXPECT_EQ(status.version, "3.4.0");
  EXPECT_TRUE(status.success);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.message, "hello");
  EXPECT_EQ(payload, replyJson(successReply("3.4.0", "hello")));
}

TEST(EncodeReply, UnframedIsThePayloadAlone) {
  std::string bytes;
  const ServiceReply reply = failureReply("3.3.0", kStatusUnknownOperation, "no");
  ASSERT_TRUE(encodeReply(reply, ReplyForm::Unframed, bytes));
  EXPECT_EQ(bytes, replyJson(reply));
  EXPECT_EQ(bytes.front(), '{');
  const Status status = statusOf(bytes);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusUnknownOperation);
  EXPECT_EQ(status.version, "3.3.0");
}

TEST(EncodeReply, RefusesPayloadsBeyondTheFormsLimit) {
  const std::string overhead = replyJson(successReply("3.4.0", ""));
  const ServiceReply fitsUnframed =
      successReply("3.4.0", std::string(kMaxUnframedPayload - overhead.size(), 'x'));
  const ServiceReply tooLongUnframed =
      successReply("3.4.0", std::string(kMaxUnframedPayload - overhead.size() + 1, 'x'));
  const ServiceReply fitsFramed =
      successReply("3.4.0", std::string(kMaxFramedPayload - overhead.size(), 'x'));
  const ServiceReply tooLongFramed =
      successReply("3.4.0", std::string(kMaxFramedPayload - overhead.size() + 1, 'x'));
  std::string bytes = "untouched";
  EXPECT_TRUE(encodeReply(fitsUnframed, ReplyForm::Unframed, bytes));
  EXPECT_EQ(bytes.size(), kMaxUnframedPayload);
  bytes = "untouched";
  EXPECT_FALSE(encodeReply(tooLongUnframed, ReplyForm::Unframed, bytes));
  EXPECT_EQ(bytes, "untouched");
  EXPECT_TRUE(encodeReply(tooLongUnframed, ReplyForm::Framed, bytes));
  EXPECT_TRUE(encodeReply(fitsFramed, ReplyForm::Framed, bytes));
  EXPECT_EQ(unframe(bytes).size(), kMaxFramedPayload);
  EXPECT_FALSE(encodeReply(tooLongFramed, ReplyForm::Framed, bytes));
}

TEST(EncodeReply, InvalidUtf8AndControlBytesStayValidJson) {
  std::string bytes;
  const std::string message = "bad \xff\xfe utf8, quote \" and \x01";
  ASSERT_TRUE(encodeReply(failureReply("3.4.0", 100, message), ReplyForm::Framed, bytes));
  const Status status = statusOf(unframe(bytes));
  EXPECT_NE(status.message.find("quote \" and \x01"), std::string::npos);
  EXPECT_EQ(status.message.find("\xff"), std::string::npos);
  EXPECT_NE(status.message.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
}

// ---- The header word and the older form

TEST(ReceiveRequest, HeaderWordByServiceVersion) {
  struct Case {
    const char* name;
    std::string version;
    std::string bytes;
    bool accepted;
    ReplyForm form;
    std::string text;
    std::string refusalPart;
  };
  const std::string line = requestLine("daemon_version");
  const std::vector<Case> cases = {
      {"3.4.0, headered", "3.4.0", headerBytes() + line, true, ReplyForm::Framed, line, ""},
      {"3.4.0, without header", "3.4.0", line, true, ReplyForm::Framed, line, ""},
      {"3.4.0, header only", "3.4.0", headerBytes(), true, ReplyForm::Framed, "", ""},
      {"3.4.0, another header word", "3.4.0", std::string("\x80\x00\x00\x02", 4) + line, false,
       ReplyForm::Framed, "", "0x80000002"},
      {"3.4.0, a lone high byte", "3.4.0", "\xc3", false, ReplyForm::Framed, "", "of 1 bytes"},
      {"3.5.1, headered", "3.5.1", headerBytes() + line, true, ReplyForm::Framed, line, ""},
      {"3.3.0, without header", "3.3.0", line, true, ReplyForm::Unframed, line, ""},
      {"3.3.0, headered", "3.3.0", headerBytes() + line, false, ReplyForm::Unframed, "",
       "service version 3.3.0 expects requests without a header"},
      {"2.0, headered", "2.0", headerBytes() + line, false, ReplyForm::Unframed, "",
       "service version 2.0 expects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceivedRequest received = receiveRequest(c.bytes, c.version);
    EXPECT_EQ(received.accepted, c.accepted);
    EXPECT_EQ(received.replyForm, c.form);
    if (c.accepted) {
      EXPECT_EQ(received.text, c.text);
    } else {
      EXPECT_FALSE(received.refusal.success);
      EXPECT_EQ(received.refusal.code, kStatusUnsupportedProtocol);
      EXPECT_EQ(received.refusal.serviceVersion, c.version);
      EXPECT_NE(received.refusal.message.find(c.refusalPart), std::string::npos)
          << received.refusal.message;
    }
  }
}

// ---- Command line

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> arguments;
    bool ok;
    ServiceOptions::Mode mode;
    bool noStdout;
    bool registerOnly;
    std::string emulated;
  };
  using Mode = ServiceOptions::Mode;
  const std::vector<Case> cases = {
      {{}, true, Mode::Foreground, false, false, ""},
      {{"--mode", "on-demand", "--nostdout"}, true, Mode::OnDemand, true, false, ""},
      {{"--emulate-version", "3.3.0", "--mode", "foreground"},
       true,
       Mode::Foreground,
       false,
       false,
       "3.3.0"},
      {{"--register", "--emulate-version", "3.3.0"}, true, Mode::Foreground, false, true, "3.3.0"},
      {{"--mode"}, false, Mode::Foreground, false, false, ""},
      {{"--mode", "sometimes"}, false, Mode::Foreground, false, false, ""},
      {{"--emulate-version"}, false, Mode::Foreground, false, false, ""},
      {{"--emulate-version", "three"}, false, Mode::Foreground, false, false, ""},
      {{"--emulate-version", "3.3 -o x"}, false, Mode::Foreground, false, false, ""},
      {{"--bogus"}, false, Mode::Foreground, false, false, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& argument : c.arguments)
      joined += argument + " ";
    SCOPED_TRACE(joined);
    ServiceOptions options;
    std::string error;
    ASSERT_EQ(parseCommandLine(c.arguments, options, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(options.mode, c.mode);
    EXPECT_EQ(options.noStdout, c.noStdout);
    EXPECT_EQ(options.registerOnly, c.registerOnly);
    EXPECT_EQ(options.emulatedVersion, c.emulated);
  }
}

// ---- The operations, in this process

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.writeSettings({"server_addr=", "on_demand_shutdown_timeout=5"});
    ASSERT_TRUE(service_.loadSettings(error_)) << error_;
  }

  Status ask(const std::string& line) {
    return statusOf(unframe(service_.answer(headerBytes() + line)));
  }
  std::string settingsFile() const { return home_.licdDir() + "kivolicd.ini"; }
  std::string storedValue(const std::string& key) {
    KivoLicenseCore::IniSections sections;
    KivoLicenseCore::IniFileParser(settingsFile()).parse(sections);
    const auto& entries = sections[KivoLicenseCore::kLicdSection];
    const auto entry = entries.find(key);
    return entry == entries.end() ? "<missing>" : entry->second;
  }

  KivoTest::TempHome home_;
  LicenseService service_{ServiceOptions(), home_.licdDir()};
  std::string error_;
};

TEST_F(Operations, AnswersEachOperation) {
  struct Case {
    std::string line;
    bool success;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {requestLine("daemon_version"), true, 0, "3.4.0"},
      {requestLine("reservation_query"), true, 0, "No active reservations"},
      {requestLine("clear_cache", "", "bob"), true, 0, "Released 0 reservations for user bob"},
      {requestLine("get_settings", " -key on_demand_shutdown_timeout"), true, 0, "5"},
      {requestLine("get_settings", " -key server_addr"), true, 0, ""},
      {requestLine("get_settings", " -key no_such_key"), false, kStatusUnknownSetting,
       "Unknown setting 'no_such_key'"},
      {requestLine("get_settings"), false, kStatusMissingSettingKey,
       "No settings key (-key) given"},
      {requestLine("set_settings", " -value 1 -settings-type 1"), false, kStatusMissingSettingKey,
       "No settings key (-key) given"},
      {requestLine("set_settings", " -key a=b -value 1"), false, kStatusInvalidSetting,
       "Invalid settings key 'a=b'"},
      {requestLine("set_settings", " -key a -value x\nserver_addr=https://elsewhere"), false,
       kStatusInvalidSetting, "Invalid value for setting 'a': control characters"},
      {requestLine("serverversion"), false, kStatusServerAddressNotSet,
       "License server address is not set"},
      {requestLine("launch_rockets"), false, kStatusUnknownOperation,
       "Unknown operation 'launch_rockets'"},
      {" -o daemon_version", false, kStatusMalformedRequest,
       "Malformed request: no user (-u) given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Status status = ask(c.line);
    EXPECT_EQ(status.version, "3.4.0");
    EXPECT_EQ(status.success, c.success);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
  }
}

TEST_F(Operations, SetSettingsInMemoryOrPersistent) {
  const std::string before = KivoTest::readTextFile(settingsFile());
  Status status = ask(requestLine("set_settings", " -key request_timeout -value 17"));
  EXPECT_TRUE(status.success) << status.message;
  EXPECT_EQ(status.message, "Setting 'request_timeout' updated");
  EXPECT_EQ(ask(requestLine("get_settings", " -key request_timeout")).message, "17");
  EXPECT_EQ(KivoTest::readTextFile(settingsFile()), before);

  status = ask(requestLine("set_settings",
                           " -key server_addr -value https://127.0.0.1:8443 -settings-type 1"));
  EXPECT_TRUE(status.success) << status.message;
  EXPECT_EQ(storedValue("server_addr"), "https://127.0.0.1:8443");
  EXPECT_EQ(ask(requestLine("get_settings", " -key server_addr")).message,
            "https://127.0.0.1:8443");

  // Settings type other than 1 stays in memory; a missing value empties.
  EXPECT_TRUE(ask(requestLine("set_settings", " -key server_addr -settings-type 2")).success);
  EXPECT_EQ(ask(requestLine("get_settings", " -key server_addr")).message, "");
  EXPECT_EQ(storedValue("server_addr"), "https://127.0.0.1:8443");

  // A new key is added to the file and the section stays readable.
  EXPECT_TRUE(ask(requestLine("set_settings", " -key new_key -value v1 -settings-type 1")).success);
  EXPECT_EQ(storedValue("new_key"), "v1");
  KivoLicenseCore::LicdSetup reloaded(settingsFile());
  ASSERT_TRUE(reloaded.init());
  EXPECT_EQ(reloaded.getValue("new_key"), "v1");
}

TEST_F(Operations, SavingFailsWhenTheFileCannotBeReplaced) {
  // A directory where the temporary file belongs makes the write fail.
  ASSERT_EQ(::mkdir((settingsFile() + ".tmp").c_str(), 0700), 0);
  const Status status =
      ask(requestLine("set_settings", " -key request_timeout -value 9 -settings-type 1"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusSettingNotSaved);
  EXPECT_EQ(ask(requestLine("get_settings", " -key request_timeout")).message, "60");
}

TEST_F(Operations, SecretValuesNeverReachTheLog) {
  KivoTest::LogCapture capture(KivoLicenseCore::SILLY);
  for (const char* type : {"0", "1"}) {
    const Status status = ask(
        requestLine("set_settings",
                    std::string(" -key proxy_password -value Sup3rS3cret -settings-type ") + type));
    EXPECT_TRUE(status.success) << status.message;
  }
  EXPECT_TRUE(ask(requestLine("set_settings", " -key api_token -value T0kenValue")).success);
  EXPECT_TRUE(ask(requestLine("get_settings", " -key proxy_password")).success);
  EXPECT_EQ(storedValue("proxy_password"), "Sup3rS3cret");

  const std::string log = capture.text();
  EXPECT_NE(log.find("proxy_password"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sup3rS3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("T0kenValue"), std::string::npos) << log;
}

TEST_F(Operations, ServerVersionFailsWhenTheServerIsUnreachable) {
  // A port on 127.0.0.1 that nobody listens on: bound, never listened to.
  KivoLicenseCore::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string server = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  EXPECT_TRUE(ask(requestLine("set_settings", " -key server_addr -value " + server + "/")).success);
  const Status status = ask(requestLine("serverversion"));
  holder.reset();
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusServerUnreachable);
  EXPECT_EQ(status.message, "Could not reach the license server at " + server);
}

TEST_F(Operations, ServerVersionAsksTheLicenseServer) {
  KivoTest::HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  for (const std::string& setting :
       {"server_addr -value " + server.url(), "ca_bundle_path -value " + server.caFile()}) {
    ASSERT_TRUE(ask(requestLine("set_settings", " -key " + setting)).success);
  }
  Status status = ask(requestLine("serverversion"));
  EXPECT_TRUE(status.success) << status.message;
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.message, server.options().version);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].path, "/api/v2/ping");

  ASSERT_TRUE(
      ask(requestLine("set_settings", " -key version_query_access_point -value /missing")).success);
  status = ask(requestLine("serverversion"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusServerUnreachable);
  EXPECT_EQ(status.message, "License server at " + server.url() + " answered with HTTP status 404");

  // Plain http is refused before anything is sent.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(ask(requestLine("set_settings", " -key server_addr -value " + plain)).success);
  ASSERT_TRUE(
      ask(requestLine("set_settings", " -key version_query_access_point -value /api/v2/ping"))
          .success);
  status = ask(requestLine("serverversion"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.message, "Could not reach the license server at " + plain);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Operations, MalformedInputAlwaysGetsOneFailureReply) {
  std::vector<std::string> inputs = {
      "",
      "\x80",
      headerBytes(),
      headerBytes() + std::string(10, '\0'),
      headerBytes() + " -o",
      headerBytes() + " -u",
      headerBytes() + std::string(1000, ' '),
      headerBytes() +
          [] {
            std::string many;
            for (int i = 0; i < 5000; ++i)
              many += " -o x";
            return many;
          }(),
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
  };
  std::mt19937 random(20241105);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(random() % 600, '\0');
    for (char& c : bytes)
      c = static_cast<char>(random() & 0xff);
    if (i % 2 == 0)
      bytes = headerBytes() + bytes;
    inputs.push_back(bytes);
  }
  for (const std::string& input : inputs) {
    const Status status = statusOf(unframe(service_.answer(input)));
    EXPECT_FALSE(status.success);
    EXPECT_TRUE(status.code == kStatusMalformedRequest ||
                status.code == kStatusUnsupportedProtocol || status.code == kStatusUnknownOperation)
        << status.code << " " << status.message;
  }
}

TEST(EmulatedOperations, OlderVersionAnswersUnframedAndCutsLongReplies) {
  KivoTest::TempHome home;
  ServiceOptions options;
  options.emulatedVersion = "3.3.0";
  LicenseService service(options, home.licdDir());
  std::string error;
  ASSERT_TRUE(service.loadSettings(error)) << error;

  Status status = statusOf(service.answer(requestLine("daemon_version")));
  EXPECT_TRUE(status.success);
  EXPECT_EQ(status.message, "3.3.0");
  EXPECT_EQ(status.version, "3.3.0");

  const std::string longValue(5000, 'v');
  EXPECT_TRUE(
      statusOf(service.answer(requestLine("set_settings", " -key long -value " + longValue)))
          .success);
  const std::string reply = service.answer(requestLine("get_settings", " -key long"));
  EXPECT_LE(reply.size(), kMaxUnframedPayload);
  status = statusOf(reply);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusReplyTooLong);
}

// ---- The built service, end to end

size_t frameLength(const std::string& frame) {
  const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
  return (size_t{b[4]} << 24) | (size_t{b[5]} << 16) | (size_t{b[6]} << 8) | size_t{b[7]};
}

class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything that arrives until the peer is quiet for `quietMs` or closes.
  std::string receive(int quietMs = 300, int firstMs = 10000) {
    std::string bytes;
    char chunk[4096];
    int waitMs = firstMs;
    while (true) {
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, waitMs) <= 0)
        return bytes;
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
      if (n <= 0) {
        closedByPeer_ = true;
        return bytes;
      }
      bytes.append(chunk, static_cast<size_t>(n));
      waitMs = quietMs;
    }
  }
  // Exactly one framed reply: header word, length, payload.
  std::string receiveFrame() {
    std::string frame;
    while (frame.size() < 8 || frame.size() < 8 + frameLength(frame)) {
      const size_t want = frame.size() < 8 ? 8 : 8 + frameLength(frame);
      std::string chunk(want - frame.size(), '\0');
      pollfd entry{fd_.get(), POLLIN, 0};
      if (::poll(&entry, 1, 10000) <= 0)
        break;
      const ssize_t n = ::recv(fd_.get(), &chunk[0], chunk.size(), 0);
      if (n <= 0)
        break;
      frame.append(chunk, 0, static_cast<size_t>(n));
    }
    return frame;
  }
  Status ask(const std::string& bytes) {
    EXPECT_TRUE(send(bytes));
    return statusOf(unframe(receiveFrame()));
  }
  void shutdownSending() { ::shutdown(fd_.get(), SHUT_WR); }
  bool closedByPeer() const { return closedByPeer_; }

 private:
  KivoLicenseCore::UniqueFd fd_;
  bool connected_ = false;
  bool closedByPeer_ = false;
};

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class Service : public ::testing::Test {
 protected:
  std::string portFile() const { return home_.licdDir() + "kivolicd.port"; }
  std::string lockFile() const { return home_.licdDir() + "kivolicd.lock"; }

  // Starts the built service and waits for its port file.
  void start(const std::vector<std::string>& arguments) {
    run_ = std::async(std::launch::async, [arguments] {
      KivoTest::ProcessOptions options;
      options.timeoutMs = 60000;
      return KivoTest::runProcess(KIVOLICD_PATH, arguments, options);
    });
    ASSERT_TRUE(waitFor([this] { return KivoTest::pathExists(portFile()); }, 15000))
        << "no port file";
    port_ = static_cast<uint16_t>(std::atoi(KivoTest::readTextFile(portFile()).c_str()));
    ASSERT_GT(port_, 0);
  }
  bool exitedWithin(int timeoutMs) {
    return run_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
  }
  // The running service is stopped before the future waits for its exit.
  void TearDown() override { home_.stopServices(); }
  pid_t pidFromLock() const {
    return static_cast<pid_t>(std::atoi(KivoTest::readTextFile(lockFile()).c_str()));
  }

  KivoTest::TempHome home_;
  std::future<KivoTest::ProcessResult> run_;
  uint16_t port_ = 0;
};

TEST_F(Service, OnDemandAnswersFramedAndStopsWhenIdle) {
  home_.writeSettings({"on_demand_shutdown_timeout=2"});
  start({"--mode", "on-demand", "--nostdout"});
  const pid_t pid = pidFromLock();
  EXPECT_GT(pid, 1);
  EXPECT_EQ(::kill(pid, 0), 0);
  {
    Connection connection(port_);
    ASSERT_TRUE(connection.connected());
    Status status = connection.ask(headerBytes() + requestLine("daemon_version"));
    EXPECT_TRUE(status.success);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.message, "3.4.0");
    EXPECT_EQ(status.version, "3.4.0");
    // An open connection keeps the service beyond its idle time.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_FALSE(exitedWithin(0));
    status = connection.ask(headerBytes() + requestLine("reservation_query"));
    EXPECT_EQ(status.message, "No active reservations");
    // The service closes its side once the client has shut down its own.
    connection.shutdownSending();
    EXPECT_EQ(connection.receive(), "");
    EXPECT_TRUE(connection.closedByPeer());
  }
  const auto closed = Clock::now();
  ASSERT_TRUE(exitedWithin(10000));
  EXPECT_GE(Clock::now() - closed, std::chrono::milliseconds(1500));
  const KivoTest::ProcessResult result = run_.get();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(KivoTest::pathExists(portFile()));
  EXPECT_FALSE(KivoTest::pathExists(lockFile()));
}

TEST_F(Service, TerminationSignalsStopItCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    start({"--mode", "foreground"});
    Connection idle(port_);  // an open connection does not hold the exit up
    ASSERT_TRUE(idle.connected());
    ASSERT_EQ(::kill(pidFromLock(), signal), 0);
    ASSERT_TRUE(exitedWithin(10000));
    const KivoTest::ProcessResult result = run_.get();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Termination signal received, shutting down"), std::string::npos)
        << result.out;
    EXPECT_FALSE(KivoTest::pathExists(portFile()));
    EXPECT_FALSE(KivoTest::pathExists(lockFile()));
  }
}

TEST_F(Service, SecondInstanceExitsWithStatusOne) {
  start({"--mode", "on-demand", "--nostdout"});
  const std::string pid = KivoTest::readTextFile(lockFile());
  KivoTest::ProcessOptions options;
  options.timeoutMs = 20000;
  const KivoTest::ProcessResult second =
      KivoTest::runProcess(KIVOLICD_PATH, {"--mode", "on-demand"}, options);
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("another license service may be running"), std::string::npos)
      << second.err;
  EXPECT_EQ(KivoTest::readTextFile(lockFile()), pid);
  EXPECT_EQ(KivoTest::readTextFile(portFile()), std::to_string(port_));
  Connection connection(port_);
  EXPECT_TRUE(connection.ask(headerBytes() + requestLine("daemon_version")).success);
}

TEST_F(Service, EmulatedOlderVersionSpeaksTheOlderForm) {
  start({"--mode", "on-demand", "--nostdout", "--emulate-version", "3.3.0"});
  Connection connection(port_);
  ASSERT_TRUE(connection.send(headerBytes() + requestLine("daemon_version")));
  std::string reply = connection.receive();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), '{');  // unframed
  Status status = statusOf(reply);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.version, "3.3.0");
  EXPECT_EQ(status.message,
            "Unsupported protocol header; service version 3.3.0 expects requests without a "
            "header");

  ASSERT_TRUE(connection.send(requestLine("daemon_version")));
  reply = connection.receive();
  status = statusOf(reply);
  EXPECT_TRUE(status.success);
  EXPECT_EQ(status.message, "3.3.0");
  EXPECT_EQ(status.version, "3.3.0");
}

TEST_F(Service, ServesClientsAtTheSameTimeWithoutMixingReplies) {
  start({"--mode", "on-demand", "--nostdout"});
  constexpr int kClients = 8;
  constexpr int kRounds = 20;
  std::vector<std::future<int>> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.push_back(std::async(std::launch::async, [this, client] {
      Connection connection(port_);
      if (!connection.connected())
        return -1;
      int matched = 0;
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "client" + std::to_string(client);
        const std::string value = "value-" + std::to_string(client) + "-" + std::to_string(round);
        const Status set = connection.ask(
            headerBytes() + requestLine("set_settings", " -key " + key + " -value " + value));
        const Status get =
            connection.ask(headerBytes() + requestLine("get_settings", " -key " + key));
        if (set.success && get.success && get.message == value)
          ++matched;
      }
      return matched;
    }));
  }
  for (auto& client : clients)
    EXPECT_EQ(client.get(), kRounds);
}

TEST_F(Service, SurvivesGarbageAndDropsOversizedRequests) {
  start({"--mode", "on-demand", "--nostdout"});
  {
    Connection garbage(port_);
    const Status status = garbage.ask(std::string("\xff\xfe\x00\x01junk", 8));
    EXPECT_FALSE(status.success);
    EXPECT_EQ(status.code, kStatusUnsupportedProtocol);
  }
  {
    Connection huge(port_);
    huge.send(headerBytes() + std::string(kMaxRequestBytes + 10000, 'a'));
    EXPECT_EQ(huge.receive(), "");
    EXPECT_TRUE(huge.closedByPeer());
  }
  Connection after(port_);
  EXPECT_TRUE(after.ask(headerBytes() + requestLine("daemon_version")).success);
}

TEST(ServiceCommandLine, RegisterAddsOrReplacesItsSection) {
  KivoTest::TempHome home;
  const std::string registry = home.licdDir() + "installations.ini";
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(KIVOLICD_PATH, resolved), nullptr);

  KivoTest::ProcessResult result = KivoTest::runProcess(KIVOLICD_PATH, {"--register"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(KivoTest::lines(result.out).size(), 1u) << result.out;
  KivoLicenseCore::IniSections sections;
  ASSERT_TRUE(KivoLicenseCore::IniFileParser(registry).parse(sections));
  EXPECT_EQ(sections[kRegistrySection]["version"], "3.4.0");
  EXPECT_EQ(sections[kRegistrySection]["path"], resolved);
  EXPECT_EQ(sections[kRegistrySection]["source"], "bundled");

  home.registerService("/opt/other/kivolicd", "3.2.0");
  result = KivoTest::runProcess(KIVOLICD_PATH,
                                {"--emulate-version", "3.3.0", "--register", "--nostdout"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out + result.err, "");
  sections.clear();
  ASSERT_TRUE(KivoLicenseCore::IniFileParser(registry).parse(sections));
  EXPECT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[kRegistrySection]["version"], "3.3.0");
  EXPECT_EQ(sections[kRegistrySection]["path"], resolved);
  EXPECT_EQ(sections["kivolicd-3.2.0"]["path"], "/opt/other/kivolicd");
}

TEST(ServiceCommandLine, UsageErrorsExitWithStatusTwo) {
  KivoTest::TempHome home;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "Unknown argument '--bogus'", ""},
      {{"--mode", "sometimes"}, 2, "Unknown mode 'sometimes'", ""},
      {{"--mode"}, 2, "Missing value for --mode", ""},
      {{"--nostdout", "--bogus"}, 2, "", ""},
      {{"--help"}, 0, "", "--emulate-version"},
  };
  for (const Case& c : cases) {
    const KivoTest::ProcessResult result = KivoTest::runProcess(KIVOLICD_PATH, c.arguments);
    EXPECT_EQ(result.exitCode, c.status) << c.arguments.front();
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    }
  }
  EXPECT_FALSE(KivoTest::pathExists(home.licdDir()));
}

}  // namespace
}  // namespace KivoLicenseService
