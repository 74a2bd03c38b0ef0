/*
 * Checks that a pipe, which is no terminal, receives nothing even past the two-second delay.
 */
#include "kivolicenseclient/startupnote.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/platform.h"

namespace KivoLicenseClient {
namespace {

using std::chrono::seconds;

TEST(StartupNoteTest, WritesNothingWhenNotATerminal) {
  int readEnd = -1;
  int writeEnd = -1;
  ASSERT_TRUE(KivoTest::openPipe(readEnd, writeEnd));
  {
    StartupNote note(writeEnd);
    note.update(seconds(3));
    note.update(seconds(30));
    note.clear();
  }
  // The write end must be closed first, or reading to the end would not finish.
  KivoTest::closeDescriptor(writeEnd);
  EXPECT_EQ(KivoTest::readToEnd(readEnd), "");
  KivoTest::closeDescriptor(readEnd);
}

}  // namespace
}  // namespace KivoLicenseClient
