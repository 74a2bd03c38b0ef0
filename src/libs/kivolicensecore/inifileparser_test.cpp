/*
 * Pins down the INI dialect with tables of file text: what the reader makes of a text, and what
 * text the writer leaves behind. The two halves depend on each other, since the writer must change
 * the very line the reader would take and must refuse entries that would read back differently.
 * Write tests therefore compare the file's exact text, its parsed form, or both. Expected texts
 * use plain line feeds and are converted to the platform's line ends where they are compared.
 */
#include "kivolicensecore/inifileparser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/utils.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::LogCapture;
using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::writeTextFile;

// Lets a test state the complete content of a directory, so that a forgotten lock file or
// temporary copy shows up as an extra name.
std::set<std::string> directoryEntries(const std::string& path) {
  std::set<std::string> names;
  std::vector<DirectoryEntry> entries;
  listDirectory(path, entries);
  for (const DirectoryEntry& entry : entries) {
    names.insert(entry.name);
  }
  return names;
}

// A text and the complete result of parsing it. In expected, the section named "" holds the keys
// that stand before the first header.
struct ReadCase {
  const char* name;
  std::string content;
  IniSections expected;
};

TEST(IniFileParserTest, ReadsTheDialect) {
  // A header runs to the last bracket of its line, so "[a]b]" names "a]b", and it is recognised
  // before the line is split at "=", so "[a=b]" is a section. Without the closing bracket, "[Main"
  // is dropped like any line without "=", and the k=v below it lands in "". Blanks are trimmed
  // around lines, keys and values, but not inside the brackets.
  const ReadCase cases[] = {
      {"empty file", "", {}},
      {"only comments and blanks", "\n; a=1\n   # b=2\n  \n", {}},
      {"header with blanks around the brackets", "  [Main]  \nk=v\n", {{"Main", {{"k", "v"}}}}},
      {"unclosed header is ignored", "[Main\nk=v\n", {{"", {{"k", "v"}}}}},
      {"blanks inside brackets are kept", "[ Main ]\nk=v\n", {{" Main ", {{"k", "v"}}}}},
      {"empty header names the empty section", "[]\nk=v\n", {{"", {{"k", "v"}}}}},
      {"brackets inside a header", "[a]b]\nk=v\n", {{"a]b", {{"k", "v"}}}}},
      {"header holding =", "[a=b]\n", {{"a=b", {}}}},
      {"comments are whole lines only",
       "; a=1\n   # a=1\na=1 ; note\nb=x # y\n",
       {{"", {{"a", "1 ; note"}, {"b", "x # y"}}}}},
      {"empty key, empty value, no =", "=v\nk=\nlonely\n", {{"", {{"", "v"}, {"k", ""}}}}},
      {"key and value trimmed, split at first =", " a = b = c \n", {{"", {{"a", "b = c"}}}}},
      {"keys before the first header",
       "top=1\n[S]\nk=2\n",
       {{"", {{"top", "1"}}}, {"S", {{"k", "2"}}}}},
      {"last occurrence of a key wins", "[S]\na=1\na=2\n", {{"S", {{"a", "2"}}}}},
      {"repeated header drops the earlier keys",
       "[S]\na=1\n[T]\n[S]\nb=2\n",
       {{"S", {{"b", "2"}}}, {"T", {}}}},
      {"CR LF line ends", "[S]\r\na=1\r\nb = 2\r\n", {{"S", {{"a", "1"}, {"b", "2"}}}}},
      {"last line without line end", "[S]\na=1", {{"S", {{"a", "1"}}}}},
      {"names are case-sensitive",
       "[s]\nA=1\n[S]\na=2\n",
       {{"S", {{"a", "2"}}}, {"s", {{"A", "1"}}}}},
      {"closing header is an empty section",
       "[KivoLicenseDaemon]\nk=v\n[/KivoLicenseDaemon]\n",
       {{"/KivoLicenseDaemon", {}}, {"KivoLicenseDaemon", {{"k", "v"}}}}},
  };
  TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("read.ini");
    ASSERT_TRUE(writeTextFile(path, c.content));
    IniSections sections;
    EXPECT_TRUE(IniFileParser(path).parse(sections));
    EXPECT_EQ(sections, c.expected);
  }
}

