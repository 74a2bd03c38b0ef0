#ifndef KIVOLICENSECORE_PLATFORM_KNOWNFOLDER_H_
#define KIVOLICENSECORE_PLATFORM_KNOWNFOLDER_H_

// The shell's known folders, for the _windows.cpp files only.
#include "kivolicensecore/platform/windowsapi.h"

#include <shlobj.h>

#include <string>

namespace KivoLicenseCore {

// The folder `id` (FOLDERID_ProgramFiles, FOLDERID_RoamingAppData, ...) in
// UTF-8; "" when the system does not know the folder.
std::string knownFolder(REFKNOWNFOLDERID id);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_KNOWNFOLDER_H_
