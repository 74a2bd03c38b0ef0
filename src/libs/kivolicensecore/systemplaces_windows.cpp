/*
 * Builds the two shared paths from folders that Windows reports at run time, passing on "" when a
 * folder is unknown.
 */
#include "kivolicensecore/windowsapi.h"

#include <shlobj.h>

#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/windowssupport.h"

namespace KivoLicenseCore {

namespace {

// "" when the system does not know the folder.
std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  std::string result;
  // The buffer must be freed whether or not the call succeeds; freeing null does nothing.
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder)))
    result = narrowText(folder);
  ::CoTaskMemFree(folder);
  return result;
}

}  // namespace

std::string systemServiceDirectory() {
  const std::string programFiles = knownFolder(FOLDERID_ProgramFiles);
  // Without this check an unknown folder would yield "\kivolicd\", a path on the current drive.
  return programFiles.empty() ? std::string() : programFiles + "\\kivolicd\\";
}

std::string systemRegistryFile() {
  const std::string programData = knownFolder(FOLDERID_ProgramData);
  return programData.empty() ? std::string() : programData + "\\Kivo\\kivolicd\\installations.ini";
}

}  // namespace KivoLicenseCore
