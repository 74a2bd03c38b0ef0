/*
 * Lends the logger a temporary file as its echo stream and reads that file back on demand.
 * Clearing truncates nothing: it moves a start offset to the end of the file, and text() rereads
 * the whole file and cuts off what lies before the offset. The other queries build on text(), so
 * they see the same range.
 */
#include "support/logcapture.h"

#include <stdexcept>

#include "support/process.h"

namespace KivoTest {

using KivoLicenseCore::Logger;

namespace {

// "YYYY-mm-dd HH:MM:SS "
constexpr std::string::size_type kTimeStampLength = 20;

}  // namespace

LogCapture::LogCapture(int32_t level)
    : file_(std::tmpfile()), savedLevel_(Logger::instance().logLevel()) {
  // Throws before the logger is touched, so there is nothing to restore.
  if (file_ == nullptr)
    throw std::runtime_error("cannot create a file to capture the log in");
  Logger& logger = Logger::instance();
  savedStream_ = logger.setEchoStream(file_);
  logger.setPrintToStdout(true);
  logger.setLogLevel(level);
  clear();
}

LogCapture::~LogCapture() {
  // Still captured: the logger reports the change.
  Logger::instance().setLogLevel(savedLevel_);
  // Must precede the fclose(), or the logger would keep a closed stream.
  Logger::instance().setEchoStream(savedStream_);
  std::fclose(file_);
}

std::string LogCapture::text() const {
  std::string text;
  std::rewind(file_);
  char buffer[4096];
  for (size_t count; (count = std::fread(buffer, 1, sizeof(buffer), file_)) > 0;)
    text.append(buffer, count);
  // The logger's next line goes after what was read.
  std::fseek(file_, 0, SEEK_END);
  return text.substr(start_);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  for (const std::string& line : KivoTest::lines(text())) {
    // A line of 20 characters or fewer stays whole.
    result.push_back(line.size() > kTimeStampLength ? line.substr(kTimeStampLength) : line);
  }
  return result;
}

bool LogCapture::has(const std::string& part) const {
  return text().find(part) != std::string::npos;
}

int LogCapture::count(const std::string& part) const {
  return static_cast<int>(countOf(text(), part));
}

void LogCapture::clear() {
  std::fflush(file_);
  start_ = static_cast<std::string::size_type>(std::ftell(file_));
}

}  // namespace KivoTest
