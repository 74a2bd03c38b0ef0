#ifndef KIVOLICENSECORE_SYSTEMPLACES_H_
#define KIVOLICENSECORE_SYSTEMPLACES_H_

#include <string>

// The places every user of the machine shares, as installed packages set
// them up. Fixed at build time on POSIX; the known folders of the system on
// Windows. Thread safe; nothing is created.
namespace KivoLicenseCore {

// The second place of the service's port file and lock, with a trailing
// separator: "/opt/kivolicd/" by default; the Program Files folder +
// "kivolicd\" on Windows.
std::string systemServiceDirectory();

// The system-wide registry of service installations: under /etc by default;
// the ProgramData folder + "Kivo\kivolicd\installations.ini" on Windows.
std::string systemRegistryFile();

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SYSTEMPLACES_H_
