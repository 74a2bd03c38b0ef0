#include "kivolicensecore/programarguments.h"

namespace KivoLicenseCore {

// The bytes as given: POSIX file names and arguments need not be UTF-8.
std::vector<std::string> utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace KivoLicenseCore
