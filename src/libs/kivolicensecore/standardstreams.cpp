#include "kivolicensecore/standardstreams.h"

namespace KivoLicenseCore {

void writeAndFlush(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void writeStandardOutput(const std::string& text) {
  writeAndFlush(stdout, text);
}

void writeStandardError(const std::string& text) {
  writeAndFlush(stderr, text);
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
