#ifndef KIVOLICENSECORE_PLATFORM_WINDOWSSUPPORT_H_
#define KIVOLICENSECORE_PLATFORM_WINDOWSSUPPORT_H_

// Helpers shared by the _windows.cpp files only; never installed, never seen
// by the shared code. Deliberately free of <windows.h>.
#include <string>

namespace KivoLicenseCore {

// UTF-8 to the UTF-16 of the wide Windows calls, and back.
std::wstring widePath(const std::string& utf8);
std::string narrowText(const std::wstring& wide);
std::string narrowText(const wchar_t* wide);

// Sets errno to the POSIX code closest to the Windows error `code` (from
// GetLastError), so lastSystemErrorMessage() and errno checks work alike.
void setErrnoFromWindowsError(unsigned long code);

// True for an existing folder (not a file).
bool isDirectory(const std::string& path);

// The security descriptor text (SDDL) of an object that only the current
// user, SYSTEM and the Administrators may use; "" when the user's SID cannot
// be read.
std::string privateSecurityDescriptor();

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_WINDOWSSUPPORT_H_
