#include "kivolicensecore/platform/knownfolder.h"

#include "kivolicensecore/platform/windowssupport.h"

namespace KivoLicenseCore {

// The older call needs no COM, so ole32 is never loaded for it.
std::string knownFolder(int csidl) {
  wchar_t folder[MAX_PATH] = {};
  return ::SHGetSpecialFolderPathW(nullptr, folder, csidl, FALSE) ? narrowText(folder)
                                                                  : std::string();
}

}  // namespace KivoLicenseCore
