#include "kivolicensecore/filetrust.h"

// Who may change a file on Windows, read from its DACL. Wine keeps no DACL
// of a file's own: it shows the Unix mode bits as one (owner, SYSTEM and
// Everyone entries) and turns a DACL that is set into mode bits, so an
// Everyone entry with a write right reads back as one there too.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"
#include "support/tempdir.h"
#include "support/windowsacl.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::TempDir;
using KivoTest::writeTextFile;

// Full access for the user and the entries in `others` (SDDL ACE strings).
bool setDacl(const std::string& path, const std::string& others) {
  return KivoTest::setAccessList(path, "D:P(A;;FA;;;" + currentUser() + ")" + others);
}

const char kEveryoneReads[] = "(A;;FR;;;WD)";
const char kEveryoneWrites[] = "(A;;FA;;;WD)";

// How isTrustedPath names a path: absolute, with backslashes.
std::string native(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

TEST(TrustedPathTest, WritersOfTheFileAndEveryFolderAbove) {
  struct Case {
    const char* name;
    const char* folderAces;  // null: as created
    const char* fileAces;
    const char* checked;  // below the temporary directory
    const char* failing;  // below the temporary directory; null: trusted
  };
  const Case cases[] = {
      {"file as created", nullptr, nullptr, "d/f", nullptr},
      {"readable by Everyone", kEveryoneReads, kEveryoneReads, "d/f", nullptr},
      {"missing file: its folder decides", nullptr, nullptr, "d/absent/x", nullptr},
      {"file writable by Everyone", nullptr, kEveryoneWrites, "d/f", "d/f"},
      {"folder writable by Everyone", kEveryoneWrites, nullptr, "d/f", "d"},
      {"missing file in a folder writable by Everyone", kEveryoneWrites, nullptr, "d/absent", "d"},
      {"missing path below a file, even one Everyone may write: nothing can be put there", nullptr,
       kEveryoneWrites, "d/f/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    const std::string folder = base.file("d");
    const std::string file = base.file("d/f");
    ASSERT_TRUE(createDirectories(folder));
    ASSERT_TRUE(writeTextFile(file, "x"));
    if (c.folderAces != nullptr) {
      ASSERT_TRUE(setDacl(folder, c.folderAces));
    }
    if (c.fileAces != nullptr) {
      ASSERT_TRUE(setDacl(file, c.fileAces));
    }
    std::string error = "untouched";
    EXPECT_EQ(isTrustedPath(base.file(c.checked), error), c.failing == nullptr) << error;
    if (c.failing != nullptr) {
      EXPECT_EQ(error, "\"" + native(base.file(c.failing)) + "\" may be written by other users");
    }
  }
}

TEST(FileOwnerTest, NamesTheUserAndWhetherOthersMayWrite) {
  TempDir base;
  const std::string file = base.file("f");
  ASSERT_TRUE(writeTextFile(file, "x"));
  for (const bool othersWrite : {false, true}) {
    SCOPED_TRACE(othersWrite ? "Everyone writes" : "Everyone reads");
    ASSERT_TRUE(setDacl(file, othersWrite ? kEveryoneWrites : kEveryoneReads));
    UserId owner = "untouched";
    bool writable = !othersWrite;
    std::string error;
    ASSERT_TRUE(fileOwner(file, owner, writable, error)) << error;
    EXPECT_EQ(owner, currentUser());
    EXPECT_EQ(writable, othersWrite);
  }
  UserId owner = "untouched";
  bool writable = false;
  std::string error;
  EXPECT_FALSE(fileOwner(base.file("absent"), owner, writable, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(owner, "untouched");
}

}  // namespace
}  // namespace KivoLicenseCore
