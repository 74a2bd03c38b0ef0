// Prints the keys of the service's settings template, one per line, so that
// the shell completions are generated from the template instead of a copy.
#include <iostream>
#include <string>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/utils.h"

int main() {
  for (const std::string& line :
       KivoLicenseCore::split(KivoLicenseCore::LicdSetup::defaultSettingsText(), '\n')) {
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos)
      continue;
    std::cout << line.substr(0, equals) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
