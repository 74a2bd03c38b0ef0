/*
 * Checks the request line, the JSON reply and the binary framing from both ends: which lines the
 * parser takes or refuses, what the encoder writes and the parser reads back, and what replyJson()
 * writes and JsonHandler reads. The table tests start each case with a fresh object and name it
 * with SCOPED_TRACE, so a failure points at its row. requestLine() supplies the text that cases
 * extend; the round-trip test holds the encoder to that same text, which ties the tables to what
 * the client sends. Exact bytes are compared besides the round trips, because a change made alike
 * on both sides would pass a round trip.
 */
#include "kivolicensecore/serviceprotocol.h"

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivolicensecore/jsonhandler.h"
#include "support/servicewire.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::requestLine;

// ---- Request line

struct AcceptedLine {
  // Goes into the failure trace, as the line itself may hold blanks or line ends that are hard to
  // tell apart in output.
  const char* name;
  std::string line;
  std::string operation;
  std::string user;
  // Unset means the flag was absent; a set but empty string means the flag was there without a
  // value, as for the line that ends in " -key".
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::optional<int32_t> settingsType;
};

// The second argument of requestLine() extends the line and the third replaces the user alice. The
// user " -o x -u y " keeps its blanks at both ends, because only " -c " ends a user: the line
// reads "y  -c 3.4.0", and the first of the two blanks still belongs to the name.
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
      {"flags in another order, extra blanks, line end", "  -o get_settings   -u bob -c 3.4.0 -key hw_id\r\n",
       "get_settings", "bob", S("hw_id"), {}, {}},
      // The user runs to " -c ", the key to " -value " or " -settings-type ",
      // the value to " -settings-type ": blanks inside arrive whole.
      {"user with blanks", requestLine("clear_cache", "", "J\xC3\xBCrgen M\xC3\xBCller \xE7\x94\xB0\xE4\xB8\xAD"),
       "clear_cache", "J\xC3\xBCrgen M\xC3\xBCller \xE7\x94\xB0\xE4\xB8\xAD", {}, {}, {}},
      {"user with flag-like words", requestLine("daemon_version", "", " -o x -u y "),
       "daemon_version", " -o x -u y ", {}, {}, {}},
      {"value with blanks", requestLine("set_settings", " -key ca_bundle_path -value C:\\Users\\Jane Doe\\ca.pem -settings-type 1"),
       "set_settings", "alice", S("ca_bundle_path"), S("C:\\Users\\Jane Doe\\ca.pem"), 1},
      {"value holding another flag stays the value", requestLine("set_settings", " -key a -value x -o clear_cache -settings-type 0"),
       "set_settings", "alice", S("a"), S("x -o clear_cache"), 0},
      {"key with blanks, no value", requestLine("set_settings", " -key my key -settings-type 1"),
       "set_settings", "alice", S("my key"), {}, 1},
      {"key and value with blanks at the end", requestLine("get_settings", " -key a b -value c d"),
       "get_settings", "alice", S("a b"), S("c d"), {}},
      {"flag at the end without value", requestLine("get_settings", " -key"),
       "get_settings", "alice", S(""), {}, {}},
      {"unknown flag skipped with its value", requestLine("daemon_version", " -future x"),
       "daemon_version", "alice", {}, {}, {}},
  };
  // clang-format on
  for (const AcceptedLine& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLine request;
    std::string error;
    // Stops the test at a refused line, since a failed parse leaves nothing in the request to
    // compare.
    ASSERT_TRUE(parseRequestLine(c.line, request, error)) << error;
    EXPECT_EQ(request.operation, c.operation);
    EXPECT_EQ(request.user, c.user);
    EXPECT_EQ(request.key, c.key);
    EXPECT_EQ(request.value, c.value);
    EXPECT_EQ(request.settingsType, c.settingsType);
  }
}

