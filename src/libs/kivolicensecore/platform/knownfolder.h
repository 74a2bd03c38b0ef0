#ifndef KIVOLICENSECORE_PLATFORM_KNOWNFOLDER_H_
#define KIVOLICENSECORE_PLATFORM_KNOWNFOLDER_H_

// The shell's known folders, for the _windows.cpp files only.
#include "kivolicensecore/platform/windowsapi.h"

#include <shlobj.h>

#include <string>

namespace KivoLicenseCore {

// The shell's special folder `csidl` (CSIDL_APPDATA, CSIDL_PROGRAM_FILES, ...)
// in UTF-8, never created; "" when the system does not know the folder.
std::string knownFolder(int csidl);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_KNOWNFOLDER_H_
