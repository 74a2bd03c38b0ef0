/*
 * Exercises the settings store and the settings migration on real files in temporary directories.
 * The store tests write or create an ini file, call init, setHardwareId or updateSetting on it,
 * and then compare the values in memory, the text on disk and the log lines. The migration tests
 * start from the source and destination pair that the fixture's SetUp writes, and check which
 * entries are merged, which are refused and that a failed migration changes nothing. A LogCapture
 * has to exist before the call whose messages it checks, and loops that alter the destination
 * write it again for each case.
 */
#include "kivolicensecore/licdsetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivolicensecore/licdsetup_testfixture.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"
#include "support/logcapture.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using licdsetuptest::isHardwareId;
using licdsetuptest::kTemplate;
using licdsetuptest::MigrateSettingsTest;
using licdsetuptest::ProbedSetup;
using licdsetuptest::TemplateRow;

using KivoTest::LogCapture;
using KivoTest::pathExists;
using KivoTest::readTextFile;
using KivoTest::TempDir;
using KivoTest::TempHome;
using KivoTest::writeTextFile;

// Splits at each '\n' and drops the empty piece after a final one: "a\n\nb\n" gives "a", "", "b".
// The template test relies on this when it takes the last entry as the closing section line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    result.push_back(text.substr(start, end - start));
    // Without a closing newline, end is text.size(), so start lands one past the size and the loop
    // ends.
    start = end + 1;
  }
  return result;
}

// The file name is appended straight to licdDir(), so that path has to end in a separator.
TEST(LicdSetupTest, PathsLiveInTheUserDataDirectory) {
  TempHome home;
  EXPECT_EQ(userDataDirectory(), home.kivoDir());
  EXPECT_EQ(defaultSettingsFilePath(), home.licdDir() + "kivolicd.ini");
  EXPECT_STREQ(kLicdSection, "KivoLicenseDaemon");
}

TEST(LicdSetupTest, TemplateHoldsTheSettingsInOrder) {
  const std::string text = LicdSetup::defaultSettingsText();
  const std::vector<std::string> all = lines(text);
  ASSERT_GE(all.size(), 3u);
  // The template opens with a line break, so its first line is empty and the section header is the
  // second.
  EXPECT_EQ(all[0], "");
  EXPECT_EQ(all[1], "[KivoLicenseDaemon]");
  EXPECT_EQ(all[2], "############");
  EXPECT_EQ(all.back(), "[/KivoLicenseDaemon]");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n#\n## Note! Do not use any whitespaces within the values!\n\n"),
            std::string::npos);

  // Every setting line follows its "# Type: " line, and every block opens
  // with nineteen "#".
  struct Row {
    std::string key;
    std::string type;
    std::string value;
  };
  std::vector<Row> found;
  size_t blocks = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == "###################") {
      ++blocks;
    }
    // What is neither blank, a comment nor a section marker counts as a setting line.
    if (all[i].empty() || all[i][0] == '#' || all[i][0] == '[') {
      continue;
    }
    const size_t equals = all[i].find('=');
    // Fatal, because the substr calls below need a real position of the equals sign.
    ASSERT_NE(equals, std::string::npos) << all[i];
    // The next two checks read the lines before and after this one, so a setting may not be the
    // first or last line.
    ASSERT_TRUE(i > 0 && i + 1 < all.size());
    ASSERT_EQ(all[i - 1].rfind("# Type: ", 0), 0u) << all[i - 1];
    EXPECT_EQ(all[i + 1], "");
    // "# Type: " is eight characters long, so substr(8) leaves the bare type note. For "# Type:
    // bool" that is "bool".
    found.push_back({all[i].substr(0, equals), all[i - 1].substr(8), all[i].substr(equals + 1)});
  }
  EXPECT_EQ(blocks, 20u);
  // Stops the test on a wrong count, since the loop below uses the same index for found and for
  // the 20 rows of kTemplate.
  ASSERT_EQ(found.size(), 20u);
  for (size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(kTemplate[i].key);
    EXPECT_EQ(found[i].key, kTemplate[i].key);
    EXPECT_EQ(found[i].type, kTemplate[i].type);
    // A null value marks server_addr, whose default depends on the build. It must not be compared
    // as a string.
    if (kTemplate[i].value != nullptr) {
      EXPECT_EQ(found[i].value, kTemplate[i].value);
    }
  }
  // The build setting: an https URL of a host, without a path.
  const std::string server = found[1].value;
  ASSERT_EQ(server.rfind("https://", 0), 0u) << server;
  EXPECT_GT(server.size(), 8u);
  EXPECT_EQ(server.find('/', 8), std::string::npos) << server;
  // The empty id line has to be there in exactly this form, as it is the line setHardwareId can
  // fill in.
  EXPECT_NE(text.find("\nhw_id=\n"), std::string::npos);
}

