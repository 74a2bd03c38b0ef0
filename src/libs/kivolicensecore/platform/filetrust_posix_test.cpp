#include "kivolicensecore/filetrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::TempDir;
using KivoTest::writeTextFile;

// Only root can give a file away; the other rows hold for any user.
TEST(TrustedPathTest, OwnersAndWritersOfTheFileAndEveryFolderAbove) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<bool(const std::string& folder, const std::string& file)> arrange;
    const char* checked;  // below the temporary directory
    const char* failing;  // below the temporary directory; null: trusted
    const char* reason;
  };
  const char* const writable = "may be written by other users";
  const Case cases[] = {
      {"private file", false, nullptr, "d/f", nullptr, ""},
      {"readable by all", false,
       [](const std::string& d, const std::string& f) {
         return ::chmod(d.c_str(), 0755) == 0 && ::chmod(f.c_str(), 0644) == 0;
       },
       "d/f", nullptr, ""},
      {"missing file: its folder decides", false, nullptr, "d/absent/x", nullptr, ""},
      {"file writable by the own group", false,
       [](const std::string&, const std::string& f) { return ::chmod(f.c_str(), 0660) == 0; },
       "d/f", nullptr, ""},
      {"file writable by others", false,
       [](const std::string&, const std::string& f) { return ::chmod(f.c_str(), 0602) == 0; },
       "d/f", "d/f", writable},
      {"folder writable by all", false,
       [](const std::string& d, const std::string&) { return ::chmod(d.c_str(), 0777) == 0; },
       "d/f", "d", writable},
      {"missing file in a folder writable by all", false,
       [](const std::string& d, const std::string&) { return ::chmod(d.c_str(), 0777) == 0; },
       "d/absent", "d", writable},
      {"missing path below a file, even one others may write: nothing can be put there", false,
       [](const std::string&, const std::string& f) { return ::chmod(f.c_str(), 0602) == 0; },
       "d/f/x", nullptr, ""},
      {"file of another user", true,
       [](const std::string&, const std::string& f) { return ::chown(f.c_str(), 65534, 0) == 0; },
       "d/f", "d/f", "is owned by user 65534"},
      {"folder of another user above", true,
       [](const std::string& d, const std::string&) { return ::chown(d.c_str(), 65534, 0) == 0; },
       "d/f", "d", "is owned by user 65534"},
      {"folder writable by another group", true,
       [](const std::string& d, const std::string&) {
         return ::chown(d.c_str(), 0, 65534) == 0 && ::chmod(d.c_str(), 0770) == 0;
       },
       "d/f", "d", writable},
      {"root's sticky folder writable by all", true,
       [](const std::string& d, const std::string&) { return ::chmod(d.c_str(), 01777) == 0; },
       "d/f", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root)
      continue;
    TempDir base;
    const std::string folder = base.file("d");
    const std::string file = base.file("d/f");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(writeTextFile(file, "x"));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    if (c.arrange) {
      ASSERT_TRUE(c.arrange(folder, file));
    }
    std::string error = "untouched";
    EXPECT_EQ(isTrustedPath(base.file(c.checked), error), c.failing == nullptr) << error;
    if (c.failing != nullptr) {
      EXPECT_EQ(error, "\"" + base.file(c.failing) + "\" " + c.reason);
    }
  }
}

// A folder of this user writable by all, even with the sticky bit, lets
// others plant the files that are not there yet.
TEST(TrustedPathTest, StickyFolderOfThisUserWritableByAllIsNotEnough) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root's own sticky folders are trusted";
  TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 01777), 0);
  std::string error;
  EXPECT_FALSE(isTrustedPath(base.file("f"), error));
  EXPECT_EQ(error, "\"" + base.path() + "\" may be written by other users");
}

// A port file comes and goes with its service. Removed or put back while it
// is checked, it is looked at again: either way it is a file that nobody
// else can change, never one that "cannot be checked".
TEST(TrustedPathTest, FileThatComesAndGoesDuringTheCheckIsLookedAtAgain) {
  TempDir base;
  const std::string file = base.file("kivolicd.port");
  std::atomic<bool> stop{false};
  std::thread flicker([&]() {
    while (!stop) {
      writeTextFile(file, "1");
      ::unlink(file.c_str());
    }
  });
  int failures = 0;
  std::string lastError;
  for (int i = 0; i < 20000; ++i) {
    std::string error;
    if (!isTrustedPath(file, error)) {
      ++failures;
      lastError = error;
    }
  }
  stop = true;
  flicker.join();
  EXPECT_EQ(failures, 0) << lastError;
}

}  // namespace
}  // namespace KivoLicenseCore