// A missing file and a directory both count as unreadable. On failure the caller's containers must
// keep what they held.
TEST(IniFileParserTest, UnreadableFileFailsWithMessage) {
  TempDir dir;
  ASSERT_TRUE(KivoTest::makeDirectories(dir.file("adir")));
  for (const std::string& path : {dir.file("missing.ini"), dir.file("adir")}) {
    SCOPED_TRACE(path);
    // Filled beforehand, so that a reader which empties its output before it has opened the file
    // is caught.
    IniSections sections{{"keep", {{"k", "v"}}}};
    std::unordered_map<std::string, std::string> entries{{"keep", "v"}};
    LogCapture log;
    EXPECT_FALSE(IniFileParser(path).parse(sections));
    EXPECT_FALSE(IniFileParser(path).parseSection("S", entries));
    // Searches the log instead of comparing it whole, because a more specific reason may be logged
    // beside this line.
    EXPECT_NE(log.text().find("[ERROR] [inifileparser]: Unable to open file for reading: " + path),
              std::string::npos)
        << log.text();
    EXPECT_EQ(sections, (IniSections{{"keep", {{"k", "v"}}}}));
    EXPECT_EQ(entries.size(), 1u);
  }
}

TEST(IniFileParserTest, ParseSectionReplacesTheEntries) {
  TempDir dir;
  const std::string path = dir.file("s.ini");
  ASSERT_TRUE(writeTextFile(path, "[S]\na=1\n[T]\nb=2\n"));
  IniFileParser parser(path);

  // The old entry must be gone afterwards: a successful read replaces the map and does not merge
  // into it.
  std::unordered_map<std::string, std::string> entries{{"old", "x"}};
  EXPECT_TRUE(parser.parseSection("S", entries));
  EXPECT_EQ(entries, (std::unordered_map<std::string, std::string>{{"a", "1"}}));

  // A section that is not there is no error: the call returns true with an empty map. False is
  // left for a file that cannot be read, so callers can tell the two apart.
  EXPECT_TRUE(parser.parseSection("Missing", entries));
  EXPECT_TRUE(entries.empty());
}

// With exists false, no file is created and before is not used. The entries go to section "S" in
// each case.
struct WriteCase {
  const char* name;
  bool exists;
  std::string before;
  IniEntries entries;
  std::string after;
};