// Word numbers count from 1 and include flags and values. The plain line has six pairs, so a stray
// word after it is word 13; " -key password -settings-type 1" adds four, which makes the next one
// word 17. The line of NUL bytes is built with an explicit length, as the literal alone would end
// at its first NUL and give an empty line.
TEST(ParseRequestLine, RefusedLines) {
  // clang-format off
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" -pv 1.0.0 -a kivolicensetool -u alice", "no operation (-o)"},
      // The empty operation text of an unknown query kind.
      {" -pv 1.0.0 -o  -a kivolicensetool -v 3.4.0 -u alice -c 3.4.0", "no operation (-o)"},
      {" -pv 1.0.0 -o daemon_version -a kivolicensetool", "no user (-u)"},
      {"", "no operation (-o)"},
      {std::string("\0\0\0", 3), "expected a flag at word 1"},
      // A second operation after the settings type.
      {requestLine("set_settings", " -key a -value x -settings-type 1 -o clear_cache"), "flag -o given twice"},
      {requestLine("daemon_version", " stray"), "expected a flag at word 13"},
      // A word after the settings type: it is not echoed, as it may come
      // from a secret.
      {requestLine("set_settings", " -key password -settings-type 1 word"), "expected a flag at word 17"},
      {requestLine("set_settings", " -key a -settings-type one"), "settings type 'one' is not a number"},
      {requestLine("set_settings", " -key a -settings-type 99999999999"), "is not a number"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    RequestLine request;
    // A marker that must survive the call: a refused line may not leave a half-filled request
    // behind.
    request.operation = "untouched";
    std::string error;
    EXPECT_FALSE(parseRequestLine(c.first, request, error));
    // A substring is enough, so a case can give just the part of the message that matters.
    EXPECT_NE(error.find(c.second), std::string::npos) << error;
    EXPECT_EQ(error.find("'word'"), std::string::npos);  // the secret's tail
    EXPECT_EQ(request.operation, "untouched");
  }
}

// The unknown flag at the end must not disturb the fields before it, and it is recorded by name
// only, without its value "x".
TEST(ParseRequestLine, KeepsTheIdentificationFields) {
  RequestLine request;
  std::string error;
  ASSERT_TRUE(parseRequestLine(requestLine("daemon_version", " -future x"), request, error));
  EXPECT_EQ(request.formatVersion, "1.0.0");
  EXPECT_EQ(request.application, "kivolicensetool");
  EXPECT_EQ(request.applicationVersion, "3.4.0");
  EXPECT_EQ(request.clientVersion, "3.4.0");
  EXPECT_EQ(request.ignoredFlags, std::vector<std::string>{"-future"});
}

// An unset number means the line must be refused. 2147483648 is one above INT32_MAX, while
// -2147483648 still fits. With " 1" the line has two blanks after the flag, so the flag takes the
// empty word between them and not the 1.
TEST(ParseRequestLine, SettingsTypeIsAWholeSignedDecimal) {
  const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
      {"1", 1},   {"-2147483648", INT32_MIN},
      {"+7", 7},  {"2147483648", {}},
      {"+", {}},  {" 1", {}},
      {"1x", {}}, {"0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    RequestLine request;
    std::string error;
    // A blank would split the value, so it goes in as the line's last word.
    const std::string line = requestLine("set_settings", " -key a -settings-type") + " " + c.first;
    // Ties acceptance to the table in both directions: a bad number that gets through fails here
    // just like a good one that is refused.
    EXPECT_EQ(parseRequestLine(line, request, error), c.second.has_value()) << error;
    if (c.second) {
      EXPECT_EQ(request.settingsType, c.second);
    }
  }
}

// ---- Both sides of the request line

// The daemon version request of alice, as the client fills it.
RequestLine plainRequest() {
  RequestLine plain;
  plain.formatVersion = "1.0.0";
  plain.operation = "daemon_version";
  plain.application = "kivolicensetool";
  plain.applicationVersion = "3.4.0";
  plain.user = "alice";
  plain.clientVersion = "3.4.0";
  return plain;
}

