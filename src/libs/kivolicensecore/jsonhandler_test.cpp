/*
 * Feeds small documents to the JsonHandler functions and checks both the result and the log lines
 * each call leaves. Inputs are mostly built with the library's own json::parse, so a fault in
 * JsonHandler::parse cannot hide in the setup of other tests. The typed reads share one document
 * and one table-driven helper, which also checks that a failed read keeps the old value.
 */
#include "kivolicensecore/jsonhandler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "kivolicensecore/logger.h"
#include "support/logcapture.h"

namespace {

using KivoTest::LogCapture;
namespace JsonHandler = KivoLicenseCore::JsonHandler;
using nlohmann::json;

// Builds the line without a newline, as the entries of LogCapture::lines() are compared. Some
// tests match it whole, others only as the start of a line.
std::string errorLine(const std::string& message) {
  return "[ERROR] [jsonhandler]: " + message;
}

TEST(JsonHandlerTest, KeyPathsSplitAtDotsForReadsAndWrites) {
  struct Case {
    const char* path;
    const char* document;  // where reading `path` must find "hit"
    const char* written;   // compact text after writing "x" at `path` into null
  };
  // Each document holds "hit" where the path must lead, and all but the last four-letter decoys
  // sit where a wrong split would end up. "a..b" goes through a member with an empty name, while
  // the dot at the end of "a." adds no component, so it reads and writes plain "a".
  const Case cases[] = {
      {"a.b", R"({"a":{"b":"hit"},"b":"miss"})", R"({"a":{"b":"x"}})"},
      {".a", R"({"":{"a":"hit"},"a":"miss"})", R"({"":{"a":"x"}})"},
      {"a..b", R"({"a":{"":{"b":"hit"},"b":"miss"}})", R"({"a":{"":{"b":"x"}}})"},
      {"a.", R"({"a":"hit","":"miss"})", R"({"a":"x"})"},
      {"a", R"({"a":"hit","A":"miss"})", R"({"a":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out = "untouched";
    EXPECT_TRUE(JsonHandler::getEntry(json::parse(c.document), c.path, out));
    EXPECT_EQ(out, "hit");

    // Starts as null, which the first member access turns into an object.
    json written;
    JsonHandler::setEntry(written, c.path, "x");
    EXPECT_EQ(written.dump(), c.written);
  }

  // The empty path names the root itself.
  std::string root;
  // An empty path has no components, so the walk ends where it began, at the root. Writing with an
  // empty path is refused instead.
  EXPECT_TRUE(JsonHandler::getEntry(json("whole"), "", root));
  EXPECT_EQ(root, "whole");
  int32_t number = 0;
  EXPECT_TRUE(JsonHandler::getEntry(json(42), "", number));
  EXPECT_EQ(number, 42);
}

TEST(JsonHandlerTest, ParseReturnsNullAndLogsInvalidText) {
  LogCapture log(KivoLicenseCore::SILLY);
  EXPECT_TRUE(JsonHandler::parse("").is_null());
  EXPECT_TRUE(log.lines().empty());

  // Spaces alone are not the empty text, so they reach the parser and fail there. Comments in
  // either style are errors too, since the handler does not let the parser skip them.
  const char* invalid[] = {"   ", R"({"a": 1 /* note */})", "// c\n{}", "{} x", "{\"a\":", "nul"};
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    // The capture spans the whole loop, so each text is checked for adding exactly one line to
    // those already there.
    const std::size_t before = log.lines().size();
    EXPECT_TRUE(JsonHandler::parse(text).is_null());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().rfind(errorLine("Error parsing JSON: [json.exception.parse_error."), 0),
              0u)
        << lines.back();
  }

  const json value = JsonHandler::parse(R"( {"b": [1, 2.5, true], "a": null} )");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value.dump(), R"({"a":null,"b":[1,2.5,true]})");
  // Six invalid texts gave six lines; the empty text and the valid document added none.
  EXPECT_EQ(log.lines().size(), 6u);
}

// The library's message quotes the text it read last; a cut or garbled reply
// of the license server may hold a token there.
TEST(JsonHandlerTest, ParseErrorsDoNotQuoteTheInput) {
  // QZVW plays the secret. Each text fails at or after it, when the parser has already read it and
  // would quote it in its message.
  const char* invalid[] = {
      R"({"jwt":"QZVW.QZVW)",             // cut inside the value
      R"({"jwt":"QZVW.QZVW" x})",         // garbage after it
      R"({"jwt":"QZVW.QZVW"} trailing)",  // trailing text
      "{\"password\":\"QZVW\x01\"}",      // control character
      "{\"jwt\":\"QZVW\\q\"}",            // bad escape
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    LogCapture log(KivoLicenseCore::SILLY);
    EXPECT_TRUE(JsonHandler::parse(text).is_null());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The start of the library's message has to survive, because only the part from "; last read:"
    // on is cut off.
    EXPECT_EQ(lines[0].rfind(errorLine("Error parsing JSON: [json.exception.parse_error.101] "), 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[0].find("QZVW"), std::string::npos) << lines[0];
  }
}

