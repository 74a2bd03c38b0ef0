#include "kivolicensecore/inifileparser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "support/logcapture.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::fileMode;
using KivoTest::LogCapture;
using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::writeTextFile;

struct ReadCase {
  const char* name;
  std::string content;
  IniSections expected;
};

TEST(IniFileParserTest, ReadsTheDialect) {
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

TEST(IniFileParserTest, UnreadableFileFailsWithMessage) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("adir").c_str(), 0700), 0);
  for (const std::string& path : {dir.file("missing.ini"), dir.file("adir")}) {
    SCOPED_TRACE(path);
    IniSections sections{{"keep", {{"k", "v"}}}};
    std::unordered_map<std::string, std::string> entries{{"keep", "v"}};
    LogCapture log;
    EXPECT_FALSE(IniFileParser(path).parse(sections));
    EXPECT_FALSE(IniFileParser(path).parseSection("S", entries));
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

  std::unordered_map<std::string, std::string> entries{{"old", "x"}};
  EXPECT_TRUE(parser.parseSection("S", entries));
  EXPECT_EQ(entries, (std::unordered_map<std::string, std::string>{{"a", "1"}}));

  EXPECT_TRUE(parser.parseSection("Missing", entries));
  EXPECT_TRUE(entries.empty());
}

struct WriteCase {
  const char* name;
  bool exists;
  std::string before;
  IniEntries entries;
  std::string after;
};

TEST(IniFileParserTest, WriteSectionRewritesOnlyTheTarget) {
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
      {"'key = old' stays, key=new is added",
       true,
       "[S]\nkey = old\n[T]\n",
       {{"key", "new"}},
       "[S]\nkey = old\nkey=new\n[T]\n"},
      {"only the first of a repeated key is replaced",
       true,
       "[S]\na=1\na=2\n",
       {{"a", "9"}},
       "[S]\na=9\na=2\n"},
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
    TempDir dir;
    const std::string path = dir.file("w.ini");
    if (c.exists) {
      ASSERT_TRUE(writeTextFile(path, c.before));
    }
    EXPECT_TRUE(IniFileParser(path).writeSection("S", c.entries));
    EXPECT_EQ(readTextFile(path), c.after);
    EXPECT_FALSE(pathExists(path + ".tmp"));
  }
}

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

TEST(IniFileParserTest, WriteSectionKeepsPermissionBits) {
  TempDir dir;
  const std::string path = dir.file("w.ini");
  ASSERT_TRUE(writeTextFile(path, "[S]\na=1\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(IniFileParser(path).writeSection("S", {{"a", "2"}}));
  EXPECT_EQ(fileMode(path), 0640);
  EXPECT_EQ(readTextFile(path), "[S]\na=2\n");
}

TEST(IniFileParserTest, WriteSectionFailuresLeaveTheFileAlone) {
  TempDir dir;
  const std::string content = "[S]\na=1\n";
  const std::string regular = dir.file("regular");
  ASSERT_TRUE(writeTextFile(regular, content));
  const std::string directoryAsFile = dir.file("adir.ini");
  ASSERT_EQ(::mkdir(directoryAsFile.c_str(), 0700), 0);
  const std::string blockedTemp = dir.file("blocked.ini");
  ASSERT_TRUE(writeTextFile(blockedTemp, content));
  ASSERT_EQ(::mkdir((blockedTemp + ".tmp").c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {directoryAsFile, "Unable to write section 'S'. Can't open: " + directoryAsFile + "\n"},
      {blockedTemp, "Unable to write section 'S'. Can't open: " + blockedTemp + ".tmp\n"},
      {dir.file("missing/w.ini"),
       "Unable to write section 'S'. Can't open: " + dir.file("missing/w.ini") + ".tmp\n"},
      {regular + "/w.ini", "Unable to write section 'S'. Can't open: " + regular + "/w.ini.tmp\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    EXPECT_FALSE(IniFileParser(c.path).writeSection("S", {{"a", "2"}}));
    EXPECT_NE(log.text().find("[ERROR] [inifileparser]: " + c.message), std::string::npos)
        << log.text();
  }
  EXPECT_EQ(readTextFile(blockedTemp), content);
  EXPECT_EQ(readTextFile(regular), content);
  EXPECT_FALSE(pathExists(directoryAsFile + ".tmp"));
  EXPECT_FALSE(pathExists(dir.file("missing")));
}

// A write that runs out of room (here: the file size limit) must not replace
// the file with a cut-off copy.
TEST(IniFileParserTest, FailedWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("w.ini");
  const std::string content = "[S]\na=1\n";
  ASSERT_TRUE(writeTextFile(path, content));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const bool written = IniFileParser(path).writeSection("S", {{"a", std::string(100, 'x')}});
    ::_exit(written ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "writeSection reported success";
  EXPECT_EQ(readTextFile(path), content);
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

}  // namespace
}  // namespace KivoLicenseCore