// Runs requests through the encoder and compares the text, then through encoder and parser and
// compares the fields. The value starting with "-" and the type -2 show that a leading dash does
// not turn a value into a flag.
TEST(RequestLineRoundTrip, WhatTheClientEncodesTheServiceDecodes) {
  RequestLine plain = plainRequest();
  RequestLine full = plain;
  full.operation = "set_settings";
  full.key = "server_addr";
  full.value = "-https://127.0.0.1:8443/x=y";
  full.settingsType = -2;
  // Set but empty fields are left out by the encoder and would come back unset, so this request is
  // checked as text only and stays out of the round trip below.
  RequestLine emptyKey = plain;
  emptyKey.operation = "get_settings";
  emptyKey.key = "";
  emptyKey.value = "";

  // Copied from the full request, so the key is followed by -value and the value by
  // -settings-type, the flags at which the reader ends them.
  RequestLine blanks = full;
  blanks.user = "Jane Doe";
  blanks.key = "a key";
  // The literal is split because a hex escape takes in all hex digits that follow, and the "a" of
  // "a.pem" is one. The " -o " inside must arrive as text, as it does not end a value.
  blanks.value =
      "/home/jane doe/\xC3\xA7"
      "a.pem -o x";

  // The exact bytes the client has always sent.
  EXPECT_EQ(encodeRequestLine(plain), requestLine("daemon_version"));
  EXPECT_EQ(encodeRequestLine(full),
            requestLine("set_settings",
                        " -key server_addr -value -https://127.0.0.1:8443/x=y -settings-type -2"));
  EXPECT_EQ(encodeRequestLine(emptyKey), requestLine("get_settings"));

  for (const RequestLine* sent : {&plain, &full, &blanks}) {
    SCOPED_TRACE(sent->operation);
    RequestLine received;
    std::string error;
    ASSERT_TRUE(parseRequestLine(encodeRequestLine(*sent), received, error)) << error;
    EXPECT_EQ(received.formatVersion, sent->formatVersion);
    EXPECT_EQ(received.operation, sent->operation);
    EXPECT_EQ(received.application, sent->application);
    EXPECT_EQ(received.applicationVersion, sent->applicationVersion);
    EXPECT_EQ(received.user, sent->user);
    EXPECT_EQ(received.clientVersion, sent->clientVersion);
    EXPECT_EQ(received.key, sent->key);
    EXPECT_EQ(received.value, sent->value);
    EXPECT_EQ(received.settingsType, sent->settingsType);
    // A flag the client writes but the service does not know would show up here.
    EXPECT_TRUE(received.ignoredFlags.empty());
  }
}