// One document for the typed reads: members of every JSON type.
json typedReadsDocument() {
  // How a number is written decides how it is stored: 7.9 and 1e20 become floating-point values,
  // 4294967297 an integer. The integer read treats the two kinds differently.
  return json::parse(R"({
    "a": {"b": "x", "five": 5, "t": true},
    "s": "text",
    "neg": -7.9, "pos": 7.9, "yes": true, "no": false, "seven": "7",
    "big": 4294967297, "minus": -1, "huge": 1e20, "nothing": null,
    "obj": {}, "list": ["zero"]
  })");
}

// Repeats the library's own wording, which getEntry logs unchanged, so these tests also depend on
// that text.
std::string typeError(const std::string& wanted, const std::string& found) {
  return "[json.exception.type_error.302] type must be " + wanted + ", but is " + found;
}

template <typename T>
struct ReadCase {
  const char* path;
  bool ok;
  // Not looked at when ok is false; the helper then expects the initial value.
  T value;
  std::string logged;  // "" when nothing may be logged
};

// Each read gives the case's result; a failed one leaves `initial` in
// place and logs at most the case's one error line.
template <typename T>
void checkReads(const std::vector<ReadCase<T>>& cases, const T& initial) {
  const json doc = typedReadsDocument();
  for (const ReadCase<T>& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log(KivoLicenseCore::SILLY);
    T out = initial;
    EXPECT_EQ(JsonHandler::getEntry(doc, c.path, out), c.ok);
    // A failed read must leave the initial value, so callers pass one that differs from the value
    // a wrong conversion would likely give, such as -99.
    EXPECT_EQ(out, c.ok ? c.value : initial);
    const std::vector<std::string> lines = log.lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // In a helper a failed ASSERT leaves only checkReads, so the remaining cases are skipped but
      // the calling test goes on.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], errorLine("Error getting entry from JSON: " + c.logged));
    }
  }
}

TEST(JsonHandlerTest, IntegerReadsConvertOrLogTypeErrors) {
  // Fractions are cut toward zero, so 7.9 gives 7 and -7.9 gives -7. The range check covers
  // floating-point values only: 1e20 is refused, while the integer 4294967297, which is 2^32 + 1,
  // passes on to the library and keeps its low 32 bits, 1. "list.0" is silent because a path does
  // not index arrays, so it counts as missing.
  checkReads<int32_t>(
      {
          {"pos", true, 7, ""},
          {"neg", true, -7, ""},
          {"yes", true, 1, ""},
          {"no", true, 0, ""},
          {"big", true, 1, ""},  // low 32 bits
          {"minus", true, -1, ""},
          {"a.five", true, 5, ""},
          {"seven", false, 0, typeError("number", "string")},
          {"nothing", false, 0, typeError("number", "null")},
          {"obj", false, 0, typeError("number", "object")},
          {"list", false, 0, typeError("number", "array")},
          {"huge", false, 0, "number 1e+20 does not fit a 32-bit integer"},
          {"missing", false, 0, ""},
          {"s.x", false, 0, ""},
          {"list.0", false, 0, ""},
      },
      -99);
}

TEST(JsonHandlerTest, TextReadsConvertOrLogTypeErrors) {
  // Numbers and booleans are not turned into text; they are type errors, and "old" stays in place.
  checkReads<std::string>(
      {
          {"a.b", true, "x", ""},
          {"s", true, "text", ""},
          {"s.b", false, "", ""},  // "s" is a string: silently missing
          {"a.five", false, "", typeError("string", "number")},
          {"a.t", false, "", typeError("string", "boolean")},
          {"nothing", false, "", typeError("string", "null")},
          {"list.0", false, "", ""},
      },
      "old");
}

TEST(JsonHandlerTest, BooleanReadsConvertOrLogTypeErrors) {
  // The conversion works in one direction only: true reads as the integer 1, but the number 5 does
  // not read as a boolean.
  checkReads<bool>(
      {
          {"yes", true, true, ""},
          {"no", true, false, ""},
          {"a.five", false, false, typeError("boolean", "number")},
          {"seven", false, false, typeError("boolean", "string")},
          {"a.none", false, false, ""},
      },
      true);
}

// Null is not an object, so the walk stops at the first component however long the path is, and
// the entry counts as missing, not as a type error.
TEST(JsonHandlerTest, ReadsFromNullRootMissSilently) {
  LogCapture log(KivoLicenseCore::SILLY);
  const json null;
  std::string text = "t";
  int32_t number = 3;
  bool flag = true;
  EXPECT_FALSE(JsonHandler::getEntry(null, "a", text));
  EXPECT_FALSE(JsonHandler::getEntry(null, "a.b", number));
  EXPECT_FALSE(JsonHandler::getEntry(null, "service_response.status.success", flag));
  EXPECT_EQ(text, "t");
  EXPECT_EQ(number, 3);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(log.lines().empty());
}