TEST(LicdSetupTest, ServerAddressLosesOneTrailingSlash) {
  struct Case {
    const char* line;  // nullptr: no server_addr line
    const char* expected;
  };
  const Case cases[] = {
      {"server_addr=https://a.example/", "https://a.example"},
      {"server_addr=https://a.example//", "https://a.example/"},
      {"server_addr=https://a.example:8443", "https://a.example:8443"},
      {"server_addr=", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line == nullptr ? "(none)" : c.line);
    TempDir dir;
    const std::string path = dir.file("kivolicd.ini");
    // The fixed id keeps init from generating one and writing it to the file, which would spoil
    // the comparison of the file text below.
    const std::string content = std::string("[KivoLicenseDaemon]\n") +
                                (c.line != nullptr ? std::string(c.line) + "\n" : "") +
                                "hw_id=fixed\n[/KivoLicenseDaemon]\n";
    ASSERT_TRUE(writeTextFile(path, content));
    ProbedSetup setup(path);
    ASSERT_TRUE(setup.init());
    ASSERT_EQ(setup.all().count("server_addr"), 1u);
    EXPECT_EQ(setup.all().at("server_addr"), c.expected);
    EXPECT_EQ(setup.all().at("hw_id"), "fixed");
    // The slash is dropped in memory alone; the file keeps the address as the user wrote it.
    EXPECT_EQ(readTextFile(path), content);
  }
}

// An emptied file is recreated from the template, like a missing one; a
// file with no more than a comment is the user's and stays.
TEST(LicdSetupTest, BlankFileIsRecreatedFromTheTemplate) {
  struct Case {
    std::string content;
    bool recreated;
  };
  // Spaces, tabs and line ends of either kind count as blank, while a single comment line is
  // enough to keep the file.
  const Case cases[] = {{"", true}, {" \r\n\t\n\n", true}, {"# mine\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.content + "\"");
    TempDir dir;
    const std::string path = dir.file("kivolicd.ini");
    ASSERT_TRUE(writeTextFile(path, c.content));
    ProbedSetup setup(path);
    LogCapture log;
    ASSERT_TRUE(setup.init());
    EXPECT_EQ(log.count("[INFO] [licdsetup]: Settings file is empty, creating new default "
                        "settings\n"),
              c.recreated ? 1 : 0);
    // request_timeout comes from the template and init does not add it by itself, so its presence
    // in the store shows that the new file was also read.
    EXPECT_EQ(setup.all().count("request_timeout"), c.recreated ? 1u : 0u);
    const std::string text = readTextFile(path);
    EXPECT_EQ(text.find("terms_and_conditions_accepted=false") != std::string::npos, c.recreated)
        << text;
    const std::string id = setup.all().at("hw_id");
    EXPECT_TRUE(isHardwareId(id));
    // Both cases get an id in memory. The comment-only file has no hw_id line to rewrite, so there
    // the id does not reach the disk.
    EXPECT_EQ(text.find("hw_id=" + id) != std::string::npos, c.recreated) << text;
  }
}

