// The Windows implementations of the file seam: the lock file's share modes
// and delete-on-close, folders whose names are not ASCII through every file
// operation, and CR LF in the text files the programs write.
#include "kivolicensecore/platform/windowsapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {
namespace {

// A fresh folder under the temporary folder, removed with its files.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name) {
    wchar_t base[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, base);
    path_ = narrowText(base) + name + "-" + createUuid();
    EXPECT_TRUE(createDirectories(path_)) << path_;
  }
  ~TempFolder() {
    std::vector<DirectoryEntry> entries;
    if (listDirectory(path_, entries)) {
      for (const DirectoryEntry& entry : entries)
        removeFile(path_ + "\\" + entry.name);
    }
    ::RemoveDirectoryW(widePath(path_).c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

HANDLE openWith(const std::string& path, DWORD access, DWORD share) {
  return ::CreateFileW(widePath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string rawContent(const std::string& path) {
  std::string bytes;
  std::string error;
  EXPECT_TRUE(readRegularFile(path, bytes, error)) << path << ": " << error;
  return bytes;
}

TEST(WindowsLockFile, HolderSharesReadingOnlyAndFileGoesWithTheLastHandle) {
  TempFolder folder("kivolock");
  const std::string path = folder.path() + "\\service.lock";
  {
    LockFile lock(path);
    ASSERT_TRUE(lock.tryLock("holder")) << lock.errorString();
    EXPECT_TRUE(LockFile::isHeld(path));

    // Readers of the holder's content get in; writers do not.
    EXPECT_EQ(rawContent(path), "holder");
    HANDLE writer =
        openWith(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // A second object of this process is refused at once.
    LockFile second(path);
    EXPECT_FALSE(second.tryLock("second"));
    EXPECT_EQ(second.errorString().rfind("Cannot open lock file \"" + path + "\": ", 0), 0u)
        << second.errorString();

    ASSERT_TRUE(lock.unlock());
    EXPECT_FALSE(fileExists(path));
    EXPECT_FALSE(LockFile::isHeld(path));
    ASSERT_TRUE(second.tryLock("second")) << second.errorString();
  }  // destroyed while locked: the last handle goes, and the file with it
  EXPECT_FALSE(fileExists(path));
}

TEST(WindowsLockFile, HolderThatDiesLeavesNothingBehind) {
  TempFolder folder("kivolock");
  const std::string path = folder.path() + "\\cip.lock";
  LockFile lock(path);
  ASSERT_TRUE(lock.tryLock(""));
  // What a process that dies without unlocking leaves: its handle closed by
  // the system. The same flags on a handle of our own show it.
  HANDLE other = ::CreateFileW(widePath(path + ".other").c_str(), GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fileExists(path + ".other"));
  ::CloseHandle(other);
  EXPECT_FALSE(fileExists(path + ".other"));
  EXPECT_EQ(rawContent(path), std::to_string(processId()));
}

// A home folder named like a person's: Latin with umlaut, CJK, and a
// character outside the Basic Multilingual Plane.
TEST(WindowsPaths, NonAsciiFoldersThroughEveryFileOperation) {
  for (const std::string name :
       {"J\xC3\xBCrgen", "\xE7\x94\xB0\xE4\xB8\xAD", "A\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(name);
    TempFolder folder(name);
    const std::string directory = folder.path() + "/Kivo/kivolicd/";
    ASSERT_TRUE(createDirectories(directory));
    EXPECT_TRUE(fileExists(directory));

    const std::string settings = directory + "kivolicd.ini";
    std::string error;
    ASSERT_TRUE(writeFileAtomically(settings, "a=1\n", error, kPrivateFileMode)) << error;
    EXPECT_EQ(rawContent(settings), "a=1\n");
    EXPECT_TRUE(IniFileParser(settings).writeSection("s", {{"k", "v"}}));
    IniSections sections;
    ASSERT_TRUE(IniFileParser(settings).parse(sections));
    EXPECT_EQ(sections["s"]["k"], "v");

    ASSERT_TRUE(writeFile(directory + "plain.txt", "line", false));
    EXPECT_EQ(rawContent(directory + "plain.txt"), "line\r\n");

    LockFile lock(directory + "kivolicd.lock");
    EXPECT_TRUE(lock.tryLock("")) << lock.errorString();

    std::vector<DirectoryEntry> entries;
    ASSERT_TRUE(listDirectory(directory, entries));
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : entries)
      names.push_back(entry.name);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(lock.unlock());

    Logger& logger = Logger::instance();
    logger.setLogFile(directory + "log.txt");
    logger.setPrintToFile(true);
    logger.setLogLevel(INFO);
    logger.info("test", "written");
    logger.setPrintToFile(false);
    logger.setLogFile("");
    EXPECT_NE(rawContent(directory + "log.txt").find("written\r\n"), std::string::npos);

    EXPECT_TRUE(removeFile(directory + "log.txt"));
    EXPECT_TRUE(deleteFile(directory + "plain.txt"));
    EXPECT_TRUE(removeFile(settings));
    EXPECT_FALSE(fileExists(settings));
    ::RemoveDirectoryW(widePath(directory).c_str());
    ::RemoveDirectoryW(widePath(folder.path() + "/Kivo").c_str());
  }
}

TEST(WindowsTextFiles, SettingsAreWrittenWithCrLfAndRewrittenWithoutDoubling) {
  TempFolder folder("kivotext");
  const std::string path = folder.path() + "\\kivolicd.ini";
  const IniFileParser ini(path);
  ASSERT_TRUE(ini.writeSection("KivoLicenseDaemon", {{"server_addr", "https://a"}}));
  ASSERT_TRUE(ini.writeSection("KivoLicenseDaemon", {{"request_timeout", "5"}}));
  ASSERT_TRUE(ini.writeSection("KivoLicenseDaemon", {{"server_addr", "https://b"}}));
  const std::string content = rawContent(path);
  EXPECT_EQ(content, "[KivoLicenseDaemon]\r\nserver_addr=https://b\r\nrequest_timeout=5\r\n");
  EXPECT_EQ(toNativeLineEnds("a\nb\r\nc"), "a\r\nb\r\nc");
}

// What users read names Windows' own means: no Linux folders in the settings
// file, the installer in the hint.
TEST(WindowsTexts, SpeakOfWindows) {
  const std::string settings = LicdSetup::defaultSettingsText();
  const size_t caBundle = settings.find("\nca_bundle_path=");
  ASSERT_NE(caBundle, std::string::npos);
  const std::string block = settings.substr(0, caBundle).substr(settings.rfind("###\n", caBundle));
  EXPECT_EQ(block.find("Linux"), std::string::npos) << block;
  EXPECT_EQ(block.find("/etc/ssl"), std::string::npos) << block;
  EXPECT_NE(block.find("Windows certificate store"), std::string::npos) << block;
  const std::string hint = noInstallationHint("C:\\ProgramData\\Kivo\\kivolicd\\installations.ini");
  EXPECT_NE(hint.find("or run the kivolicensetool installer, which registers"), std::string::npos)
      << hint;
}

}  // namespace
}  // namespace KivoLicenseCore
