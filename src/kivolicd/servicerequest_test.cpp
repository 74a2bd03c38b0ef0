/*
 * Checks the request and reply functions on plain byte strings, with no socket or running service.
 * Request lines and header bytes come from the shared wire helpers, and replies are taken apart
 * again with unframe and statusOf, so the tests look at what a client would read. Most cases sit
 * in tables whose rows pair an input with the expected result; a failing row is identified by its
 * input or its name. Several tests also fill the output string beforehand to show that a failed
 * call leaves it alone.
 */
#include "servicerequest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/serviceprotocol.h"
#include "support/servicewire.h"

namespace Kivolicd {
namespace {

using KivoLicenseCore::kMaxFramedPayload;
using KivoLicenseCore::kMaxUnframedPayload;
using KivoTest::headerBytes;
using KivoTest::ReplyStatus;
using KivoTest::requestLine;
using KivoTest::statusOf;
using KivoTest::unframe;

TEST(ParseHelpers, ShutdownTimeout) {
  // Blanks around a number are ignored, while the rows expecting 60 reach the default in different
  // ways: not positive, not a whole number, or too large for int32_t.
  const std::vector<std::pair<std::string, int32_t>> timeouts = {
      {"2", 2}, {" 15 ", 15}, {"0", 60},  {"-3", 60},
      {"", 60}, {"abc", 60},  {"5s", 60}, {"99999999999", 60}};
  for (const auto& c : timeouts)
    EXPECT_EQ(shutdownTimeoutSeconds(c.first), c.second) << "'" << c.first << "'";
}

TEST(ParseHelpers, SettingKeysAndValues) {
  // "x]" shows that a closing bracket alone does not make a key look like a section line.
  for (const char* key : {"server_addr", "a.b-c", "x]"})
    EXPECT_TRUE(isStorableSettingKey(key)) << key;
  for (const char* key : {"", "a=b", "[section]", ";note", "#note", "a\nb", "tab\there"})
    EXPECT_FALSE(isStorableSettingKey(key)) << key;
  // Holds "=", ";" and "#", which are refused in a key or at its start but are harmless within a
  // value.
  EXPECT_TRUE(isStorableSettingValue("https://127.0.0.1:8443/x=y;#"));
  EXPECT_TRUE(isStorableSettingValue(""));
  // Written out as it stands, this value would add a second line that sets server_addr.
  EXPECT_FALSE(isStorableSettingValue("x\nserver_addr=https://elsewhere"));
}

// Only a non-empty text under "version" counts; a number, another member name, an array and broken
// JSON must each fail without throwing.
TEST(ParseHelpers, ServerVersionFromReply) {
  // An empty second text means that the call must fail.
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
    // The marker must survive a failed call, which proves that `version` is written on success
    // only.
    std::string version = "unset";
    EXPECT_EQ(serverVersionFromReply(c.first, version), !c.second.empty()) << c.first;
    EXPECT_EQ(version, c.second.empty() ? "unset" : c.second) << c.first;
  }
}

// ---- Reply builder

TEST(EncodeReply, FramedCarriesHeaderLengthAndJson) {
  std::string bytes;
  ASSERT_TRUE(encodeReply(successReply("3.4.0", "hello"), ReplyForm::Framed, bytes));
  // The payload is compared twice: field by field as a client decodes it, then as a whole with
  // replyJson, so framing must not alter the JSON.
  const std::string payload = unframe(bytes);
  const ReplyStatus status = statusOf(payload);
  EXPECT_EQ(status.version, "3.4.0");
  EXPECT_TRUE(status.success);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.message, "hello");
  EXPECT_EQ(payload, KivoLicenseCore::replyJson(successReply("3.4.0", "hello")));
}

TEST(EncodeReply, UnframedIsThePayloadAlone) {
  std::string bytes;
  const ServiceReply reply = failureReply("3.3.0", kStatusUnknownOperation, "no");
  ASSERT_TRUE(encodeReply(reply, ReplyForm::Unframed, bytes));
  EXPECT_EQ(bytes, KivoLicenseCore::replyJson(reply));
  // An opening brace as the first byte shows that neither a header nor a length word precedes the
  // JSON.
  EXPECT_EQ(bytes.front(), '{');
  const ReplyStatus status = statusOf(bytes);
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.code, kStatusUnknownOperation);
  EXPECT_EQ(status.version, "3.3.0");
}

TEST(EncodeReply, RefusesPayloadsBeyondTheFormsLimit) {
  // The size of the JSON around an empty message. Each 'x' needs no escaping and adds one byte, so
  // a message of limit minus overhead gives a payload of exactly the limit, and one more 'x'
  // exceeds it. This holds only while the replies below use the same version text and success
  // fields.
  const std::string overhead = KivoLicenseCore::replyJson(successReply("3.4.0", ""));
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
  // Reset because the successful call before has overwritten it; the failing call must leave the
  // marker in place.
  bytes = "untouched";
  EXPECT_FALSE(encodeReply(tooLongUnframed, ReplyForm::Unframed, bytes));
  EXPECT_EQ(bytes, "untouched");
  // The reply just refused unframed goes through framed, so the limit follows the form and not the
  // reply.
  EXPECT_TRUE(encodeReply(tooLongUnframed, ReplyForm::Framed, bytes));
  EXPECT_TRUE(encodeReply(fitsFramed, ReplyForm::Framed, bytes));
  // Measured after unframing, since the header and length words do not count towards the limit.
  EXPECT_EQ(unframe(bytes).size(), kMaxFramedPayload);
  EXPECT_FALSE(encodeReply(tooLongFramed, ReplyForm::Framed, bytes));
}

