/*
 * Answers where the service, its registry file and the running program lie on Windows. The two
 * folders are looked up at each call, and an empty lookup gives an empty string, never a path that
 * starts at the backslash.
 */
#include "kivolicensecore/platform/windowsapi.h"

#include <shlobj.h>

#include <vector>

#include "kivolicensecore/platform/knownfolder.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/systemplaces.h"

namespace KivoLicenseCore {

std::string systemServiceDirectory() {
  const std::string programFiles = knownFolder(CSIDL_PROGRAM_FILES);
  return programFiles.empty() ? std::string() : programFiles + "\\kivolicd\\";
}

std::string systemRegistryFile() {
  const std::string programData = knownFolder(CSIDL_COMMON_APPDATA);
  return programData.empty() ? std::string() : programData + "\\Kivo\\kivolicd\\installations.ini";
}

std::string ownProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return std::string();
    // A length equal to the buffer's size means a cut path, so 260 characters grow to 520, then
    // 1040.
    if (length < buffer.size())
      return narrowText(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string serviceProgramFileName() {
  return "kivolicd.exe";
}

}  // namespace KivoLicenseCore
