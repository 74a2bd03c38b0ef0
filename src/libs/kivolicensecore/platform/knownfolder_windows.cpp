#include "kivolicensecore/platform/knownfolder.h"

#include "kivolicensecore/platform/windowssupport.h"

namespace KivoLicenseCore {

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  std::string result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder)))
    result = narrowText(folder);
  ::CoTaskMemFree(folder);
  return result;
}

}  // namespace KivoLicenseCore