// Keys above the first header and keys of other sections are left out. Of the three keys expected,
// hw_id comes from the file, while init supplies host_os and server_addr although the file has
// neither.
TEST(LicdSetupTest, OnlyTheServiceSectionReachesTheStore) {
  TempDir dir;
  const std::string path = dir.file("kivolicd.ini");
  ASSERT_TRUE(writeTextFile(path, "top=1\n[Other]\nsecret=1\n[KivoLicenseDaemon]\nhw_id=x\n"));
  ProbedSetup setup(path);
  ASSERT_TRUE(setup.init());
  std::vector<std::string> keys;
  for (const auto& entry : setup.all()) {
    keys.push_back(entry.first);
  }
  // The store is an unordered_map, so its keys come in no fixed order and are sorted before the
  // comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"host_os", "hw_id", "server_addr"}));
}

// 'hw_id = ' is not the line setHardwareId rewrites: every init makes a new
// id that lives in memory only, and the file is merely trimmed.
TEST(LicdSetupTest, UnmatchedHardwareIdLineKeepsTheIdInMemory) {
  TempDir dir;
  const std::string path = dir.file("kivolicd.ini");
  ASSERT_TRUE(writeTextFile(path, "[KivoLicenseDaemon]\n  hw_id = \n  other=1\n"));
  ProbedSetup first(path);
  ASSERT_TRUE(first.init());
  ProbedSetup second(path);
  ASSERT_TRUE(second.init());
  EXPECT_TRUE(isHardwareId(first.all().at("hw_id")));
  EXPECT_TRUE(isHardwareId(second.all().at("hw_id")));
  // The second init finds the value in the file still empty and generates another id, so the two
  // differ.
  EXPECT_NE(first.all().at("hw_id"), second.all().at("hw_id"));
  EXPECT_EQ(readTextFile(path),
            KivoTest::nativeLineEnds("[KivoLicenseDaemon]\nhw_id =\nother=1\n"));
}

// A line matches when, once trimmed, it starts with "hw_id=". Every matching line is rewritten,
// duplicates included, and the last line gains a line end if it had none. Spaces inside other
// lines, as in "x = 1", stay.
TEST(LicdSetupTest, SetHardwareIdRewritesTheIdLines) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"[KivoLicenseDaemon]\nhw_id=\n[/KivoLicenseDaemon]\n",
       "[KivoLicenseDaemon]\nhw_id=ID\n[/KivoLicenseDaemon]\n"},
      {"  hw_id=old  \n\nx = 1", "hw_id=ID\n\nx = 1\n"},
      {"hw_id = old\n", "hw_id = old\n"},
      {"a=1\nhw_id=\nhw_id=2\n", "a=1\nhw_id=ID\nhw_id=ID\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    TempDir dir;
    const std::string path = dir.file("kivolicd.ini");
    ASSERT_TRUE(writeTextFile(path, c.before));
    // No init runs here, so setHardwareId has to work on a file that has not been loaded.
    LicdSetup setup(path);
    setup.setHardwareId("ID");
    // A file without a line to rewrite is left byte for byte as it was.
    const bool untouched = std::string(c.before) == c.after;
    EXPECT_EQ(readTextFile(path), untouched ? c.after : KivoTest::nativeLineEnds(c.after));
    // The store takes the id even when the file had no matching line, as with "hw_id = old".
    EXPECT_EQ(setup.getValue("hw_id"), "ID");
  }
}

