#ifndef KIVOTEST_LOGCAPTURE_H_
#define KIVOTEST_LOGCAPTURE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kivolicensecore/logger.h"

namespace KivoTest {

// Captures what the logger echoes on standard output while it lives: sends
// the echo into a temporary file, switches it on and sets `level`. The lines
// the logger writes about that reconfiguration are left out, so the capture
// starts empty. Destruction restores the earlier level and echo stream; the
// echo stays on, as it is by default. Only the logger's lines are captured;
// a child process writes to its own standard output.
//
// Not thread-safe: read the capture only while no other thread logs.
// Captures nest; the inner one takes the lines while it lives.
class LogCapture {
 public:
  explicit LogCapture(int32_t level = KivoLicenseCore::INFO);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured, time stamps included.
  std::string text() const;
  // Each captured line without its leading time stamp "YYYY-mm-dd HH:MM:SS ".
  std::vector<std::string> lines() const;
  bool has(const std::string& part) const;
  // How often `part` occurs in text().
  int count(const std::string& part) const;
  // Drops what was captured so far.
  void clear();

 private:
  std::FILE* file_;
  std::FILE* savedStream_ = nullptr;
  int32_t savedLevel_;
  std::string::size_type start_ = 0;
};

}  // namespace KivoTest

#endif  // KIVOTEST_LOGCAPTURE_H_
