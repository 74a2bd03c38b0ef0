#include "kivolicensecore/standardstreams.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "kivolicensecore/platform/standardstreams_p.h"

namespace KivoLicenseCore {

namespace {

// 0 while all written to standard output arrived, else the errno of the
// first write that did not.
std::atomic<int> gOutputLost{0};

void noteOutputLost(int error) {
  int none = 0;
  gOutputLost.compare_exchange_strong(none, error != 0 ? error : EIO);
}

}  // namespace

bool writeStreamBytes(std::FILE* stream, const std::string& text) {
  const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && whole;
}

bool writeAndFlush(std::FILE* stream, const std::string& text) {
  errno = 0;
  if (writeToStream(stream, text))
    return true;
  if (stream == stdout)
    noteOutputLost(errno);
  return false;
}

void writeStandardOutput(const std::string& text) {
  writeAndFlush(stdout, text);
}

void writeStandardError(const std::string& text) {
  writeAndFlush(stderr, text);
}

int exitStatusAfterOutput(int status, const char* program) {
  // A write that bypassed writeAndFlush leaves its mark on the stream.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
    noteOutputLost(errno);
  const int lost = gOutputLost.load();
  if (lost == 0)
    return status;
  writeStandardError(std::string(program) +
                     ": Cannot write to standard output: " + std::strerror(lost) + "\n");
  return 1;
}

std::string readBoundedLine(std::FILE* in, size_t limit) {
  std::string line;
  // No reallocation leaves a copy of the first characters behind.
  line.reserve(limit + 1);
  for (int c = std::getc(in); c != EOF && c != '\n'; c = std::getc(in)) {
    line += static_cast<char>(c);
    // The "\r" of a "\r\n" line end does not count.
    if (line.size() > limit + (line.back() == '\r' ? 1 : 0))
      return line;
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

}  // namespace KivoLicenseCore
