/*
 * Checks the path, text, number, encoding, file and naming helpers of utils.h by what they return
 * and by what they log. The tests run on the UtilsTest fixture, whose takeLog() hands out the
 * captured text and clears it, so a check sees just the lines written since the previous call and
 * the order of calls matters. Many tests walk a table of inputs and expected results. Where a
 * helper writes to an output argument, that argument is first filled with a marker value, which
 * shows whether a failed call left it alone.
 */
#include "kivolicensecore/utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils_testfixture.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using utilstest::UtilsTest;

// Both "\\" and "/" separate, and the stem is cut at the last dot of the name, so the dot in the
// directory "a.b" plays no part. A path without a separator comes back whole as its own parent,
// whereas "/x" has an empty one.
TEST_F(UtilsTest, PathPieces) {
  const struct {
    const char* path;
    const char* stem;
    const char* name;
    const char* parent;
  } cases[] = {
      {"C:\\a.b\\utils.ext", "utils", "utils.ext", "C:\\a.b"},
      {"archive.tar.gz", "archive.tar", "archive.tar.gz", "archive.tar.gz"},
      {"noext", "noext", "noext", "noext"},
      {".profile", "", ".profile", ".profile"},
      {"C:\\dir\\x.ini", "x", "x.ini", "C:\\dir"},
      {"C:\\dir\\sub/x.ini", "x", "x.ini", "C:\\dir\\sub"},
      {"/home/u/.config/Kivo/kivolicd.ini", "kivolicd", "kivolicd.ini", "/home/u/.config/Kivo"},
      {"/x", "x", "x", ""},
      {"dir/", "", "", "dir"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileStem(c.path), c.stem) << c.path;
    EXPECT_EQ(fileName(c.path), c.name) << c.path;
    EXPECT_EQ(parentDirectory(c.path), c.parent) << c.path;
  }
}

TEST_F(UtilsTest, TextOperations) {
  EXPECT_EQ(removeTrailingSlash("https://a//"), "https://a/");
  EXPECT_EQ(removeTrailingSlash("https://a"), "https://a");
  EXPECT_EQ(removeTrailingSlash(""), "");
  // Just the ASCII letters change: the bytes of "Ä" pass through untouched, which keeps UTF-8 text
  // intact.
  EXPECT_EQ(toLower("MiXeD 123 ÄB"), "mixed 123 Äb");

  std::string text = " \t\n\v\f\r a b \r\n";
  // trimRight runs first and must leave the leading whitespace in place; trim then works on that
  // result, so each side is checked on its own.
  trimRight(text);
  EXPECT_EQ(text, " \t\n\v\f\r a b");
  trim(text);
  EXPECT_EQ(text, "a b");

  using Pieces = std::vector<std::string>;
  // Pieces are trimmed, and an empty piece is kept in the middle but dropped at the end: "a,
  // b,,c," gives four pieces, "," gives one empty piece and "" gives none.
  EXPECT_EQ(split("", ','), Pieces{});
  EXPECT_EQ(split("a, b,,c,", ','), (Pieces{"a", "b", "", "c"}));
  EXPECT_EQ(split(" a ; b ", ';'), (Pieces{"a", "b"}));
  EXPECT_EQ(split(",", ','), (Pieces{""}));
  EXPECT_EQ(split("server_addr, request_timeout", ','), (Pieces{"server_addr", "request_timeout"}));
}

// Leading whitespace and trailing text are accepted, so " 42abc" reads as 42. A failure returns 0
// just as the text "0" would, and the logged error is what tells them apart. 2147483648 is one
// more than an int32_t holds and counts as a failure.
TEST_F(UtilsTest, ToInt) {
  const struct {
    const char* text;
    int32_t value;
    bool logs;
  } cases[] = {
      {" 42abc", 42, false},
      {"+45", 45, false},
      {"-5", -5, false},
      {"2147483647", 2147483647, false},
      {"-2147483648", INT32_MIN, false},
      {"abc", 0, true},
      {"", 0, true},
      {"12345678901", 0, true},
      {"2147483648", 0, true},
      {"- 5", 0, true},
      {"\n 7\n", 7, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toInt(c.text), c.value) << c.text;
    // Taken for every case, also the successful ones, so that a message from one case cannot
    // satisfy or break the check of the next.
    const std::string log = takeLog();
    if (c.logs) {
      EXPECT_NE(
          log.find("[ERROR] [utils]: Unable to convert '" + std::string(c.text) + "' to an int"),
          std::string::npos)
          << log;
    } else {
      EXPECT_EQ(log, "") << c.text;
    }
  }
}

