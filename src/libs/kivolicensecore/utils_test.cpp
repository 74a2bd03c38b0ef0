#include "kivolicensecore/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "kivolicensecore/logger.h"
#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

// Collects the log lines the helpers write while a test runs.
class UtilsTest : public ::testing::Test {
 protected:
  std::string takeLog() {
    const std::string text = log_.text();
    log_.clear();
    return text;
  }

  KivoTest::LogCapture log_{WARNING};
};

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
  EXPECT_EQ(toLower("MiXeD 123 ÄB"), "mixed 123 Äb");

  std::string text = " \t\n\v\f\r a b \r\n";
  trimRight(text);
  EXPECT_EQ(text, " \t\n\v\f\r a b");
  trim(text);
  EXPECT_EQ(text, "a b");

  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split("", ','), Pieces{});
  EXPECT_EQ(split("a, b,,c,", ','), (Pieces{"a", "b", "", "c"}));
  EXPECT_EQ(split(" a ; b ", ';'), (Pieces{"a", "b"}));
  EXPECT_EQ(split(",", ','), (Pieces{""}));
  EXPECT_EQ(split("server_addr, request_timeout", ','), (Pieces{"server_addr", "request_timeout"}));
}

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
      int32_t value = 7;
      EXPECT_EQ(parseInt(c.text, value, syntax), accepted)
          << c.text << " syntax " << static_cast<int>(syntax);
      EXPECT_EQ(value, accepted ? c.value : 7) << c.text;
    }
  }
  EXPECT_EQ(takeLog(), "");
}

TEST_F(UtilsTest, WideConversions) {
  const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // a ä € 😀
  const std::u16string wide = toWide(text);
  EXPECT_EQ(wide, (std::u16string{u'a', 0x00E4, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(toUtf8(wide), text);
  EXPECT_EQ(toUtf8(static_cast<const char16_t*>(nullptr)), "");
  EXPECT_EQ(toWide(static_cast<const char*>(nullptr)), u"");
  EXPECT_EQ(takeLog(), "");

  for (const char* invalid : {"\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "a\xE2\x82"}) {
    EXPECT_EQ(toWide(invalid), u"");
    EXPECT_NE(takeLog().find("Unable to convert char * to std::wstring"), std::string::npos);
  }
  EXPECT_EQ(toUtf8(std::u16string{0xD800, u'a'}), "");
  EXPECT_NE(takeLog().find("Unable to convert wchar_t * to std::string"), std::string::npos);
}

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

  ASSERT_TRUE(writeFile(path, "", false));
  EXPECT_EQ(KivoTest::readTextFile(path), "\n");
  ASSERT_TRUE(writeFile(path, "one", false));
  ASSERT_TRUE(writeFile(path, "two", true));
  EXPECT_EQ(KivoTest::readTextFile(path), "one\ntwo\n");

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
  EXPECT_FALSE(writeFile(path + "/below", "x", false));
  EXPECT_NE(takeLog().find("Failed to write data in file " + path + "/below"), std::string::npos);

  EXPECT_TRUE(deleteFile(path));
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(deleteFile(path));
  EXPECT_NE(takeLog().find("[WARNING] [utils]: No file " + path + " found to delete"),
            std::string::npos);
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_TRUE(KivoTest::writeTextFile(dir.file("sub/x"), "x"));
  EXPECT_FALSE(deleteFile(dir.file("sub")));  // exists, cannot be removed: no message
  EXPECT_EQ(takeLog(), "");
}

// Settings, registry and migration sources come from users: whatever the
// path names, the read ends at once and holds at most the limit in memory.
TEST_F(UtilsTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  KivoTest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string atLimit = dir.file("at-limit");
  ASSERT_TRUE(KivoTest::writeTextFile(atLimit, std::string(kMaxReadFileSize, 'a')));
  const std::string overLimit = dir.file("over-limit");
  ASSERT_TRUE(KivoTest::writeTextFile(overLimit, std::string(kMaxReadFileSize + 1, 'a')));
  const std::string sparse = dir.file("sparse");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);  // 2 GiB, no blocks
    ::close(fd);
  }

  struct Case {
    std::string path;
    std::string error;  // "" when the read succeeds
  };
  const Case cases[] = {
      {atLimit, ""},
      {overLimit, "larger than 1048576 bytes"},
      {sparse, "larger than 1048576 bytes"},
      {fifo, "not a regular file"},  // no writer: must not wait for one
      {"/dev/zero", "not a regular file"},
      {dir.path(), "not a regular file"},
      {dir.file("missing"), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string bytes = "untouched";
    std::string error;
    const bool read = readRegularFile(c.path, bytes, error);
    EXPECT_EQ(read, c.error.empty());
    EXPECT_EQ(error, c.error);
    if (read) {
      EXPECT_EQ(bytes.size(), kMaxReadFileSize);
    } else {
      EXPECT_EQ(bytes, "untouched");
    }
    std::string text = "untouched";
    EXPECT_EQ(readTextFile(c.path, text), read);
  }
  EXPECT_EQ(takeLog(), "");
}

TEST_F(UtilsTest, CreateDirectories) {
  KivoTest::TempDir dir;
  EXPECT_TRUE(createDirectories(""));
  EXPECT_TRUE(createDirectories(dir.file("a/b/c")));
  EXPECT_EQ(KivoTest::fileMode(dir.file("a/b/c")), 0700);
  EXPECT_TRUE(createDirectories(dir.file("a/b/c/")));
  ASSERT_TRUE(KivoTest::writeTextFile(dir.file("plain"), "x"));
  EXPECT_FALSE(createDirectories(dir.file("plain/sub")));
}

TEST_F(UtilsTest, AtomicReplacementKeepsModeAndLeavesNothingOnFailure) {
  KivoTest::TempDir dir;
  const std::string path = dir.file("settings.ini");
  std::string error;
  ASSERT_TRUE(writeFileAtomically(path, "first", error)) << error;
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(writeFileAtomically(path, "second", error)) << error;
  EXPECT_EQ(KivoTest::readTextFile(path), "second");
  EXPECT_EQ(KivoTest::fileMode(path), 0640);

  ASSERT_TRUE(writeFileAtomically(path, "secret", error, 0600, true)) << error;
  EXPECT_EQ(KivoTest::fileMode(path), 0600);
  ASSERT_TRUE(writeFileAtomically(dir.file("new"), "n", error, 0600)) << error;
  EXPECT_EQ(KivoTest::fileMode(dir.file("new")), 0600);

  // A directory in the target's place: the rename fails, the directory stays
  // and no temporary file is left behind.
  ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0700), 0);
  ASSERT_TRUE(KivoTest::writeTextFile(dir.file("taken/inside"), "keep"));
  EXPECT_FALSE(writeFileAtomically(dir.file("taken"), "x", error));
  EXPECT_NE(error.find(dir.file("taken")), std::string::npos) << error;
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/file"), "x", error));
  EXPECT_NE(error.find("missing/file"), std::string::npos) << error;
  const KivoTest::ProcessResult listing = KivoTest::runProcess("/bin/ls", {"-A", dir.path()});
  EXPECT_EQ(listing.out, "new\nsettings.ini\ntaken\n");
}

