#include "support/logcapture.h"

#include <iostream>

#include "support/process.h"

namespace KivoTest {

using KivoLicenseCore::Logger;

namespace {

// "YYYY-mm-dd HH:MM:SS "
constexpr std::string::size_type kTimeStampLength = 20;

}  // namespace

LogCapture::LogCapture(int32_t level) : savedLevel_(Logger::instance().logLevel()) {
  savedBuffer_ = std::cout.rdbuf(captured_.rdbuf());
  Logger& logger = Logger::instance();
  logger.setPrintToStdout(true);
  logger.setLogLevel(level);
  start_ = captured_.str().size();
}

LogCapture::~LogCapture() {
  // Still captured: the logger reports the change.
  Logger::instance().setLogLevel(savedLevel_);
  std::cout.rdbuf(savedBuffer_);
}

std::string LogCapture::text() const {
  return captured_.str().substr(start_);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  for (const std::string& line : KivoTest::lines(text())) {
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
  captured_.str("");
  start_ = 0;
}

}  // namespace KivoTest
