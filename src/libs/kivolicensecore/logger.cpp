/*
 * Turns printf-style calls into timestamped lines and writes them to an echo stream and a log
 * file. The level methods check the threshold, log() builds the line without the lock, and
 * writeLine() escapes it and writes it under lock_. The log file is opened by the first line that
 * needs it, not by setLogFile(), and two flags carry its state from line to line: a failed write
 * is reported and retried, while a refused path stays shut until the next setLogFile(). The
 * functions at the end choose the outputs from environment variables.
 */
#include "kivolicensecore/logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/standardstreams.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "Logger";

const char* levelMarker(int32_t level) {
  switch (level) {
    case ERROR:
      return " [ERROR] [";
    case WARNING:
      return " [WARNING] [";
    case INFO:
      return " [INFO] [";
    case DEBUG:
      return " [DEBUG] [";
    default:
      return " [SILLY] [";
  }
}

const char* levelName(int32_t level) {
  switch (level) {
    case NONE:
      return "NONE";
    case ERROR:
      return "ERROR";
    case WARNING:
      return "WARNING";
    case INFO:
      return "INFO";
    case DEBUG:
      return "DEBUG";
    case SILLY:
      return "SILLY";
    default:
      return "Unknown";
  }
}

// Formats in two passes: the first only measures, on a copy, because vsnprintf uses up the va_list
// it is given. The buffer has one byte more for the terminating NUL, which the result leaves out:
// "abc" measures 3 and needs 4. A formatting error gives an empty message, like an empty text.
std::string formatMessage(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) {
    return std::string();
  }
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

}  // namespace

Logger& Logger::instance() {
  // Never destroyed before other static destructors that may still log;
  // the file is closed by the stream's destructor at exit.
  static Logger logger;
  return logger;
}

void Logger::setLogLevel(int32_t level) {
  // The cast lets one comparison cover both ends of the range: -1 becomes 4294967295, which is
  // above 5.
  if (static_cast<uint32_t>(level) > SILLY) {
    warning(kLogTag, "Not a valid loglevel %d", level);
  }
  // Stored between the two messages, so the warning above is filtered by the old threshold and the
  // line below by the new one. Setting WARNING therefore logs nothing here.
  threshold_.store(level, std::memory_order_relaxed);
  info(kLogTag, "Log level is set to %s", levelName(level));
}

void Logger::setPrintToStdout(bool enabled) {
  printToStdout_ = enabled;
  info(kLogTag, "Printing to stdout is %s", enabled ? "enabled" : "disabled");
}

std::FILE* Logger::setEchoStream(std::FILE* stream) {
  // Waits for a line being written, so once this returns the logger no longer uses the old stream.
  std::lock_guard<std::mutex> guard(lock_);
  std::FILE* before = echoStream_;
  echoStream_ = stream;
  return before;
}

void Logger::setPrintToFile(bool enabled) {
  printToFile_ = enabled;
  info(kLogTag, "Printing to file is %s", enabled ? "enabled" : "disabled");
}

void Logger::setLogFile(std::string path) {
  std::lock_guard<std::mutex> guard(lock_);
  logFile_.reset();
  // Clearing both flags gives the path a fresh try, even when it is the same path as before.
  logFileFailed_ = false;
  logFileRefused_ = false;
  logFilePath_ = std::move(path);
}

void Logger::disableOutputs() {
  std::lock_guard<std::mutex> guard(lock_);
  printToStdout_ = false;
  printToFile_ = false;
}

void Logger::log(int32_t level, const std::string& tag, const char* format, va_list args) {
  std::string line = formatTime(currentTime(), "%Y-%m-%d %H:%M:%S");
  line += levelMarker(level);
  line += tag;
  line += "]: ";
  line += formatMessage(format, args);
  writeLine(line);
}

void Logger::error(const char* tag, const char* format, ...) {
  // The check comes before any formatting, so a dropped message costs little. The bound is one
  // below the method's own level: error() is silent at 0 and below, silly() at 4 and below.
  if (logLevel() <= 0)
    return;
  va_list args;
  va_start(args, format);
  log(ERROR, tag, format, args);
  va_end(args);
}