TEST_F(UtilsTest, AppDataDirectoryFromEnvironment) {
  KivoTest::TempHome home;
  const struct {
    const char* xdg;  // nullptr: unset
    const char* homeDir;
    std::string expected;
  } cases[] = {
      {"/x/conf/", "/h", "/x/conf"},
      {"relative", "/h", "/h/.config"},
      {nullptr, "/h/", "/h/.config"},
      {"", "/h", "/h/.config"},
  };
  for (const auto& c : cases) {
    if (c.xdg == nullptr) {
      ::unsetenv("XDG_CONFIG_HOME");
    } else {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    }
    ::setenv("HOME", c.homeDir, 1);
    EXPECT_EQ(appDataDir(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << c.homeDir;
  }
  // Without HOME the password database names the home directory.
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  const std::string fromDatabase = appDataDir();
  EXPECT_EQ(fromDatabase.substr(fromDatabase.size() - 8), "/.config") << fromDatabase;
}

TEST_F(UtilsTest, SystemInformation) {
  std::string name;
  ::setenv("KIVOLICD_CLIENT_USERNAME", "alice", 1);
  EXPECT_TRUE(userName(name));
  EXPECT_EQ(name, "alice");
  ::setenv("KIVOLICD_CLIENT_USERNAME", "", 1);
  EXPECT_TRUE(userName(name));
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "alice");
  ::unsetenv("KIVOLICD_CLIENT_USERNAME");

  EXPECT_EQ(osName(), "Linux");
  EXPECT_EQ(hostWordSize(), 64);
  EXPECT_EQ(processId(), static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(hostName().empty());
  const std::string arch = architecture();
  EXPECT_TRUE(arch == "x86_64" || arch == "arm64" || arch == "x86" || arch == "arm") << arch;

  errno = 0;
  EXPECT_EQ(lastSystemErrorMessage(), "");
  errno = ENOENT;
  EXPECT_EQ(lastSystemErrorMessage(), "No such file or directory");

  EXPECT_EQ(formatTime(0, "%Y").size(), 4u);
  EXPECT_TRUE(std::regex_match(formatTime(currentTime(), "%Y-%m-%d %H:%M:%S"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(UtilsTest, UuidsAreWellFormedAndUnique) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = createUuid();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// The started program reports its session, standard streams and open
// descriptors into a file; the test waits for that file.
TEST_F(UtilsTest, StartProcessDetachesTheChild) {
  KivoTest::TempDir dir;
  const std::string report = dir.file("report");
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  const std::string script =
      "r=$(echo sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$;"
      " for fd in /proc/$$/fd/*; do echo \"$(basename $fd) $(readlink $fd)\"; done);"
      " echo \"$r\" > " +
      report + ".tmp; mv " + report + ".tmp " + report;
  ASSERT_TRUE(startProcess("/bin/sh", {"-c", script}));
  ::close(leaked);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!KivoTest::pathExists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<std::string> lines = KivoTest::lines(KivoTest::readTextFile(report));
  ASSERT_FALSE(lines.empty());
  std::smatch ids;
  ASSERT_TRUE(std::regex_match(lines[0], ids, std::regex(R"(sid=(\d+) pid=(\d+))"))) << lines[0];
  EXPECT_EQ(ids[1], ids[2]);  // a session of its own
  std::set<std::string> fds;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string fd = lines[i].substr(0, lines[i].find(' '));
    if (fd == "0" || fd == "1" || fd == "2") {
      EXPECT_EQ(lines[i], fd + " /dev/null");
    } else {
      fds.insert(lines[i]);  // descriptors the shell itself opened (the report)
    }
  }
  for (const std::string& line : fds) {
    EXPECT_EQ(line.find(" " + dir.path()), std::string::npos) << "inherited: " << line;
  }

  EXPECT_FALSE(startProcess(dir.file("no-such-program"), {}));
  EXPECT_NE(takeLog().find("[ERROR] [utils]: Failed to create process " +
                           dir.file("no-such-program") + ": No such file or directory"),
            std::string::npos);
}

}  // namespace
}  // namespace KivoLicenseCore
