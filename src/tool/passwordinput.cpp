#include "passwordinput.h"

namespace KivoLicenseTool {

std::string readBoundedLine(std::istream& in) {
  std::string line;
  // No reallocation leaves a copy of the first characters behind.
  line.reserve(kMaxCredentialBytes + 1);
  for (int c = in.get(); c != std::char_traits<char>::eof() && c != '\n'; c = in.get()) {
    line += static_cast<char>(c);
    // The "\r" of a "\r\n" line end does not count.
    if (line.size() > kMaxCredentialBytes + (line.back() == '\r' ? 1 : 0))
      return line;
  }
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

}  // namespace KivoLicenseTool
