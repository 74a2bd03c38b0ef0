#include "kivolicensecore/filechangewatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kivolicensecore/utils.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using KivoTest::TempDir;

TEST(FileChangeWatchTest, SeesEveryReplacementAndChange) {
  struct Case {
    const char* name;
    bool existsAtMark;
    std::function<void(const std::string& path)> change;
    bool changed;
  };
  std::string error;
  const Case cases[] = {
      {"nothing done", true, [](const std::string&) {}, false},
      {"replaced by the same bytes at once", true,
       [&error](const std::string& path) {
         // Twice, so a freed inode number could be taken again.
         ASSERT_TRUE(writeFileAtomically(path, "[S]\na=1\n", error)) << error;
         ASSERT_TRUE(writeFileAtomically(path, "[S]\na=1\n", error)) << error;
       },
       true},
      {"appended to in place", true,
       [](const std::string& path) { ASSERT_TRUE(writeFile(path, "b=2\n", true)); }, true},
      {"removed", true, [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       true},
      {"still missing", false, [](const std::string&) {}, false},
      {"created", false,
       [](const std::string& path) { ASSERT_TRUE(writeFile(path, "[S]\n", false)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("w.ini");
    if (c.existsAtMark) {
      ASSERT_TRUE(writeFile(path, "[S]\na=1\n", false));
    }
    FileChangeWatch watch(path);
    EXPECT_TRUE(watch.changed()) << "before the first mark";
    watch.mark();
    EXPECT_FALSE(watch.changed());
    c.change(path);
    EXPECT_EQ(watch.changed(), c.changed);
    watch.mark();
    EXPECT_FALSE(watch.changed());
  }
}

}  // namespace
}  // namespace KivoLicenseCore