TEST(LicdSetupTest, UpdateSettingWritesThroughOnlyWhenPersistent) {
  TempHome home;
  const std::string path = defaultSettingsFilePath();
  LicdSetup setup(path);
  ASSERT_TRUE(setup.init());
  // Read after init, so that it already holds the generated hardware id and later differences come
  // from updateSetting.
  const std::string before = readTextFile(path);

  EXPECT_TRUE(setup.updateSetting("request_timeout", "5", LicdSetup::MemoryOnly));
  EXPECT_EQ(setup.getValue("request_timeout"), "5");
  EXPECT_EQ(readTextFile(path), before);

  EXPECT_TRUE(setup.updateSetting("request_timeout", "30", LicdSetup::Persistent));
  EXPECT_EQ(setup.getValue("request_timeout"), "30");
  std::string expected = before;
  // The line breaks on both sides tie the match to the whole line, so a longer key or value that
  // contains this text cannot match.
  const std::string old = KivoTest::nativeLineEnds("\nrequest_timeout=60\n");
  expected.replace(expected.find(old), old.size(),
                   KivoTest::nativeLineEnds("\nrequest_timeout=30\n"));
  EXPECT_EQ(readTextFile(path), expected);

  // The rewrite lock cannot be taken where a directory stands.
  ASSERT_TRUE(KivoTest::makeDirectories(path + ".lock"));
  LogCapture log;
  EXPECT_FALSE(setup.updateSetting("request_timeout", "99", LicdSetup::Persistent));
  EXPECT_TRUE(
      log.has("[ERROR] [licdsetup]: Persistent settings update failed for key: "
              "'request_timeout' with value: '99'\n"))
      << log.text();
  // After the failed write, memory stays at 30 along with the file; taking over 99 would let the
  // two drift apart until the next start.
  EXPECT_EQ(setup.getValue("request_timeout"), "30");
  EXPECT_EQ(readTextFile(path), expected);
}

TEST(LicdSetupTest, InitFailuresAreReportedAndRetried) {
  TempDir dir;
  const std::string regular = dir.file("regular");
  ASSERT_TRUE(writeTextFile(regular, "x"));

  {
    SCOPED_TRACE("directory where the settings file belongs");
    const std::string path = dir.file("adir.ini");
    ASSERT_TRUE(KivoTest::makeDirectories(path));
    LicdSetup setup(path);
    LogCapture log;
    EXPECT_FALSE(setup.init());
    // Writing the defaults fails here too, as a file cannot replace the directory. The two calls
    // between them have to log both messages checked below.
    EXPECT_FALSE(setup.writeDefaultSettings());
    EXPECT_TRUE(log.has("[ERROR] [licdsetup]: Failed to parse settings from: " + path + "\n"))
        << log.text();
    EXPECT_TRUE(log.has("[ERROR] [licdsetup]: Failed to create settings file " + path + "\n"))
        << log.text();
    // Nothing was marked initialised: a later init tries again.
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::u8path(path)));
    EXPECT_TRUE(setup.init());
    EXPECT_FALSE(setup.getValue("hw_id").empty());
  }
  {
    SCOPED_TRACE("settings directory below a regular file");
    // A regular file stands where a parent directory is needed, so kivolicd cannot be created
    // below it.
    const std::string path = regular + "/kivolicd/kivolicd.ini";
    LicdSetup setup(path);
    LogCapture log;
    EXPECT_FALSE(setup.init());
    EXPECT_TRUE(log.has("[ERROR] [licdsetup]: Failed to create settings directory " + regular +
                        "/kivolicd\n"))
        << log.text();
  }
}

