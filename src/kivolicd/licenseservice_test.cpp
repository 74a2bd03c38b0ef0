/*
 * Calls the service in this process and checks the replies it gives, with no client and no
 * connection in between. Most tests send request lines through the fixture's ask() and compare
 * success, code and message; those on settings also look at the settings file, to tell a value
 * held in memory from a saved one. The last test builds a service of its own, because it needs an
 * older version. Within a test the steps often build on settings made earlier, so their order
 * matters.
 */
#include "licenseservice.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/uniquesocket.h"
#include "servicefixture.h"
#include "servicerequest.h"
#include "support/httpsserver.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/servicewire.h"
#include "support/tempdir.h"

namespace Kivolicd {
namespace {

using KivoLicenseCore::kMaxUnframedPayload;
using KivoTest::headerBytes;
using KivoTest::ReplyStatus;
using KivoTest::requestLine;
using KivoTest::statusOf;
using KivoTest::unframe;

// ---- The operations, in this process (the fixture Operations)

TEST_F(Operations, AnswersEachOperation) {
  // The message is compared as a whole, so a change of wording in the service has to be made here
  // too.
  struct Case {
    std::string line;
    bool success;
    int code;
    std::string message;
  };
  // No case changes a setting, as each set_settings here is refused, so the order of the cases is
  // free. The known but empty server_addr succeeds with an empty message, while an unknown key
  // fails. The same empty address makes serverversion fail before any connection is tried. The
  // value with a line break must be refused, or it could add a server_addr line of its own to the
  // settings file.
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
    // Names the request line in the output when one of the checks below fails.
    SCOPED_TRACE(c.line);
    const ReplyStatus status = ask(c.line);
    EXPECT_EQ(status.version, "3.4.0");
    EXPECT_EQ(status.success, c.success);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
  }
}

TEST_F(Operations, SetSettingsInMemoryOrPersistent) {
  // Taken before the first set, to show that a set without a settings type changes the answer to
  // 17 and leaves the file as it was.
  const std::string before = KivoTest::readTextFile(settingsFile());
  ReplyStatus status = ask(requestLine("set_settings", " -key request_timeout -value 17"));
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
  // Memory and file now differ: the answer is the emptied value, while the file keeps the address
  // saved above.
  EXPECT_EQ(ask(requestLine("get_settings", " -key server_addr")).message, "");
  EXPECT_EQ(storedValue("server_addr"), "https://127.0.0.1:8443");

  // An unknown key and a value of the wrong kind are refused; nothing is stored.
  const std::string unchanged = KivoTest::readTextFile(settingsFile());
  // Settings type 1 asks for saving, so a key that was let through by mistake would show up in the
  // file comparison at the end.
  status = ask(requestLine("set_settings", " -key new_key -value v1 -settings-type 1"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusUnknownSetting);
  EXPECT_EQ(status.message, "Unknown setting 'new_key'");
  status = ask(requestLine("set_settings", " -key request_timeout -value soon -settings-type 1"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusInvalidSetting);
  // The 17 set in memory at the start is still there, so the refused value has not touched memory
  // either.
  EXPECT_EQ(ask(requestLine("get_settings", " -key request_timeout")).message, "17");
  EXPECT_EQ(KivoTest::readTextFile(settingsFile()), unchanged);
}

// Another process changes the file while the service runs: every answer
// reflects the file as it is then. A value set in memory only stays until
// the file changes that key.
TEST_F(Operations, AnswersFromTheFileAsItIsNow) {
  // Plays the other process: it writes to the same file directly, without the service taking part.
  const KivoLicenseCore::IniFileParser file(settingsFile());
  // Each call sends a new request, so the value comes from the service's state at that moment and
  // not from an earlier answer.
  auto get = [this](const std::string& key) {
    return ask(requestLine("get_settings", " -key " + key)).message;
  };
  EXPECT_EQ(get("request_timeout"), "60");
  // Set in memory only. The 7 has to outlast the writes to request_timeout that follow.
  ASSERT_TRUE(ask(requestLine("set_settings", " -key queue_min_retry_interval -value 7")).success);

  ASSERT_TRUE(file.writeSection(KivoLicenseCore::kLicdSection, {{"request_timeout", "77"}}));
  EXPECT_EQ(get("request_timeout"), "77");
  EXPECT_EQ(get("queue_min_retry_interval"), "7");
  // Two replacements of equal size in a row.
  ASSERT_TRUE(file.writeSection(KivoLicenseCore::kLicdSection, {{"request_timeout", "78"}}));
  // The values 77, 78 and 79 have the same length, and writes this close together may share a
  // modification time. A check of size and time alone could miss the change and answer with the
  // old value.
  EXPECT_EQ(get("request_timeout"), "78");
  ASSERT_TRUE(file.writeSection(KivoLicenseCore::kLicdSection, {{"request_timeout", "79"}}));
  EXPECT_EQ(get("request_timeout"), "79");
  EXPECT_EQ(get("queue_min_retry_interval"), "7");

  ASSERT_TRUE(
      file.writeSection(KivoLicenseCore::kLicdSection, {{"queue_min_retry_interval", "9"}}));
  // This time the file changes the very key that was set in memory, so the 7 gives way to the 9.
  EXPECT_EQ(get("queue_min_retry_interval"), "9");
  // A persisted set writes its own key only.
  ASSERT_TRUE(
      ask(requestLine("set_settings", " -key usage_access_point -value /u -settings-type 1"))
          .success);
  // Both values were written from outside. Saving a third key must not put older copies of them
  // back into the file.
  EXPECT_EQ(storedValue("request_timeout"), "79");
  EXPECT_EQ(storedValue("queue_min_retry_interval"), "9");
}

TEST_F(Operations, SavingFailsWhenTheFileCannotBeReplaced) {
  // A directory where the rewrite's lock file belongs makes the write fail.
  ASSERT_TRUE(KivoTest::makeDirectories(settingsFile() + ".lock"));
  const ReplyStatus status =
      ask(requestLine("set_settings", " -key request_timeout -value 9 -settings-type 1"));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusSettingNotSaved);
  // A failed save must leave memory alone as well: the answer is the 60 from before, not the 9
  // that could not be written.
  EXPECT_EQ(ask(requestLine("get_settings", " -key request_timeout")).message, "60");
}

TEST_F(Operations, SecretValuesNeverReachTheLog) {
  // In place before the first request, so that the log lines of all requests below are captured.
  KivoTest::LogCapture capture(KivoLicenseCore::SILLY);
  // Keys the settings file does not know are refused, secrets among them,
  // without the value appearing anywhere.
  for (const char* type : {"0", "1"}) {
    // Runs once for a value kept in memory and once for one to be saved, since both ways have to
    // refuse the key.
    const ReplyStatus status = ask(
        requestLine("set_settings",
                    std::string(" -key proxy_password -value Sup3rS3cret -settings-type ") + type));
    EXPECT_FALSE(status.success);
    // The refusal goes back to the client, so the value must not be quoted there either.
    EXPECT_EQ(status.message.find("Sup3rS3cret"), std::string::npos) << status.message;
  }
  EXPECT_FALSE(ask(requestLine("set_settings", " -key api_token -value T0kenValue")).success);
  EXPECT_FALSE(ask(requestLine("get_settings", " -key proxy_password")).success);
  EXPECT_EQ(KivoTest::readTextFile(settingsFile()).find("Sup3rS3cret"), std::string::npos);

  const std::string log = capture.text();
  EXPECT_EQ(log.find("Sup3rS3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("T0kenValue"), std::string::npos) << log;
}

// The one request to the license server, against the HTTPS stand-in on
// 127.0.0.1.
TEST_F(Operations, ServerVersionAsksTheLicenseServer) {
  KivoTest::HttpsServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // Without the address there is nothing to ask, and without the CA file the server's certificate
  // could not be verified.
  for (const std::string& setting :
       {"server_addr -value " + server.url(), "ca_bundle_path -value " + server.caFile()}) {
    ASSERT_TRUE(ask(requestLine("set_settings", " -key " + setting)).success);
  }
  ReplyStatus status = ask(requestLine("serverversion"));
  EXPECT_TRUE(status.success) << status.message;
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.message, server.options().version);
  // Changing settings causes no exchange, so the single request recorded is the one from
  // serverversion.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].path, "/api/v2/ping");

  ASSERT_TRUE(
      ask(requestLine("set_settings", " -key version_query_access_point -value /missing")).success);
  status = ask(requestLine("serverversion"));
  EXPECT_FALSE(status.success);
  // The server was reached, yet a status of 400 or more gives the same code as no connection. The
  // message is what shows which of the two happened.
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
  // The count has not moved since the 404, which proves that the plain http query was stopped on
  // this side.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Operations, ServerVersionFailsWhenTheServerIsUnreachable) {
  // A port on 127.0.0.1 that nobody listens on: bound, never listened to.
  KivoLicenseCore::UniqueSocket holder;
  uint16_t port = 0;
  // Holding the port keeps other programs from listening on it, so the connection attempt is sure
  // to find nobody.
  ASSERT_TRUE(KivoTest::bindLoopbackOnly(holder, port));
  const std::string server = "https://127.0.0.1:" + std::to_string(port);

  // The slash at the end is deliberate: the message expected below has the address without it, as
  // serverVersion() removes it.
  EXPECT_TRUE(ask(requestLine("set_settings", " -key server_addr -value " + server + "/")).success);
  const ReplyStatus status = ask(requestLine("serverversion"));
  // Released only after the query; any earlier, another program could take the port and answer.
  holder.reset();
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusServerUnreachable);
  EXPECT_EQ(status.message, "Could not reach the license server at " + server);
}

TEST_F(Operations, MalformedInputAlwaysGetsOneFailureReply) {
  // Picked by hand for the edges of the parsing: no bytes at all, a header word cut short, a
  // header with nothing behind it, NUL bytes, flags without a value and blanks alone. The repeated
  // flag makes a line of 5000 times 5, so 25000 characters. The last input is a request of another
  // protocol.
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
  // The seed is fixed and the generator's sequence is set by the C++ standard, so each run tries
  // the same inputs and a failure can be repeated.
  std::mt19937 random(20241105);
  for (int i = 0; i < 300; ++i) {
    // Gives lengths from 0 to 599, so an empty input can come up here too.
    std::string bytes(random() % 600, '\0');
    for (char& c : bytes)
      c = static_cast<char>(random() & 0xff);
    // Half of the 300 inputs get the header bytes in front, so random bytes are tried as the text
    // of a request as well as in place of its header.
    if (i % 2 == 0)
      bytes = headerBytes() + bytes;
    inputs.push_back(bytes);
  }
  for (const std::string& input : inputs) {
    // Replies are unframed for every input, because the form follows the service's version and not
    // what the client sent.
    const ReplyStatus status = statusOf(unframe(service_.answer(input)));
    EXPECT_FALSE(status.success);
    // Which code comes back depends on how far the input got: the header, the parsing or the
    // choice of operation. Any other code would mean that it got past all three.
    EXPECT_TRUE(status.code == kStatusMalformedRequest ||
                status.code == kStatusUnsupportedProtocol || status.code == kStatusUnknownOperation)
        << status.code << " " << status.message;
  }
}

TEST(EmulatedOperations, OlderVersionAnswersUnframedAndCutsLongReplies) {
  KivoTest::TempHome home;
  ServiceOptions options;
  // Must be set before the service is built, since the constructor picks the version once.
  options.emulatedVersion = "3.3.0";
  LicenseService service(options, home.licdDir());
  std::string error;
  ASSERT_TRUE(service.loadSettings(error)) << error;

  // The request goes in without header bytes and the reply is read without unframe(), as the older
  // version uses neither.
  ReplyStatus status = statusOf(service.answer(requestLine("daemon_version")));
  EXPECT_TRUE(status.success);
  EXPECT_EQ(status.message, "3.3.0");
  EXPECT_EQ(status.version, "3.3.0");

  // Longer than an unframed reply may be. Setting it still succeeds, because that reply names only
  // the key and not the value.
  const std::string longValue(5000, 'v');
  EXPECT_TRUE(
      statusOf(service.answer(requestLine("set_settings", " -key hw_id -value " + longValue)))
          .success);
  const std::string reply = service.answer(requestLine("get_settings", " -key hw_id"));
  EXPECT_LE(reply.size(), kMaxUnframedPayload);
  // The long reply was replaced as a whole and not cut in the middle, so it can still be read as a
  // complete status.
  status = statusOf(reply);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusReplyTooLong);
}

}  // namespace
}  // namespace Kivolicd