TEST(IniFileParserTest, WriteSectionRewritesOnlyTheTarget) {
  // An existing key keeps its line's place; new keys go to the end of the section, right before
  // the next header, even a closing one such as "[/S]" and after any blank line there. They come
  // in key order: b and a are given, "a=1" and "b=2" are written. Lines that are not changed lose
  // their outer blanks but keep their place, comments and junk included.
  const WriteCase cases[] = {
      {"missing file", false, "", {{"b", "2"}, {"a", "1"}}, "[S]\na=1\nb=2\n"},
      {"missing file, no entries", false, "", {}, "[S]\n"},
      {"key replaced in place",
       true,
       "[S]\na=1\nb=2\n[T]\nc=3\n",
       {{"a", "9"}},
       "[S]\na=9\nb=2\n[T]\nc=3\n"},
      {"new key before the next header",
       true,
       "[S]\na=1\n[T]\nc=3\n",
       {{"z", "5"}, {"a", "1"}},
       "[S]\na=1\nz=5\n[T]\nc=3\n"},
      {"'key = old' is the key's line",
       true,
       "[S]\nkey = old\n[T]\n",
       {{"key", "new"}},
       "[S]\nkey=new\n[T]\n"},
      {"target section last",
       true,
       "[T]\nc=3\n[S]\na=1\n",
       {{"b", "2"}},
       "[T]\nc=3\n[S]\na=1\nb=2\n"},
      {"target section absent", true, "[T]\nc=3\n", {{"a", "1"}}, "[T]\nc=3\n[S]\na=1\n"},
      {"other lines kept and trimmed",
       true,
       "  ; note  \n\ntop = 1 \n[T]\n  x=1  \njunk line\n[S]\n\ta=1\n",
       {{"a", "2"}},
       "; note\n\ntop = 1\n[T]\nx=1\njunk line\n[S]\na=2\n"},
      {"keys of the same name elsewhere untouched",
       true,
       "a=0\n[T]\na=1\n[S]\n",
       {{"a", "2"}},
       "a=0\n[T]\na=1\n[S]\na=2\n"},
      {"CR LF file", true, "[S]\r\na=1\r\n", {{"a", "2"}}, "[S]\na=2\n"},
      {"new keys land before the closing header",
       true,
       "\n[S]\na=1\n\n[/S]\n",
       {{"b", "2"}},
       "\n[S]\na=1\n\nb=2\n[/S]\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so a "missing file" is really missing and leftovers belong to
    // the case that made them.
    TempDir dir;
    const std::string path = dir.file("w.ini");
    if (c.exists) {
      ASSERT_TRUE(writeTextFile(path, c.before));
    }
    EXPECT_TRUE(IniFileParser(path).writeSection("S", c.entries));
    EXPECT_EQ(readTextFile(path), KivoTest::nativeLineEnds(c.after));
    EXPECT_EQ(directoryEntries(dir.path()), std::set<std::string>{"w.ini"});
  }
}

// The reader takes the last occurrence of a key and of a section; the
// writer changes that one and drops the other lines of the key there.
TEST(IniFileParserTest, WriteSectionChangesTheOccurrenceTheReaderTakes) {
  // An empty section name addresses the keys before the first header, or a "[]" section if the
  // file has one.
  struct Case {
    const char* name;
    std::string section;
    std::string before;
    IniEntries entries;
    std::string after;
  };
  // With a=1, b=2, a=3 and the entry a=9, the first a line goes and the last becomes a=9. Earlier
  // copies of the section lose the key as well: in "repeated section", a=1 leaves the first [S],
  // its x=1 stays, and a=9 joins the last one. Keys for "" go in ahead of the first header, since
  // behind it they would belong to that header's section.
  const Case cases[] = {
      {"repeated key", "S", "[S]\na=1\nb=2\na=3\n", {{"a", "9"}}, "[S]\nb=2\na=9\n"},
      {"repeated key, blanks around it",
       "S",
       "[S]\na=1\n ; c\na = 3\n",
       {{"a", "9"}},
       "[S]\n; c\na=9\n"},
      {"repeated section",
       "S",
       "[S]\na=1\nx=1\n[T]\nc=3\n[S]\nb=2\n",
       {{"a", "9"}},
       "[S]\nx=1\n[T]\nc=3\n[S]\nb=2\na=9\n"},
      {"repeated settings section, duplicate key",
       "K",
       "[K]\nrequest_timeout=5\n[/K]\n[K]\nrequest_timeout=7\n[/K]\n",
       {{"request_timeout", "30"}},
       "[K]\n[/K]\n[K]\nrequest_timeout=30\n[/K]\n"},
      {"keys before the first header",
       "",
       "; top\ntop=1\n\n[S]\na=1\n",
       {{"top", "5"}, {"new", "2"}},
       "; top\ntop=5\n\nnew=2\n[S]\na=1\n"},
      {"empty section into a file without one", "", "[S]\na=1\n", {{"k", "v"}}, "k=v\n[S]\na=1\n"},
      {"empty section into an empty file", "", "", {{"k", "v"}}, "k=v\n"},
      {"empty section with its header",
       "",
       "top=1\n[]\nx=1\n[S]\n",
       {{"y", "2"}},
       "top=1\n[]\nx=1\ny=2\n[S]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("w.ini");
    ASSERT_TRUE(writeTextFile(path, c.before));
    // Built from the old text as the reader sees it, with the entries laid over it. For "repeated
    // section" the reader sees S as b=2 only, so the result must be a=9 and b=2. This ties the
    // write to the reader's view, whatever the text looks like.
    IniSections expected;
    KivoLicenseCore::parseIniText(c.before, expected);
    for (const auto& entry : c.entries) {
      expected[c.section][entry.first] = entry.second;
    }
    EXPECT_TRUE(IniFileParser(path).writeSection(c.section, c.entries));
    EXPECT_EQ(readTextFile(path), KivoTest::nativeLineEnds(c.after));
    IniSections sections;
    ASSERT_TRUE(IniFileParser(path).parse(sections));
    EXPECT_EQ(sections, expected);
  }
}

// The old line has blanks around "=", and [T] holds a key of the same name. The write must replace
// the first without adding a second line and leave the other alone. One parser object writes and
// then reads, so it must return the new content.
TEST(IniFileParserTest, WrittenValuesReadBack) {
  TempDir dir;
  const std::string path = dir.file("w.ini");
  ASSERT_TRUE(writeTextFile(path, "[S]\nkey = old\nother=1\n[T]\nkey=t\n"));
  IniFileParser parser(path);
  ASSERT_TRUE(parser.writeSection("S", {{"key", "new"}, {"added", "x"}}));
  IniSections sections;
  ASSERT_TRUE(parser.parse(sections));
  EXPECT_EQ(sections, (IniSections{{"S", {{"key", "new"}, {"other", "1"}, {"added", "x"}}},
                                   {"T", {{"key", "t"}}}}));
}

// A line feed or a key that reads as another line kind would let a value
// plant keys or sections of its own in the file.
TEST(IniFileParserTest, WriteSectionRefusesEntriesThatChangeTheStructure) {
  // name is the section to write to; message is the part of the log line that follows the section
  // name.
  struct Case {
    std::string name;
    IniEntries entries;
    std::string message;
  };
  // Each entry would read back as something else. Key "a=b" with value "v" gives "a=b=v", which
  // reads as key "a". Key "[T" with "]" gives "[T=]", a header; "x] " does so too once its
  // trailing blank is trimmed. " ;k" breaks two rules and is reported as a comment, so that check
  // comes before the one for white space.
  const Case cases[] = {
      {"S", {{"k", "v\nserver_addr=x"}}, "The value of key 'k' holds a line feed"},
      {"S", {{"k\nx", "v"}}, "A key holds a line feed"},
      {"S\n[T]", {{"k", "v"}}, "The section name holds a line feed"},
      {"S", {{"a=b", "v"}}, "The key 'a=b' holds '='"},
      {"S", {{" ;k", "v"}}, "The key ' ;k' would read as a comment or header"},
      {"S", {{"#k", "v"}}, "The key '#k' would read as a comment or header"},
      {"S", {{"[T", "]"}}, "The key '[T' would read as a comment or header"},
      {"S", {{"[T", "x] "}}, "The key '[T' would read as a comment or header"},
      {"S", {{"k ", "v"}}, "The key 'k ' has white space around it"},
      {"S", {{"\tk", "v"}}, "The key '\tk' has white space around it"},
  };
  TempDir dir;
  const std::string path = dir.file("w.ini");
  const std::string content = "[S]\na=1\n";
  ASSERT_TRUE(writeTextFile(path, content));
  // The cases share one file, so its content is checked after each refusal and not just at the
  // end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    EXPECT_FALSE(IniFileParser(path).writeSection(c.name, c.entries));
    // The line feed at the end makes sure that the message stops there. A line feed in the section
    // name appears in the log as it is.
    EXPECT_TRUE(log.has("[ERROR] [inifileparser]: Unable to write section '" + c.name + "'. " +
                        c.message + "\n"))
        << log.text();
    EXPECT_EQ(readTextFile(path), content);
  }
  // White space, brackets and comment marks inside are fine, and so is a
  // key that starts with "[" when its line does not end with "]".
  const IniEntries readable = {{"k [x] ;#", "v = [w] ; #"}, {"[abc", "1"}, {"[", "x"}};
  ASSERT_TRUE(IniFileParser(path).writeSection("S", readable));
  IniSections sections;
  ASSERT_TRUE(IniFileParser(path).parse(sections));
  for (const auto& entry : readable) {
    EXPECT_EQ(sections["S"][entry.first], entry.second) << entry.first;
  }
}

}  // namespace
}  // namespace KivoLicenseCore
