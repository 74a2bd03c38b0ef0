#include "kivolicensecore/platform/knownfolder.h"

#include "kivolicensecore/platform/windowssupport.h"

namespace KivoLicenseCore {

// The older call needs no COM: the programs need not link ole32 for it.
std::string knownFolder(int csidl) {
  wchar_t folder[MAX_PATH] = {};
  return ::SHGetSpecialFolderPathW(nullptr, folder, csidl, FALSE) ? narrowText(folder)
                                                                  : std::string();
}

}  // namespace KivoLicenseCore
