#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/programarguments.h"

namespace {

// The C runtime's own wide split of the command line (msvcrt.dll's, which
// every program here loads anyway): the same words as its argv, only
// without the loss of the ANSI code page. CommandLineToArgvW would split
// alike but loads shell32.dll, and with it half the desktop, at every start.
struct StartupInfo {
  int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment,
                                      int expandWildcards, StartupInfo* startupInfo);

}  // namespace

namespace KivoLicenseCore {

// Should the wide split fail, the ANSI argv is still better than none.
std::vector<std::string> utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo startupInfo = {0};
  if (__wgetmainargs(&count, &wide, &environment, 0, &startupInfo) != 0 || wide == nullptr)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    arguments.push_back(narrowText(wide[i]));
  return arguments;
}

}  // namespace KivoLicenseCore
