#include "kivolicensecore/inifileparser.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivolicensecore/licdsetup.h"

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

std::set<std::string> directoryEntries(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  while (dir != nullptr) {
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.insert(name);
    }
  }
  if (dir != nullptr) {
    ::closedir(dir);
  }
  return names;
}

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
    TempDir dir;
    const std::string path = dir.file("w.ini");
    if (c.exists) {
      ASSERT_TRUE(writeTextFile(path, c.before));
    }
    EXPECT_TRUE(IniFileParser(path).writeSection("S", c.entries));
    EXPECT_EQ(readTextFile(path), c.after);
    EXPECT_EQ(directoryEntries(dir.path()), std::set<std::string>{"w.ini"});
  }
}

// The reader takes the last occurrence of a key and of a section; the
// writer changes that one and drops the other lines of the key there.
TEST(IniFileParserTest, WriteSectionChangesTheOccurrenceTheReaderTakes) {
  struct Case {
    const char* name;
    std::string section;
    std::string before;
    IniEntries entries;
    std::string after;
  };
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
    IniSections expected;
    KivoLicenseCore::parseIniText(c.before, expected);
    for (const auto& entry : c.entries) {
      expected[c.section][entry.first] = entry.second;
    }
    EXPECT_TRUE(IniFileParser(path).writeSection(c.section, c.entries));
    EXPECT_EQ(readTextFile(path), c.after);
    IniSections sections;
    ASSERT_TRUE(IniFileParser(path).parse(sections));
    EXPECT_EQ(sections, expected);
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
  // A new file (and every temporary copy) is owner-only.
  ASSERT_TRUE(IniFileParser(dir.file("new.ini")).writeSection("S", {{"a", "1"}}));
  EXPECT_EQ(fileMode(dir.file("new.ini")), 0600);
}

TEST(IniFileParserTest, WriteSectionFailuresLeaveTheFileAlone) {
  TempDir dir;
  const std::string content = "[S]\na=1\n";
  const std::string regular = dir.file("regular");
  ASSERT_TRUE(writeTextFile(regular, content));
  const std::string directoryAsFile = dir.file("adir.ini");
  ASSERT_EQ(::mkdir(directoryAsFile.c_str(), 0700), 0);
  const std::string fifo = dir.file("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string blockedLock = dir.file("blocked.ini");
  ASSERT_TRUE(writeTextFile(blockedLock, content));
  ASSERT_EQ(::mkdir((blockedLock + ".lock").c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {directoryAsFile,
       {"Cannot read " + directoryAsFile + ": not a regular file",
        "Unable to write section 'S'. Can't open: " + directoryAsFile + ""}},
      {fifo,
       {"Cannot read " + fifo + ": not a regular file",
        "Unable to write section 'S'. Can't open: " + fifo + ""}},
      {blockedLock,
       {"Unable to write section 'S'. Can't lock: " + blockedLock + ".lock: Is a directory"}},
      {dir.file("missing/w.ini"),
       {"Unable to write section 'S'. Can't lock: " + dir.file("missing/w.ini") +
        ".lock: No such file or directory"}},
      {regular + "/w.ini",
       {"Unable to write section 'S'. Can't lock: " + regular + "/w.ini.lock: Not a directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    EXPECT_FALSE(IniFileParser(c.path).writeSection("S", {{"a", "2"}}));
    std::vector<std::string> expected;
    for (const std::string& message : c.messages) {
      expected.push_back("[ERROR] [inifileparser]: " + message);
    }
    EXPECT_EQ(log.lines(), expected);
  }
  EXPECT_EQ(readTextFile(blockedLock), content);
  EXPECT_EQ(readTextFile(regular), content);
  EXPECT_FALSE(pathExists(directoryAsFile + ".lock"));
  EXPECT_FALSE(pathExists(fifo + ".lock"));
  EXPECT_FALSE(pathExists(dir.file("missing")));
}

// A line feed or a key that reads as another line kind would let a value
// plant keys or sections of its own in the file.
TEST(IniFileParserTest, WriteSectionRefusesEntriesThatChangeTheStructure) {
  struct Case {
    std::string name;
    IniEntries entries;
    std::string message;
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    EXPECT_FALSE(IniFileParser(path).writeSection(c.name, c.entries));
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

TEST(IniFileParserTest, ReadingRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.file("large.ini");
  ASSERT_TRUE(writeTextFile(large, "[S]\n" + std::string(2 << 20, 'x') + "\n"));
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {large, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    LogCapture log;
    IniSections sections;
    EXPECT_FALSE(IniFileParser(c.first).parse(sections));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[ERROR] [inifileparser]: Cannot read " + c.first + ": " + c.second,
                  "[ERROR] [inifileparser]: Unable to open file for reading: " + c.first}));
  }
}

// Writers in several processes and threads, each adding keys of its own one
// by one, and a migration merging another file in beside them: no update
// may get lost and nothing may be left behind.
TEST(IniFileParserTest, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const std::string path = dir.file("kivolicd.ini");
  ASSERT_TRUE(
      writeTextFile(path, "\n[KivoLicenseDaemon]\n# note\nhw_id=1\n\n[/KivoLicenseDaemon]\n"));
  const std::string source = dir.file("old.ini");
  ASSERT_TRUE(writeTextFile(source, "[KivoLicenseDaemon]\nmigrated=yes\n[Extra]\nx=1\n"));
  constexpr int kWriters = 2;
  constexpr int kThreads = 2;
  constexpr int kKeysPerThread = 50;

  auto key = [](int writer, int thread, int i) {
    return "w" + std::to_string(writer) + "_t" + std::to_string(thread) + "_" + std::to_string(i);
  };
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
          const IniFileParser parser(path);
          for (int i = 0; i < kKeysPerThread; ++i) {
            if (!parser.writeSection("KivoLicenseDaemon", {{key(writer, thread, i), "v"}})) {
              ++failures;
            }
          }
        });
      }
      for (std::thread& t : threads) {
        t.join();
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  const pid_t migration = ::fork();
  ASSERT_GE(migration, 0);
  if (migration == 0) {
    bool ok = true;
    for (int i = 0; i < 20; ++i) {
      ok = LicdSetup::migrateSettings(source, path, {"migrated"}) && ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  children.push_back(migration);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
  }

  IniSections sections;
  ASSERT_TRUE(IniFileParser(path).parse(sections));
  const IniEntries& keys = sections["KivoLicenseDaemon"];
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int thread = 0; thread < kThreads; ++thread) {
      for (int i = 0; i < kKeysPerThread; ++i) {
        EXPECT_EQ(keys.count(key(writer, thread, i)), 1u) << key(writer, thread, i);
      }
    }
  }
  EXPECT_EQ(keys.size(), kWriters * kThreads * kKeysPerThread + 2u);  // + hw_id, migrated
  EXPECT_EQ(keys.at("migrated"), "yes");
  EXPECT_EQ(sections["Extra"], (IniEntries{{"x", "1"}}));
  EXPECT_EQ(directoryEntries(dir.path()), (std::set<std::string>{"kivolicd.ini", "old.ini"}));
}

