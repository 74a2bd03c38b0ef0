/*
 * Draws and erases a one-line waiting note, with shownSeconds_ linking the two: update() records
 * the second it drew, and clear() acts only while that is not -1.
 */
#include "kivolicenseclient/startupnote.h"

#include <cstdio>
#include <string>

#include "kivolicensecore/utils.h"

namespace KivoLicenseClient {

StartupNote::StartupNote(int fd) : fd_(fd), terminal_(KivoLicenseCore::isTerminal(fd)) {}

StartupNote::~StartupNote() {
  clear();
}

void StartupNote::update(std::chrono::steady_clock::duration elapsed) {
  if (!terminal_ || elapsed < kStartupNoteDelay)
    return;
  const long seconds =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  // Calls within the same whole second end here: 2000 ms and 2900 ms both truncate to 2, so the
  // second writes nothing.
  if (seconds == shownSeconds_)
    return;
  char line[96];
  const int length = std::snprintf(
      line, sizeof(line), "\rWaiting for the license service to start (%ld s)...", seconds);
  write(line, static_cast<size_t>(length));
  shownSeconds_ = seconds;
}

void StartupNote::clear() {
  if (shownSeconds_ < 0)
    return;
  // The next output starts on a clean line.
  KivoLicenseCore::eraseTerminalLine(fd_);
  shownSeconds_ = -1;
}

void StartupNote::write(const char* text, size_t length) {
  KivoLicenseCore::writeAll(fd_, std::string(text, length));
}

}  // namespace KivoLicenseClient
