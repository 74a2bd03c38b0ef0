#include "kivolicenseclient/directorywatch.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivolicensecore/utils.h"
#include "support/tempdir.h"

namespace KivoLicenseClient {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Opens `path` for writing and closes it again, as a lock try does.
void touch(const std::string& path) {
  std::ofstream file(std::filesystem::u8path(path), std::ios::app);
  ASSERT_TRUE(file.is_open());
}

TEST(DirectoryWatchTest, WakesOnEveryKindOfChangeButTheQuietName) {
  KivoTest::TempDir dir;
  const std::string base = dir.path() + "/";
  touch(base + "quiet");
  touch(base + "existing");
  DirectoryWatch watch(dir.path(), "quiet");
  ASSERT_TRUE(watch.watching());

  // Closing the quiet file after writing, or reading any file, wakes nobody.
  touch(base + "quiet");
  EXPECT_FALSE(watch.waitForChange(milliseconds(50)));
  EXPECT_EQ(KivoTest::readTextFile(base + "existing"), "");
  EXPECT_FALSE(watch.waitForChange(milliseconds(50)));

  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"created", [&] { touch(base + "new"); }},
      {"written", [&] { ASSERT_TRUE(KivoTest::writeTextFile(base + "existing", "1")); }},
      {"renamed",
       [&] { ASSERT_EQ(std::rename((base + "new").c_str(), (base + "moved").c_str()), 0); }},
      {"removed", [&] { ASSERT_TRUE(KivoLicenseCore::removeFile(base + "moved")); }},
      {"quiet one removed", [&] { ASSERT_TRUE(KivoLicenseCore::removeFile(base + "quiet")); }},
  };
  for (const auto& c : changes) {
    // From another thread while waiting, so that the wait must wake.
    auto later = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(milliseconds(100));
      c.change();
    });
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(watch.waitForChange(std::chrono::seconds(20))) << c.what;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.what;
    later.wait();
    // One change may be several events (a created file is also closed after
    // writing), and the wait may have woken before the last one came. Now
    // that the change is complete, take what is left of it; then the change
    // is used up, and the next wait runs to its timeout.
    watch.waitForChange(milliseconds(0));
    EXPECT_FALSE(watch.waitForChange(milliseconds(50))) << c.what;
  }
}

TEST(DirectoryWatchTest, ChangeBeforeTheWaitEndsItAtOnce) {
  KivoTest::TempDir dir;
  DirectoryWatch watch(dir.path(), "");
  ASSERT_TRUE(KivoTest::writeTextFile(dir.path() + "/port", "1234"));
  EXPECT_TRUE(watch.waitForChange(std::chrono::seconds(20)));
}

TEST(DirectoryWatchTest, MissingDirectoryDegradesToSleepingTheTimeout) {
  KivoTest::TempDir dir;
  DirectoryWatch watch(dir.path() + "/missing", "");
  EXPECT_FALSE(watch.watching());
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(watch.waitForChange(milliseconds(200)));
  EXPECT_GE(Clock::now() - start, milliseconds(200));
}

}  // namespace
}  // namespace KivoLicenseClient
