#ifndef KIVOLICENSECORE_LOGGER_H_
#define KIVOLICENSECORE_LOGGER_H_

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "kivolicensecore/uniquefd.h"

namespace KivoLicenseCore {

enum LogLevel : int32_t {
  NONE = 0,
  ERROR = 1,
  WARNING = 2,
  INFO = 3,
  DEBUG = 4,
  SILLY = 5,
};

// The single process-wide logger. A line is
//   "YYYY-mm-dd HH:MM:SS [LEVEL] [tag]: message"
// in local time, echoed on standard output and/or appended to a log file,
// in both places escaped as by escapeControlCharacters(): messages carry
// text from outside.
//
// Thread safety: every operation may be called from any thread. A finished
// line is written under a mutex, so lines never interleave and appear in the
// same order on both outputs. Formatting happens before the lock is taken.
// The setters and logLevel() take no lock.
class Logger {
 public:
  // Created on first use (safe from several threads), destroyed at exit,
  // which closes the log file.
  static Logger& instance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stores any level; a level outside 0..5 is reported and still stored.
  void setLogLevel(int32_t level);
  int32_t logLevel() const { return threshold_.load(std::memory_order_relaxed); }

  void setPrintToStdout(bool enabled);
  // Where the echo "on standard output" goes: stdout unless set (a test
  // captures it in a file this way). Returns the stream used before. The
  // stream must outlive its use; the logger never closes it.
  std::FILE* setEchoStream(std::FILE* stream);
  void setPrintToFile(bool enabled);
  // Closes an open log file; the next line opens `path` for appending. A
  // symbolic link there is refused: one line on standard output, and no
  // file until the next setLogFile().
  void setLogFile(std::string path);
  void disableOutputs();

  // `tag` is the stem of the caller's source file, e.g. "utils".
  void error(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void warning(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void info(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The tag is the file name of `file`; `function` and `line` are accepted
  // and not written. Use KIVO_LOG_DEBUG / KIVO_LOG_SILLY.
  void debug(const char* file, const char* function, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void silly(const char* file, const char* function, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // Writes a finished line (without line end) to the enabled outputs.
  // Returns 0, or -1 when the log file cannot be opened; then the line is
  // replaced on standard output by "Failed to open log file '<path>'" and the
  // next line tries to open the file again.
  int writeLine(const std::string& line);

 private:
  Logger() = default;
  void log(int32_t level, const std::string& tag, const char* format, va_list args)
      __attribute__((format(printf, 4, 0)));

  std::string logFilePath_;
  std::atomic<int32_t> threshold_{INFO};
  std::mutex lock_;
  UniqueFd logFile_;
  // A write failed; the next line reports it and reopens the file.
  bool logFileFailed_ = false;
  bool logFileRefused_ = false;
  std::atomic<bool> printToStdout_{true};
  std::FILE* echoStream_ = stdout;  // guarded by lock_
  std::atomic<bool> printToFile_{true};
};

// KIVOLICD_CLIENT_LOG_TO_STDOUT is "1", "true" or "yes" in any ASCII case.
bool logToStdoutRequested();
// KIVOLICD_CLIENT_LOG_TO_FILE: unset gives false and leaves `path` alone; set
// copies the value into `path` and gives whether it is not empty.
bool logFileFromEnvironment(std::string& path);
// What every service client applies when it is created: both outputs off,
// then standard output on when logToStdoutRequested(), and the file of
// logFileFromEnvironment() opened and on when it names one. The threshold and
// anything else of the logger stay as they were.
void applyClientLoggingEnvironment();

}  // namespace KivoLicenseCore

#define KIVO_LOG_DEBUG(...) \
  ::KivoLicenseCore::Logger::instance().debug(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define KIVO_LOG_SILLY(...) \
  ::KivoLicenseCore::Logger::instance().silly(__FILE__, __func__, __LINE__, __VA_ARGS__)

#endif  // KIVOLICENSECORE_LOGGER_H_