TEST_F(UtilsTest, ParseIntSyntaxes) {
  // Each syntax keeps the rule of the caller that uses it: -settings-type and
  // the port take a whole signed number, the reply timeout digits only.
  const struct {
    const char* text;
    // The three flags tell which syntaxes accept the text. " 42" and "42x" pass as Prefix alone,
    // while "+42" passes as WholeDecimal too but not as Digits.
    bool prefix;
    bool whole;
    bool digits;
    int32_t value;
  } cases[] = {
      {"42", true, true, true, 42},
      {"+42", true, true, false, 42},
      {"-42", true, true, false, -42},
      {" 42", true, false, false, 42},
      {"42 ", true, false, false, 42},
      {"42x", true, false, false, 42},
      {"", false, false, false, 0},
      {"-", false, false, false, 0},
      {"x1", false, false, false, 0},
      {"2147483648", false, false, false, 0},
      {"-2147483648", true, true, false, INT32_MIN},
  };
  for (const auto& c : cases) {
    const std::pair<IntSyntax, bool> syntaxes[] = {{IntSyntax::Prefix, c.prefix},
                                                   {IntSyntax::WholeDecimal, c.whole},
                                                   {IntSyntax::Digits, c.digits}};
    for (const auto& [syntax, accepted] : syntaxes) {
      // No case expects 7, so finding it afterwards proves that a refused text did not touch the
      // output.
      int32_t value = 7;
      EXPECT_EQ(parseInt(c.text, value, syntax), accepted)
          << c.text << " syntax " << static_cast<int>(syntax);
      EXPECT_EQ(value, accepted ? c.value : 7) << c.text;
    }
  }
  // Unlike toInt, parseInt reports a refusal by its return value alone and logs nothing, even for
  // the refused cases above.
  EXPECT_EQ(takeLog(), "");
}