TEST(EncodeReply, InvalidUtf8AndControlBytesStayValidJson) {
  std::string bytes;
  // The blank after \xfe ends the hex escape; a hex digit there would be read as part of it.
  const std::string message = "bad \xff\xfe utf8, quote \" and \x01";
  ASSERT_TRUE(encodeReply(failureReply("3.4.0", 100, message), ReplyForm::Framed, bytes));
  const ReplyStatus status = statusOf(unframe(bytes));
  // The quote and the control byte must come back unchanged once the JSON is decoded, whereas the
  // invalid bytes are replaced for good.
  EXPECT_NE(status.message.find("quote \" and \x01"), std::string::npos);
  EXPECT_EQ(status.message.find("\xff"), std::string::npos);
  EXPECT_NE(status.message.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD
}

// ---- The header word and the older form

TEST(ReceiveRequest, HeaderWordByServiceVersion) {
  // `text` is compared only in accepted rows and `refusalPart` only in refused ones, so the field
  // that does not apply stays empty.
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
  // The foreign header word is built with an explicit length of 4, because its zero bytes would
  // otherwise end the string after the first byte. The versions lie on both sides of 3.4.0, where
  // the form changes from unframed to framed.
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
    // Checked for refusals too, since a refusal must also go out in the form that the service
    // version calls for.
    EXPECT_EQ(received.replyForm, c.form);
    if (c.accepted) {
      EXPECT_EQ(received.text, c.text);
    } else {
      EXPECT_FALSE(received.refusal.success);
      EXPECT_EQ(received.refusal.code, kStatusUnsupportedProtocol);
      // The refusal names the emulated version, from which a client can learn which form to use.
      EXPECT_EQ(received.refusal.serviceVersion, c.version);
      EXPECT_NE(received.refusal.message.find(c.refusalPart), std::string::npos)
          << received.refusal.message;
    }
  }
}

TEST(CompleteRequest, WholeRequestsAndPiecesOfThem) {
  // The cuts below count from the end of this line, so they rely on requestLine ending it with -c
  // and a value of five characters: taking off 5 leaves "-c ", taking off 6 leaves "-c", and
  // taking off 2 stops inside the value.
  const std::string version = requestLine("daemon_version");
  const std::string get = requestLine("get_settings", " -key server_addr");
  const std::string set =
      requestLine("set_settings", " -key request_timeout -value 17 -settings-type 1");
  // Carries no -value and must still count as whole.
  const std::string clear = requestLine("set_settings", " -key server_addr -settings-type 2");
  struct Case {
    std::string bytes;
    bool complete;
  };
  // The rows with two trailing blanks and with " -" differ by little but end differently: blanks
  // are trimmed away, while a lone dash may be the start of another flag.
  const Case cases[] = {
      // What the tool sends, framed and in the older form.
      {headerBytes() + version, true},
      {version, true},
      {headerBytes() + get, true},
      {headerBytes() + set, true},
      {headerBytes() + clear, true},
      {headerBytes() + version + "  ", true},
      // Nothing yet, or a header word still arriving.
      {"", false},
      {headerBytes().substr(0, 3), false},
      {headerBytes(), false},
      // A header word that is refused whatever follows.
      {std::string("\xff\xfe\x00\x01", 4), true},
      {std::string("\x80\x00\x00\x02", 4), true},
      // A flag its operation needs is still missing.
      {headerBytes() + version.substr(0, version.find(" -c")), false},
      {headerBytes() + version.substr(0, version.find(" -u")), false},
      {headerBytes() + requestLine("get_settings"), false},
      {headerBytes() + set.substr(0, set.find(" -settings-type")), false},
      {headerBytes() + requestLine("set_settings", " -value 1 -settings-type 1"), false},
      // Ends right after a flag name, or inside one.
      {headerBytes() + version.substr(0, version.size() - 6), false},  // "... -c"
      {headerBytes() + version.substr(0, version.size() - 5), false},  // "... -c "
      {headerBytes() + version + " -ke", false},
      {headerBytes() + version + " -", false},
      {headerBytes() + set.substr(0, set.size() - 2), false},  // "... -settings-type"
      {headerBytes() + set.substr(0, set.size() - 6), false},  // "... -settin"
      // Cut inside the last value: cannot be told from a whole request.
      {headerBytes() + version.substr(0, version.size() - 2), true},
      // Not a request line at all: waits, then is answered as it stands.
      {"GET / HTTP/1.1\r\n\r\n", false},
  };
  // The bytes may hold zeros and other unprintable characters, so a failure prints them through
  // printableForLog.
  for (const Case& c : cases)
    EXPECT_EQ(isCompleteRequest(c.bytes), c.complete) << KivoLicenseCore::printableForLog(c.bytes);
}

}  // namespace
}  // namespace Kivolicd