// A text holding the flag text at which the reader ends it would arrive cut;
// everything else arrives whole.
TEST(RequestLineRoundTrip, CutOffTextNamesTheFlagThatWouldEndAValue) {
  struct Case {
    const char* flag;
    std::string text;
    // The flag text that ends the value early, or "" when the text arrives whole.
    std::string cutOff;
  };
  // The blanks around a flag decide. "a -c" is cut although it ends in the flag, because the
  // encoder writes a blank after it; "-c a" has no blank of its own in front and "a -cb" none
  // behind, so both pass.
  const Case cases[] = {
      {"-u", "John Smith", ""},
      {"-u", "a -c b", " -c "},
      {"-u", "a -c", " -c "},
      {"-u", "-c a", ""},
      {"-u", "a -cb", ""},
      {"-key", "a -value b", " -value "},
      {"-key", "a -settings-type", " -settings-type "},
      {"-key", "a -c b", ""},
      {"-value", "C:\\Program Files\\ca.pem", ""},
      {"-value", "x -value y", ""},
      {"-value", "x -settings-type 1", " -settings-type "},
      {"-value", " -settings-type", " -settings-type "},
      {"-o", "a -c b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " '" + c.text + "'");
    EXPECT_EQ(cutOffText(c.flag, c.text), c.cutOff);
    // The operation is a single word: with blanks it would not arrive whole even though
    // cutOffText() reports nothing, so the comparison below does not apply.
    if (std::string(c.flag) == "-o")
      continue;
    // What the check lets through, the reader takes whole.
    RequestLine sent = plainRequest();
    sent.operation = "set_settings";
    // Key, value and type are all set so that each tested field is followed by the flag that may
    // end it. It also makes dereferencing the optionals below valid.
    sent.key = "k";
    sent.value = "v";
    sent.settingsType = 1;
    const std::string flag = c.flag;
    std::string* field = flag == "-u" ? &sent.user : flag == "-key" ? &*sent.key : &*sent.value;
    *field = c.text;
    RequestLine received;
    std::string error;
    const bool parsed = parseRequestLine(encodeRequestLine(sent), received, error);
    // A cut text often makes the whole line invalid: the user "a -c b" leaves -c in the line
    // twice. The placeholder equals none of the texts, so a refusal counts as not arriving whole.
    const std::string got = !parsed          ? "(refused)"
                            : flag == "-u"   ? received.user
                            : flag == "-key" ? received.key.value_or("")
                                             : received.value.value_or("");
    // Must hold both ways: a reported text really is damaged, and an unreported one arrives
    // unchanged.
    EXPECT_EQ(got == c.text, c.cutOff.empty()) << got;
  }
}

// ---- Both sides of the reply

TEST(ReplyRoundTrip, WhatTheServiceWritesTheClientReads) {
  // The last message holds a quote and a control byte, which JSON must escape, and a two-byte
  // UTF-8 letter that has to come back unchanged.
  const std::vector<ServiceReply> replies = {
      {"3.4.0", true, 0, "3.4.0"},
      {"3.3.0", false, 303, "Invalid settings key 'a=b'"},
      {"3.4.0", false, -1, "quote \" and \x01 and \xc3\xbc"},
  };
  for (const ServiceReply& sent : replies) {
    SCOPED_TRACE(sent.message);
    const std::string json = replyJson(sent);
    // The client's reader.
    const nlohmann::json root = JsonHandler::parse(json);
    ServiceReply received;
    // No reply uses this code, so a reader that leaves the field alone is noticed even where the
    // sent code is 0, the default.
    received.code = 12345;
    EXPECT_TRUE(JsonHandler::getEntry(root, kReplyServiceVersionPath, received.serviceVersion));
    EXPECT_TRUE(JsonHandler::getEntry(root, kReplySuccessPath, received.success));
    EXPECT_TRUE(JsonHandler::getEntry(root, kReplyCodePath, received.code));
    EXPECT_TRUE(JsonHandler::getEntry(root, kReplyMessagePath, received.message));
    EXPECT_EQ(received.serviceVersion, sent.serviceVersion);
    EXPECT_EQ(received.success, sent.success);
    EXPECT_EQ(received.code, sent.code);
    EXPECT_EQ(received.message, sent.message);
  }
  // The bytes stay those the service has always written.
  EXPECT_EQ(replyJson({"3.4.0", true, 0, "hi"}),
            R"({"service_response":{"service_version":"3.4.0","status":)"
            R"({"code":0,"message":"hi","success":true}}})");
}

// ---- Framing

TEST(Framing, WordsAndFramesAreBigEndian) {
  std::string bytes;
  appendBigEndian(bytes, 0x01020304u);
  EXPECT_EQ(bytes, std::string("\x01\x02\x03\x04", 4));
  // The top byte 0xff catches bytes widened as signed char, which would spill ones into the other
  // positions.
  EXPECT_EQ(readBigEndian("\xff\x00\x00\x10"), 0xff000010u);
  EXPECT_EQ(protocolHeaderFor(kProtocolVersion), 0x80000001u);
  // Version 0 stands for no header, so the header bit must be absent too.
  EXPECT_EQ(protocolHeaderFor(0), 0u);
  EXPECT_EQ(frameMessage("hello"), KivoTest::frame("hello"));
  // An empty payload still gets its header and length.
  EXPECT_EQ(frameMessage(""), KivoTest::frame(""));
}

// 3.4.0 itself is the first version of the newer form, so 3.3.9 and 3.4.0 mark the two sides of
// the bound. Two-part versions must compare as well.
TEST(Framing, OlderProtocolBelowThreeFour) {
  for (const char* version : {"3.3.0", "3.3.9", "2.0"})
    EXPECT_TRUE(speaksOlderProtocol(version)) << version;
  for (const char* version : {"3.4.0", "3.4.1", "4.0"})
    EXPECT_FALSE(speaksOlderProtocol(version)) << version;
}

}  // namespace
}  // namespace KivoLicenseCore