TEST(IniFileParserTest, RemovesStaleTemporaryFilesOnly) {
  TempDir dir;
  const std::string uuid = "0f8e2a4c-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
  const std::string oldTemp = "kivolicd.ini.tmp-" + uuid;
  const std::string oldPortTemp = "kivolicd.port.tmp-" + uuid;
  const std::string freshTemp = "fresh.ini.tmp-" + uuid;
  const std::string lockedTemp = "locked.ini.tmp-" + uuid;
  const std::set<std::string> kept = {freshTemp,
                                      lockedTemp,
                                      "locked.ini.lock",
                                      "kivolicd.ini",
                                      "kivolicd.ini.tmp",
                                      "kivolicd.ini.tmp-notauuid",
                                      "x.tmp-0f8e2a4c_1b3d-4e5f-8a6b-7c8d9e0f1a2b"};
  for (const std::string& name : kept) {
    ASSERT_TRUE(writeTextFile(dir.file(name), "x"));
  }
  for (const std::string& name : {oldTemp, oldPortTemp, lockedTemp}) {
    ASSERT_TRUE(writeTextFile(dir.file(name), "x"));
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimes(dir.file(name).c_str(), old), 0);
  }
  // A writer of locked.ini is at work.
  const int lockFd = ::open(dir.file("locked.ini.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);

  EXPECT_EQ(removeStaleTemporaryFiles(dir.path()), 2);
  EXPECT_EQ(directoryEntries(dir.path()), kept);
  ::close(lockFd);
  EXPECT_EQ(removeStaleTemporaryFiles(dir.path()), 1);
  EXPECT_FALSE(pathExists(dir.file(lockedTemp)));
  EXPECT_EQ(removeStaleTemporaryFiles(dir.file("missing")), 0);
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
  EXPECT_EQ(directoryEntries(dir.path()), std::set<std::string>{"w.ini"});
}

}  // namespace
}  // namespace KivoLicenseCore
