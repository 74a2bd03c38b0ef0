/*
 * Drives the manager through scripted steps and compares check results, callback runs, log lines
 * and the final state. Each table row carries a list of text operations that runOperations()
 * performs on a fresh manager; the last test, outside the table, covers a callback that replaces
 * itself.
 */
#include "kivolicenseclient/clientcompatibilitymanager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivolicensecore/logger.h"
#include "support/logcapture.h"

namespace {

using KivoLicenseClient::ClientCompatibilityManager;

const char kRangeLine[] =
    "[DEBUG] [clientcompatibilitymanager.cpp]: Enabling compatibility features: Service version "
    "is in compatibility enablement range.";

// Operations: "check:V" (its result is recorded), "reset", "callback"
// (installs a counting callback), "empty" (installs an empty one),
// "enable:R". Every case starts with a counting callback installed.
struct Case {
  const char* name;
  const char* requirement;
  std::vector<std::string> ops;
  std::string results;  // one letter per check, T or F
  int calls;            // runs of the counting callbacks
  // Equals the changes from off to on, not the checks: a second match while enabled logs nothing.
  int debugLines;
  bool enabledAtEnd;
};
// Calls count both enabling and installing: with "check:3.3.9" then "callback", the check runs the
// first callback and the install runs the second at once, giving 2 calls but 1 log line. "3.10.0"
// is outside "<3.4.0" because 10 > 4 as numbers, though as text it would sort below.
const Case kCases[] = {
    {"older service", "<3.4.0", {"check:3.3.9"}, "T", 1, 1, true},
    {"same version", "<3.4.0", {"check:3.4.0"}, "F", 0, 0, false},
    {"newer, compared numerically", "<3.4.0", {"check:3.10.0"}, "F", 0, 0, false},
    {"short version text", "<3.4.0", {"check:3.3"}, "T", 1, 1, true},
    {"twice in range", "<3.4.0", {"check:3.3.9", "check:3.3.9"}, "TT", 1, 1, true},
    {"callback set while enabled runs at once",
     "<3.4.0",
     {"check:3.3.9", "callback"},
     "T",
     2,
     1,
     true},
    {"callback set while disabled waits",
     "<3.4.0",
     {"callback", "check:3.4.1", "check:2.0.0"},
     "FT",
     1,
     1,
     true},
    {"reset enables again", "<3.4.0", {"check:3.3.9", "reset", "check:3.3.9"}, "TT", 2, 2, true},
    {"reset alone", "<3.4.0", {"check:3.3.9", "reset"}, "T", 1, 1, false},
    {"empty callback still enables",
     "<3.4.0",
     {"empty", "check:3.3.9", "empty", "callback"},
     "T",
     1,
     1,
     true},
    {"empty requirement", "", {"check:3.3.9", "check:0.1", "check:3.4.0"}, "FFF", 0, 0, false},
    {"direct enabling", "", {"enable:manual", "enable:again"}, "", 1, 1, true},
};

// Runs `ops` on `manager`; returns the check results, one letter each.
std::string runOperations(ClientCompatibilityManager& manager, const std::vector<std::string>& ops,
                          const std::function<void()>& counting) {
  std::string results;
  for (const std::string& op : ops) {
    // rfind() with position 0 matches only at the start, so it serves as a prefix test; "check:"
    // has 6 characters, and the version follows.
    if (op.rfind("check:", 0) == 0) {
      results += manager.checkServiceVersion(op.substr(6)) ? 'T' : 'F';
    } else if (op == "reset") {
      manager.resetCompatibility();
    } else if (op == "callback") {
      manager.setCompatibilityCallback(counting);
    } else if (op == "empty") {
      manager.setCompatibilityCallback(nullptr);
    } else if (op.rfind("enable:", 0) == 0) {
      manager.enableCompatibility(op.substr(7));
    } else {
      // A mistyped operation fails the test instead of being skipped.
      ADD_FAILURE() << "unknown operation " << op;
    }
  }
  return results;
}

TEST(ClientCompatibilityManagerTest, StatesCallbacksAndLogLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    KivoTest::LogCapture log(KivoLicenseCore::SILLY);
    int calls = 0;
    auto counting = [&calls] { ++calls; };
    ClientCompatibilityManager manager;
    EXPECT_FALSE(manager.isCompatibilityEnabled());
    manager.setVersionRequirement(c.requirement);
    // Installing while disabled runs nothing, so `calls` is still 0 when the operations start.
    manager.setCompatibilityCallback(counting);
    EXPECT_EQ(runOperations(manager, c.ops, counting), c.results);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(manager.isCompatibilityEnabled(), c.enabledAtEnd);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.debugLines));
    for (const std::string& line : lines) {
      // The first operation tells which text to expect; "enable:again" adds no line, as the
      // manager is already enabled.
      if (c.ops.front().rfind("enable:", 0) == 0) {
        EXPECT_EQ(line,
                  "[DEBUG] [clientcompatibilitymanager.cpp]: Enabling compatibility features: "
                  "manual");
      } else {
        EXPECT_EQ(line, kRangeLine);
      }
    }
  }
}

TEST(ClientCompatibilityManagerTest, CallbackMayReplaceItselfWhileRunning) {
  ClientCompatibilityManager manager;
  manager.setVersionRequirement("<3.4.0");
  int first = 0;
  int second = 0;
  // The install from inside finds the manager enabled already, so the second callback runs during
  // this call: `first` and `second` are both 1 after the check.
  manager.setCompatibilityCallback([&] {
    ++first;
    // The running callback's own object is replaced here.
    manager.setCompatibilityCallback([&second] { ++second; });
  });
  EXPECT_TRUE(manager.checkServiceVersion("3.0.0"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  manager.resetCompatibility();
  // After the reset only the replacement is left to run: `second` goes to 2, `first` stays at 1.
  EXPECT_TRUE(manager.checkServiceVersion("3.0.0"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

}  // namespace