TEST_F(UtilsTest, WideConversions) {
  // One character each of 1, 2, 3 and 4 UTF-8 bytes, so 10 bytes become 5 UTF-16 units. The last
  // one needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D give 0xD83D and
  // whose lower bits 0x200 give 0xDE00.
  const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // a ä € 😀
  const std::u16string wide = toWide(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E4, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(toUtf8(wide), text);
  EXPECT_EQ(toUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(toWide(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(takeLog(), "");

  // One bad sequence empties the whole result: the valid "a" in front of the cut sequence in the
  // last case is not returned either.
  for (const char* invalid : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "a\xE2\x82"}) {
    EXPECT_EQ(toWide(invalid), u"");
    EXPECT_NE(takeLog().find("Unable to convert char * to std::wstring"), std::string::npos);
  }
  // 0xD800 opens a surrogate pair, but an ordinary "a" follows, so the pair is incomplete and the
  // text is refused.
  EXPECT_EQ(toUtf8(std::u16string{0xD800, u'a'}), "");
  EXPECT_NE(takeLog().find("Unable to convert wchar_t * to std::string"), std::string::npos);
}

// F4 8F BF BF and F4 90 80 80 are neighbours across the upper limit of Unicode: the first decodes
// to 10FFFF, the second to 110000.
TEST_F(UtilsTest, Utf8Validity) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // a ä € 😀
      {"\xF4\x8F\xBF\xBF", true},                       // U+10FFFF
      {"\xFF", false},                                  // no lead byte
      {"\xC3", false},                                  // truncated at the end
      {"a\xE2\x82", false},
      {"\xC3(", false},             // bad continuation
      {"\xC0\x80", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
  }
  // A refused text is never quoted in the log.
  EXPECT_EQ(takeLog(), "");
}

TEST_F(UtilsTest, FileReadWriteDelete) {
  KivoTest::TempDir dir;
  const std::string path = dir.file("a.txt");

  // writeFile ends what it writes with a line end, even an empty text. The last argument chooses
  // between replacing the content (false) and appending to it (true).
  ASSERT_TRUE(writeFile(path, "", false));
  EXPECT_EQ(KivoTest::readTextFile(path), KivoTest::nativeLineEnds("\n"));
  ASSERT_TRUE(writeFile(path, "one", false));
  ASSERT_TRUE(writeFile(path, "two", true));
  EXPECT_EQ(KivoTest::readTextFile(path), KivoTest::nativeLineEnds("one\ntwo\n"));

  // The unqualified readTextFile is the helper under test, the KivoTest one belongs to the test
  // support. The helper keeps "\r" and adds the line end that the last line lacks, but an empty
  // file stays empty.
  ASSERT_TRUE(KivoTest::writeTextFile(path, "x\r\nlast"));
  std::string text = "untouched";
  EXPECT_TRUE(readTextFile(path, text));
  EXPECT_EQ(text, "x\r\nlast\n");
  ASSERT_TRUE(KivoTest::writeTextFile(path, ""));
  EXPECT_TRUE(readTextFile(path, text));
  EXPECT_EQ(text, "");
  text = "untouched";
  EXPECT_FALSE(readTextFile(dir.file("missing"), text));
  EXPECT_EQ(text, "untouched");

  std::string bytes = "untouched";
  // The explicit length 3 is needed because the literal starts with a zero byte, which would
  // otherwise end it. All 5003 bytes must come back with nothing added.
  ASSERT_TRUE(KivoTest::writeTextFile(path, std::string("\0\x01\xFF", 3) + std::string(5000, 'z')));
  EXPECT_TRUE(readFileRaw(path, bytes));
  EXPECT_EQ(bytes, std::string("\0\x01\xFF", 3) + std::string(5000, 'z'));
  bytes = "untouched";
  EXPECT_FALSE(readFileRaw(dir.file("missing"), bytes));
  EXPECT_EQ(bytes, "untouched");
  EXPECT_NE(takeLog().find("[ERROR] [utils]: Error opening file: No such file or directory"),
            std::string::npos);
  EXPECT_FALSE(readFileRaw(dir.path(), bytes));  // a directory is refused
  EXPECT_NE(takeLog().find("[ERROR] [utils]: Error reading file: not a regular file"),
            std::string::npos);

  // A directory where a file is expected, and a path through a regular file.
  EXPECT_FALSE(writeFile(dir.path(), "x", false));
  // `path` is a regular file at this point, so nothing can be created below it.
  EXPECT_FALSE(writeFile(path + "/below", "x", false));
  EXPECT_NE(takeLog().find("Failed to write data in file " + path + "/below"), std::string::npos);

  EXPECT_TRUE(deleteFile(path));
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(deleteFile(path));
  EXPECT_NE(takeLog().find("[WARNING] [utils]: No file " + path + " found to delete"),
            std::string::npos);
  // The file inside keeps the directory from being removed even where an empty directory could be.
  ASSERT_TRUE(KivoTest::makeDirectories(dir.file("sub")));
  ASSERT_TRUE(KivoTest::writeTextFile(dir.file("sub/x"), "x"));
  EXPECT_FALSE(deleteFile(dir.file("sub")));  // exists, cannot be removed: no message
  EXPECT_EQ(takeLog(), "");
}

TEST_F(UtilsTest, UuidsAreWellFormedAndUnique) {
  // A version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = createUuid();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(UtilsTest, TemporaryFileNamesAreKnownBack) {
  std::string target;
  ASSERT_TRUE(temporaryFileTarget(temporaryFileNameFor("kivolicd.ini"), target));
  EXPECT_EQ(target, "kivolicd.ini");

  // Mixed case on purpose: upper-case digits are recognised too, although createUuid writes
  // lower-case ones.
  const std::string uuid = "0F8E2A4C-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
  const struct {
    std::string name;
    // The last ".tmp-" counts, so a target that contains the marker itself, such as "x.tmp-y", is
    // recovered whole. The refused names have a UUID one character short or long, a wrong
    // separator or a digit outside hexadecimal.
    const char* target;  // nullptr: not a temporary name
  } cases[] = {
      {"a.port.tmp-" + uuid, "a.port"},
      {"x.tmp-y.tmp-" + uuid, "x.tmp-y"},
      {".tmp-" + uuid, nullptr},  // a temporary file of no file
      {"a.port.tmp-" + uuid.substr(1), nullptr},
      {"a.port.tmp-" + uuid + "0", nullptr},
      {"a.port.tmp_" + uuid, nullptr},
      {"a.port.tmp-0f8e2a4c_1b3d-4e5f-8a6b-7c8d9e0f1a2b", nullptr},
      {"a.port.tmp-0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2g", nullptr},
  };
  for (const auto& c : cases) {
    std::string found = "unchanged";
    EXPECT_EQ(temporaryFileTarget(c.name, found), c.target != nullptr) << c.name;
    EXPECT_EQ(found, c.target ? c.target : "unchanged") << c.name;
  }
}

}  // namespace
}  // namespace KivoLicenseCore