// A key the destination already has keeps its value unless it is forced: request_timeout stays 60
// in the first case and becomes 120 in the second. The missing hw_id is inserted before the
// closing marker, the missing section Extra goes to the end, and comments and blank lines survive.
TEST_F(MigrateSettingsTest, MergesSourceIntoDestination) {
  struct Case {
    std::vector<std::string> forced;
    std::string expected;
  };
  const Case cases[] = {
      {{},
       "\n[KivoLicenseDaemon]\n# comment\nserver_addr=https://new.example\n"
       "request_timeout=60\n\nhw_id=abc\n[/KivoLicenseDaemon]\n[Extra]\nk=v\n"},
      {{"request_timeout"},
       "\n[KivoLicenseDaemon]\n# comment\nserver_addr=https://new.example\n"
       "request_timeout=120\n\nhw_id=abc\n[/KivoLicenseDaemon]\n[Extra]\nk=v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced.empty() ? "(none forced)" : c.forced[0]);
    // Restores the destination, since the previous round has already merged hw_id and Extra into
    // it.
    ASSERT_TRUE(writeTextFile(destination_, kDestination));
    LogCapture log;
    EXPECT_TRUE(LicdSetup::migrateSettings(source_, destination_, c.forced));
    EXPECT_TRUE(log.has("[INFO] [licdsetup]: Settings migrated from '" + source_ +
                        "' to: " + destination_ + "\n"))
        << log.text();
    EXPECT_EQ(readTextFile(destination_), KivoTest::nativeLineEnds(c.expected));
    EXPECT_EQ(readTextFile(source_), kSource);
  }
}

// A key or value that would put control bytes into later log lines and
// replies is left behind; the rest of the source still migrates.
TEST_F(MigrateSettingsTest, EntriesWithControlCharactersAreSkipped) {
  struct Case {
    const char* name;
    std::string line;
    std::string warning;
  };
  // The destination has its own server_addr, which is not forced and would be kept anyway. The
  // refused source value must still be reported.
  const std::string value =
      "[WARNING] [licdsetup]: Not migrating 'server_addr': its value holds "
      "control characters\n";
  // A tab is refused in a key, although values may contain one. In the warning the escape byte of
  // a key is spelled out as \x1b, so the log line does not carry it. The C1 literal is split
  // because "2" would otherwise be read as a further hex digit of \x9b.
  const Case cases[] = {
      {"escape sequence", "server_addr=a\x1b]0;PWNED\x07", value},
      {"bell", "server_addr=auto\x07", value},
      {"DEL", "server_addr=auto\x7f", value},
      {"C1 control in UTF-8",
       "server_addr=a\xc2\x9b"
       "2J",
       value},
      {"control in the key", "bad\x1b[2Jkey=1",
       "[WARNING] [licdsetup]: Not migrating 'bad\\x1b[2Jkey': its name holds control "
       "characters\n"},
      {"tab in the key", "bad\tkey=1",
       "[WARNING] [licdsetup]: Not migrating 'bad\tkey': its name holds control characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeTextFile(destination_, kDestination));
    ASSERT_TRUE(
        writeTextFile(source_, "[KivoLicenseDaemon]\n" + c.line + "\nrequest_timeout=120\n"));
    LogCapture log;
    // Forcing request_timeout turns 60 into 120, which shows that the other entries still migrate
    // after one was skipped.
    EXPECT_TRUE(LicdSetup::migrateSettings(source_, destination_, {"request_timeout"}));
    EXPECT_EQ(readTextFile(destination_),
              KivoTest::nativeLineEnds(
                  "\n[KivoLicenseDaemon]\n# comment\nserver_addr=https://new.example\n"
                  "request_timeout=120\n\n[/KivoLicenseDaemon]\n"));
    EXPECT_EQ(log.count(c.warning), 1) << log.text();
  }
}

// Ordinary text beyond plain ASCII migrates as it stands.
TEST_F(MigrateSettingsTest, TabsAndUtf8InsideValuesMigrate) {
  ASSERT_TRUE(writeTextFile(
      source_,
      "[KivoLicenseDaemon]\nca_bundle_path=C:\\Users\\J\xc3\xbcrgen\\my\tcerts\\ca.pem\n"
      "server_addr=\thttps://old.example\t\n"));
  // server_addr has to be forced to replace the destination's value, while ca_bundle_path is new
  // there and is added without it.
  EXPECT_TRUE(LicdSetup::migrateSettings(source_, destination_, {"server_addr"}));
  std::unordered_map<std::string, std::string> values;
  ASSERT_TRUE(IniFileParser(destination_).parseSection(kLicdSection, values));
  EXPECT_EQ(values["ca_bundle_path"], "C:\\Users\\J\xc3\xbcrgen\\my\tcerts\\ca.pem");
  // Tabs around the value are trimmed, unlike the one inside ca_bundle_path.
  EXPECT_EQ(values["server_addr"], "https://old.example");
}

// A forced key is one the user asked to take over: when the source does not
// yield it the migration fails and writes nothing.
TEST_F(MigrateSettingsTest, ForcedKeyThatIsNotMigratedFailsTheMigration) {
  struct Case {
    std::string sourceText;
    std::string alsoForced;
    std::string error;
  };
  const Case cases[] = {
      {"[KivoLicenseDaemon]\nserver_addr=a\x1b[31m\nrequest_timeout=120\n", "",
       "[ERROR] [licdsetup]: Forced key 'server_addr' cannot be migrated: its value holds control "
       "characters\n"},
      {"[KivoLicenseDaemon]\nrequest_timeout=120\n", "",
       "[ERROR] [licdsetup]: Forced key 'server_addr' cannot be migrated: the source file does not "
       "hold it\n"},
      // Names match exactly, case included.
      {"[KivoLicenseDaemon]\nrequest_timeout=120\nserver_addr=https://old.example\n",
       "Request_Timeout",
       "[ERROR] [licdsetup]: Forced key 'Request_Timeout' cannot be migrated: the source file "
       "does not hold it\n"},
  };
  // The destination is not rewritten between rounds, because a failed migration has to leave it as
  // it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(writeTextFile(source_, c.sourceText));
    LogCapture log;
    // request_timeout is forced and present in each source, so an unchanged destination shows that
    // one bad key holds back the good ones too.
    EXPECT_FALSE(LicdSetup::migrateSettings(source_, destination_,
                                            {"request_timeout", "server_addr", c.alsoForced}));
    EXPECT_EQ(log.count(c.error), 1) << log.text();
    EXPECT_EQ(readTextFile(destination_), kDestination);
  }
  // Taken from one section, it counts even when another section refuses it.
  ASSERT_TRUE(writeTextFile(source_,
                            "[KivoLicenseDaemon]\nserver_addr=https://old.example\n"
                            "[Extra]\nserver_addr=\x07\n"));
  // [Extra] holds a control character under the same key, but the value from the service section
  // already satisfies the forced key.
  EXPECT_TRUE(LicdSetup::migrateSettings(source_, destination_, {"server_addr"}));
  std::unordered_map<std::string, std::string> values;
  ASSERT_TRUE(IniFileParser(destination_).parseSection(kLicdSection, values));
  EXPECT_EQ(values["server_addr"], "https://old.example");
}

TEST_F(MigrateSettingsTest, ReportsUnusableFiles) {
  const std::string directory = dir_.file("adir");
  ASSERT_TRUE(KivoTest::makeDirectories(directory));
  const std::string missing = dir_.file("missing.ini");
  struct Case {
    std::string source;
    std::string destination;
    std::string message;
  };
  const Case cases[] = {
      {missing, destination_,
       "[WARNING] [licdsetup]: Unable to migrate settings, source settings file does not "
       "exist: " +
           missing},
      {source_, missing,
       "[WARNING] [licdsetup]: Unable to migrate settings, destination settings file does not "
       "exist: " +
           missing},
      {directory, destination_,
       "[ERROR] [licdsetup]: Failed to parse source settings from: " + directory},
      {source_, directory,
       "[ERROR] [licdsetup]: Failed to parse destination settings from: " + directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each case keeps a message of an earlier round from satisfying this one.
    LogCapture log;
    EXPECT_FALSE(LicdSetup::migrateSettings(c.source, c.destination, {}));
    EXPECT_TRUE(log.has(c.message + "\n")) << log.text();
  }
  EXPECT_EQ(readTextFile(destination_), kDestination);
  // A missing destination is reported, not created.
  EXPECT_FALSE(pathExists(missing));
}

}  // namespace
}  // namespace KivoLicenseCore
