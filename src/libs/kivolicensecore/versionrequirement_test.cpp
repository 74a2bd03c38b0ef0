/*
 * Checks version ordering and requirement matching with tables of texts, comparing each result
 * with an expected value. The second test builds on the first, since matchesVersionRequirement
 * decides by the result of compareVersions.
 */
#include "kivolicensecore/versionrequirement.h"

#include <gtest/gtest.h>

namespace KivoLicenseCore {
namespace {

TEST(VersionRequirementTest, CompareVersions) {
  const struct {
    const char* first;
    const char* second;
    // With a limit of 1, "3.0.0" and "3.9" are equal because the comparison stops after the first
    // 3. The twenty nines wrap to 1661992959, which is still positive as an int32_t and so higher
    // than 1.
    int maximum;
    int expected;
  } cases[] = {
      {"3-4_1", "3.4.1", 0, 0},
      {"10", "9", 0, 1},
      {"", "0.0", 0, 0},
      {"3.9.9", "4", 1, -1},
      {"3.4", "3.4.0", 0, 0},
      {"3.10.0", "3.9.1", 0, 1},
      {"3.0.0", "3.9", 1, 0},
      {"3.4.0", "3.4.0.1", 0, -1},
      {"2.9.9", "3.0", 0, -1},
      // A long component wraps in 32 bits instead of overflowing: 4294967297
      // reads as 1.
      {"4294967297", "1", 0, 0},
      {"99999999999999999999", "1", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.first, c.second, c.maximum), c.expected)
        << c.first << " vs " << c.second << " max " << c.maximum;
  }
}

// Any listed operator may match, so "<>" means unequal. A lone "<" leaves an empty version, which
// counts as 0, and nothing here is lower. "3.3.9-beta" is decided at 3 against 4, before "beta" is
// read.
TEST(VersionRequirementTest, MatchesVersionRequirement) {
  const struct {
    const char* version;
    const char* requirement;
    bool expected;
  } cases[] = {
      {"3.3.9", "<3.4.0", true},
      {"3.4.0", "<3.4.0", false},
      {"3.4", "<3.4.0", false},
      {"3.10.0", "<3.4.0", false},
      {"3.0.0", ">=3.0", true},
      {"4.1", ">=3.0", true},
      {"2.9.9", ">=3.0", false},
      {"3.4", "3.4.0", true},
      {"3.4.0.0", "3.4.0", true},
      {"3.4.1", "3.4.0", false},
      {"3.4.1", "<>3.4.0", true},
      {"3.3", "><3.4.0", true},
      {"3.4.0", "<>3.4.0", false},
      {"3.4.0", "<", false},
      {"", "<", false},
      {"1.0", "<=>3.4", true},
      {"3.4", "==3.4.0", true},
      {"", "=", true},
      {"3.3.9-beta", "<3.4.0", true},
      // Operators count only before a version on one line; otherwise the
      // whole text is the version that must be equal.
      {"3.3.9", "<3.4.0\n", false},
      {"3.4.0", "=3.4.0\r", false},
      {"<3.4.0\n", "<3.4.0\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesVersionRequirement(c.version, c.requirement), c.expected)
        << c.version << " " << c.requirement;
  }
}

}  // namespace
}  // namespace KivoLicenseCore
