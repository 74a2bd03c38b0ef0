/*
 * Runs short shell scripts as real children and checks what ChildProcess reports about their end,
 * and where their standard error goes. The long timeouts are only upper bounds, since waitForEnd()
 * returns once the child has ended.
 */
#include "kivolicensecore/childprocess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "kivolicensecore/utils.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using std::chrono::milliseconds;

uint32_t start(const std::string& script, ChildStart& child) {
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_TRUE(startProcess("/bin/sh", {"-c", script}, child));
  return child.processId;
}

TEST(ChildProcessTest, EndIsSeenWithHowItEnded) {
  struct Case {
    const char* script;
    const char* end;
  };
  // In the last script $$ is the shell's own process id, so the shell kills itself and its end is
  // a signal, not an exit status.
  for (const Case& c : {Case{"exit 3", "exit status 3"}, Case{"exit 0", "exit status 0"},
                        Case{"kill -9 $$", "signal 9"}}) {
    ChildStart child;
    ChildProcess process(start(c.script, child));
    EXPECT_TRUE(process.waitForEnd(milliseconds(20000))) << c.script;
    EXPECT_TRUE(process.ended());
    EXPECT_EQ(process.endText(), c.end);
    // Seen once, it stays seen.
    EXPECT_TRUE(process.waitForEnd(milliseconds(0)));
  }
}

TEST(ChildProcessTest, RunningChildIsNotWaitedForBeyondTheTimeout) {
  ChildStart child;
  // exec replaces the shell with sleep under the same process id, so the SIGTERM below (signal 15)
  // hits sleep itself and leaves no orphan running.
  ChildProcess process(start("exec sleep 30", child));
  EXPECT_FALSE(process.waitForEnd(milliseconds(0)));
  EXPECT_FALSE(process.waitForEnd(milliseconds(50)));
  EXPECT_FALSE(process.ended());
  ASSERT_EQ(::kill(static_cast<pid_t>(child.processId), SIGTERM), 0);
  EXPECT_TRUE(process.waitForEnd(milliseconds(20000)));
  EXPECT_EQ(process.endText(), "signal 15");
}

TEST(ChildProcessTest, StandardErrorGoesToTheLogFromTheStart) {
  KivoTest::TempDir dir;
  const std::string log = dir.file("start.log");
  // Older text that must be gone afterwards: the log is emptied at the start, not appended to.
  ASSERT_TRUE(KivoTest::writeTextFile(log, "an earlier start's text\n"));
  ChildStart child;
  child.errorLogPath = log;
  ChildProcess process(start("echo complaint >&2; echo ignored", child));
  EXPECT_EQ(child.errorLogPath, log);
  ASSERT_TRUE(process.waitForEnd(milliseconds(20000)));
  EXPECT_EQ(KivoTest::readTextFile(log), "complaint\n");
  EXPECT_EQ(KivoTest::fileMode(log), 0600);

  // A log that cannot be opened leaves standard error on /dev/null.
  ChildStart unlogged;
  // The directory does not exist. The child is started all the same, and the emptied errorLogPath
  // tells the caller that there is no log to read.
  unlogged.errorLogPath = dir.file("missing/start.log");
  ChildProcess other(start("echo complaint >&2", unlogged));
  EXPECT_EQ(unlogged.errorLogPath, "");
  EXPECT_TRUE(other.waitForEnd(milliseconds(20000)));
}

}  // namespace
}  // namespace KivoLicenseCore
