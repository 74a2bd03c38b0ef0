#include "kivolicensecore/windowsapi.h"

#include <shellapi.h>

#include "kivolicensecore/programarguments.h"
#include "kivolicensecore/windowssupport.h"

namespace KivoLicenseCore {

// CommandLineToArgvW splits as the C runtime does, so only the encoding
// differs from argv; should it fail, the ANSI argv is still better than none.
std::vector<std::string> utf8Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    arguments.push_back(narrowText(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

}  // namespace KivoLicenseCore