void Logger::warning(const char* tag, const char* format, ...) {
  if (logLevel() <= 1)
    return;
  va_list args;
  va_start(args, format);
  log(WARNING, tag, format, args);
  va_end(args);
}

void Logger::info(const char* tag, const char* format, ...) {
  if (logLevel() <= 2)
    return;
  va_list args;
  va_start(args, format);
  log(INFO, tag, format, args);
  va_end(args);
}

void Logger::debug(const char* file, const char* /*function*/, int /*line*/, const char* format,
                   ...) {
  if (logLevel() <= 3)
    return;
  va_list args;
  va_start(args, format);
  log(DEBUG, fileName(file), format, args);
  va_end(args);
}

void Logger::silly(const char* file, const char* /*function*/, int /*line*/, const char* format,
                   ...) {
  if (logLevel() <= 4)
    return;
  va_list args;
  va_start(args, format);
  log(SILLY, fileName(file), format, args);
  va_end(args);
}

int Logger::writeLine(const std::string& text) {
  const std::string line = escapeControlCharacters(text);
  // A failing mutex throws std::system_error out of here.
  std::lock_guard<std::mutex> guard(lock_);
  if (printToStdout_) {
    writeAndFlush(echoStream_, line + '\n');
  }
  if (!printToFile_ || logFilePath_.empty()) {
    return 0;
  }
  // The refusal was reported once; later lines still reach the echo above but return -1 without a
  // new report.
  if (logFileRefused_) {
    return -1;
  }
  const std::string shownPath = escapeControlCharacters(logFilePath_);
  if (!logFile_.valid() && !logFileFailed_) {
    // A new log file is private to the user; an existing one keeps its
    // mode. The path comes from the environment: a link there may have been
    // planted to make us append to some other file.
    logFile_.reset(openLogFileForAppend(logFilePath_));
    // A link or a non-regular file will not go away by retrying, so the path is given up. Other
    // failures, such as a missing directory, fall through and are tried again by the next line.
    if (!logFile_.valid() && (errno == ELOOP || errno == ENXIO)) {
      logFileRefused_ = true;
      writeAndFlush(echoStream_, "Refusing to write the log file '" + shownPath + "': it is " +
                                     (errno == ELOOP ? "a symbolic link" : "not a regular file") +
                                     "\n");
      return -1;
    }
  }
  // Reached when the open just failed or when the previous line's write did. A failed write still
  // returns 0 for its own line; the next line gives this report and -1, and the one after that
  // opens the file again.
  if (!logFile_.valid() || logFileFailed_) {
    writeAndFlush(echoStream_, "Failed to open log file '" + shownPath + "'\n");
    logFile_.reset();
    logFileFailed_ = false;
    return -1;
  }
  logFileFailed_ = !writeAll(logFile_.get(), line + '\n');
  return 0;
}

bool logToStdoutRequested() {
  const char* value = std::getenv("KIVOLICD_CLIENT_LOG_TO_STDOUT");
  if (value == nullptr)
    return false;
  const std::string lowered = toLower(value);
  return lowered == "1" || lowered == "true" || lowered == "yes";
}

bool logFileFromEnvironment(std::string& path) {
  const char* value = std::getenv("KIVOLICD_CLIENT_LOG_TO_FILE");
  if (value == nullptr)
    return false;
  path = value;
  return !path.empty();
}

void applyClientLoggingEnvironment() {
  Logger& logger = Logger::instance();
  logger.disableOutputs();
  if (logToStdoutRequested())
    logger.setPrintToStdout(true);
  std::string path;
  if (logFileFromEnvironment(path)) {
    // The path goes first because setPrintToFile() logs a line at INFO, which would otherwise go
    // to the previously set file.
    logger.setLogFile(path);
    logger.setPrintToFile(true);
  }
}

}  // namespace KivoLicenseCore
