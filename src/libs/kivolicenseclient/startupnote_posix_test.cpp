/*
 * Checks the exact bytes the note writes to a pseudo-terminal: the note holds the slave end and
 * drain() reads the master end, so each expectation covers only what was written since the
 * previous one.
 */
#include "kivolicenseclient/startupnote.h"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

// The note on a real terminal: a pseudo-terminal pair.
namespace KivoLicenseClient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Everything readable from `fd` now.
std::string drain(int fd) {
  std::string bytes;
  char chunk[256];
  pollfd entry{fd, POLLIN, 0};
  // Stops after 100 ms without data, so an empty result means nothing was written and the call
  // does not block.
  while (::poll(&entry, 1, 100) > 0) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0)
      break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

TEST(StartupNoteTest, OnATerminalShowsOneLineAtMostOnceASecondAndErasesIt) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    StartupNote note(slave);
    note.update(milliseconds(1999));
    EXPECT_EQ(drain(master), "");
    note.update(milliseconds(2000));
    note.update(milliseconds(2900));
    EXPECT_EQ(drain(master), "\rWaiting for the license service to start (2 s)...");
    note.update(milliseconds(5100));
    EXPECT_EQ(drain(master), "\rWaiting for the license service to start (5 s)...");
    note.clear();
    EXPECT_EQ(drain(master), "\r\033[K");
    note.clear();
    // The first clear reset the shown second and the repeated one adds no bytes; this line stays
    // up for the destructor to erase.
    note.update(seconds(6));
  }
  // Destruction erases a line still shown, and only then.
  EXPECT_EQ(drain(master), "\rWaiting for the license service to start (6 s)...\r\033[K");
  {
    StartupNote quick(slave);
    quick.update(milliseconds(100));
  }
  EXPECT_EQ(drain(master), "");
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace KivoLicenseClient
