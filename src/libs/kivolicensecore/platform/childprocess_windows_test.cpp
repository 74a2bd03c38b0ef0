// The Windows form of the child watch: the command interpreter stands in
// for the shell, and an ended child reports its exit code.
#include "kivolicensecore/platform/windowsapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kivolicensecore/childprocess.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"
#include "support/platform.h"
#include "support/tempdir.h"

namespace KivoLicenseCore {
namespace {

using std::chrono::milliseconds;

std::string commandInterpreter() {
  wchar_t path[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
  return length == 0 ? "cmd.exe" : narrowText(path) + "\\cmd.exe";
}

uint32_t start(const std::string& command, ChildStart& child) {
  EXPECT_TRUE(startProcess(commandInterpreter(), {"/c", command}, child));
  return child.processId;
}

TEST(ChildProcessTest, EndIsSeenWithHowItEnded) {
  for (const int code : {3, 0}) {
    ChildStart child;
    ChildProcess process(start("exit " + std::to_string(code), child));
    EXPECT_TRUE(process.waitForEnd(milliseconds(20000))) << code;
    EXPECT_TRUE(process.ended());
    EXPECT_EQ(process.endText(), "exit status " + std::to_string(code));
    // Seen once, it stays seen.
    EXPECT_TRUE(process.waitForEnd(milliseconds(0)));
  }
}

TEST(ChildProcessTest, RunningChildIsNotWaitedForBeyondTheTimeout) {
  ChildStart child;
  // About 30 s of pinging the own host.
  ChildProcess process(start("ping -n 30 127.0.0.1", child));
  EXPECT_FALSE(process.waitForEnd(milliseconds(0)));
  EXPECT_FALSE(process.waitForEnd(milliseconds(50)));
  EXPECT_FALSE(process.ended());
  HANDLE handle = ::OpenProcess(PROCESS_TERMINATE, FALSE, child.processId);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(::TerminateProcess(handle, 15));
  ::CloseHandle(handle);
  EXPECT_TRUE(process.waitForEnd(milliseconds(20000)));
  EXPECT_EQ(process.endText(), "exit status 15");
}

TEST(ChildProcessTest, StandardErrorGoesToTheLogFromTheStart) {
  KivoTest::TempDir dir;
  const std::string log = dir.file("start.log");
  ASSERT_TRUE(KivoTest::writeTextFile(log, "an earlier start's text\n"));
  ChildStart child;
  child.errorLogPath = log;
  ChildProcess process(start("echo complaint>&2& echo ignored", child));
  EXPECT_EQ(child.errorLogPath, log);
  ASSERT_TRUE(process.waitForEnd(milliseconds(20000)));
  // The interpreter's own spacing of echo differs between versions; what
  // matters is that only its error output is there, and nothing earlier.
  const std::string text = KivoTest::readTextFile(log);
  EXPECT_EQ(text.rfind("complaint", 0), 0u) << text;
  EXPECT_EQ(text.find("ignored"), std::string::npos) << text;
  EXPECT_EQ(text.find("earlier"), std::string::npos) << text;
  // A log that cannot be opened leaves standard error on the null device.
  ChildStart unlogged;
  unlogged.errorLogPath = dir.file("missing/start.log");
  ChildProcess other(start("echo complaint>&2", unlogged));
  EXPECT_EQ(unlogged.errorLogPath, "");
  EXPECT_TRUE(other.waitForEnd(milliseconds(20000)));
}

}  // namespace
}  // namespace KivoLicenseCore
