/*
 * Loads the C runtime, which the test process can count on, and a library that does not exist, to
 * check resolving and the error texts.
 */
#include "kivolicensecore/sharedlibrary.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "support/platform.h"

namespace KivoLicenseCore {
namespace {

TEST(SharedLibraryTest, ResolvesFunctionsOfALoadedLibrary) {
  const std::string name = KivoTest::cRuntimeLibrary();
  SharedLibrary libc(name.c_str());
  ASSERT_TRUE(libc.loaded()) << libc.error();
  size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(libc.resolve("strlen", length));
  EXPECT_EQ(length("kivo"), 4u);
  EXPECT_EQ(libc.error(), "");

  int (*missing)() = nullptr;
  // A failed resolve must null the pointer and replace the empty error, while the library stays
  // loaded.
  EXPECT_FALSE(libc.resolve("kivo_no_such_function", missing));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(libc.error(), "Cannot load " + name + ": it lacks kivo_no_such_function");
}

TEST(SharedLibraryTest, MissingLibraryIsReported) {
  SharedLibrary none("libkivo-no-such-library.so.1");
  EXPECT_FALSE(none.loaded());
  // rfind() at position 0 tests for a prefix; the system's own reason follows it and varies.
  EXPECT_EQ(none.error().rfind("Cannot load libkivo-no-such-library.so.1: ", 0), 0u)
      << none.error();
  void (*function)() = nullptr;
  EXPECT_FALSE(none.resolve("anything", function));
}

}  // namespace
}  // namespace KivoLicenseCore