TEST(JsonHandlerTest, SetEntryBuildsAndReplacesObjects) {
  json fromNull;
  JsonHandler::setEntry(fromNull, "a.b", "x");
  EXPECT_EQ(fromNull.dump(), R"({"a":{"b":"x"}})");

  json replacedText = json::parse(R"({"a":"old","z":1})");
  // The text at "a" cannot hold members, so it gives way to an object; its neighbour "z" is kept.
  JsonHandler::setEntry(replacedText, "a.b", std::string("x"));
  EXPECT_EQ(replacedText.dump(), R"({"a":{"b":"x"},"z":1})");

  json extended = json::parse(R"({"a":{"c":"keep"}})");
  JsonHandler::setEntry(extended, "a.b", "x");
  EXPECT_EQ(extended.dump(), R"({"a":{"b":"x","c":"keep"}})");

  // The last component replaces a value of any type, objects included.
  json lastReplaced = json::parse(R"({"a":{"b":{"deep":true}},"n":[1]})");
  JsonHandler::setEntry(lastReplaced, "a.b", "x");
  JsonHandler::setEntry(lastReplaced, "n", "y");
  EXPECT_EQ(lastReplaced.dump(), R"({"a":{"b":"x"},"n":"y"})");

  // Insertion order does not show in the text.
  json first;
  json second;
  JsonHandler::setEntry(first, "k.one", "1");
  JsonHandler::setEntry(first, "k.two", "2");
  JsonHandler::setEntry(second, "k.two", "2");
  JsonHandler::setEntry(second, "k.one", "1");
  // The library's default object type keeps its members sorted by key, so both documents print
  // alike.
  EXPECT_EQ(JsonHandler::dump(first, 4), JsonHandler::dump(second, 4));
}

TEST(JsonHandlerTest, SetEntryRefusesEmptyPathAndNonObjectRoot) {
  LogCapture log(KivoLicenseCore::SILLY);
  json object = json::parse(R"({"a":"1"})");
  // With no component to store under, the text would have to replace the whole document.
  JsonHandler::setEntry(object, "", "x");
  EXPECT_EQ(object.dump(), R"({"a":"1"})");

  json array = json::parse("[1,2]");
  JsonHandler::setEntry(array, "a.b", "x");
  EXPECT_EQ(array.dump(), "[1,2]");

  json number = 5;
  // A bare nullptr selects the const char* overload. The number at the root is refused before
  // anything is stored.
  JsonHandler::setEntry(number, "a", nullptr);
  EXPECT_EQ(number.dump(), "5");

  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind(errorLine("Error setting entry in JSON: "), 0), 0u) << line;
  }

  json fromNull;
  // On a root that can take members, a null pointer is stored as an empty text.
  JsonHandler::setEntry(fromNull, "a", nullptr);
  EXPECT_EQ(fromNull.dump(), R"({"a":""})");
}

TEST(JsonHandlerTest, DumpIndentsInKeyOrderAndHandlesInvalidUtf8) {
  LogCapture log(KivoLicenseCore::SILLY);
  json value;
  // Members are added in the order b, a and d, c, so the sorted output below is not just the order
  // of insertion. The bytes c3 a9 are one valid UTF-8 character and must come out unescaped.
  value["b"] = json::object({{"d", 1}, {"c", "\xc3\xa9"}});
  value["a"] = json::array({true, nullptr});
  EXPECT_EQ(JsonHandler::dump(value, 4),
            "{\n"
            "    \"a\": [\n"
            "        true,\n"
            "        null\n"
            "    ],\n"
            "    \"b\": {\n"
            "        \"c\": \"\xc3\xa9\",\n"
            "        \"d\": 1\n"
            "    }\n"
            "}");
  // Indent 0 has to give a single line. The handler passes -1 to the library for it, since the
  // library's own 0 would still break lines.
  EXPECT_EQ(JsonHandler::dump(value, 0), "{\"a\":[true,null],\"b\":{\"c\":\"\xc3\xa9\",\"d\":1}}");
  EXPECT_EQ(JsonHandler::dump(json::parse(R"({"b":1,"a":2})"), 2), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_TRUE(log.lines().empty());

  // The literal is split because a "b" directly after \xff would be read as another hex digit.
  const json invalid = {{"k", std::string("a\xff"
                                          "b")}};
  // The byte ff cannot occur in UTF-8. Compact output replaces it with U+FFFD, the bytes ef bf bd,
  // and logs nothing.
  EXPECT_EQ(JsonHandler::dump(invalid, 0),
            "{\"k\":\"a\xef\xbf\xbd"
            "b\"}");
  EXPECT_TRUE(log.lines().empty());

  // The same value fails when indented: the strict mode makes the library throw, which becomes an
  // empty text and one error line.
  EXPECT_EQ(JsonHandler::dump(invalid, 4), "");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(errorLine("Error dumping JSON: [json.exception.type_error.316]"), 0), 0u)
      << lines[0];
}

}  // namespace
