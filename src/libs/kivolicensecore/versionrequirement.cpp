#include "kivolicensecore/versionrequirement.h"

#include <cstdint>

namespace KivoLicenseCore {

namespace {

bool isSeparator(char c) {
  return c == '.' || c == '-' || c == '_';
}

bool isOperator(char c) {
  return c == '<' || c == '=' || c == '>';
}

// Reads one component starting at `pos` and leaves `pos` on its separator
// (or the end). Long components wrap in 32 bits, in a defined way.
int32_t readComponent(const std::string& text, size_t& pos) {
  uint32_t value = 0;
  while (pos < text.size() && !isSeparator(text[pos])) {
    value = value * 10u + static_cast<uint32_t>(static_cast<unsigned char>(text[pos])) -
            static_cast<uint32_t>('0');
    ++pos;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int compareVersions(const std::string& first, const std::string& second, int maximum) {
  size_t firstPos = 0;
  size_t secondPos = 0;
  int compared = 0;
  while ((firstPos < first.size() || secondPos < second.size()) &&
         (maximum == 0 || compared < maximum)) {
    const int32_t a = readComponent(first, firstPos);
    const int32_t b = readComponent(second, secondPos);
    if (a > b)
      return 1;
    if (a < b)
      return -1;
    ++firstPos;
    ++secondPos;
    ++compared;
  }
  return 0;
}

bool matchesVersionRequirement(const std::string& version, const std::string& requirement) {
  // A leading run of operators, then a version on one line; anything else is
  // a version that must be equal.
  std::string operators = "=";
  std::string required = requirement;
  size_t split = 0;
  while (split < requirement.size() && isOperator(requirement[split]))
    ++split;
  if (split > 0 && requirement.find_first_of("\r\n", split) == std::string::npos) {
    operators = requirement.substr(0, split);
    required = requirement.substr(split);
  }
  const int order = compareVersions(required, version, 0);
  if (operators.find('=') != std::string::npos && order == 0)
    return true;
  if (operators.find('<') != std::string::npos && order == 1)
    return true;
  if (operators.find('>') != std::string::npos && order == -1)
    return true;
  return false;
}

}  // namespace KivoLicenseCore
