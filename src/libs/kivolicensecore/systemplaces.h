#ifndef KIVOLICENSECORE_SYSTEMPLACES_H_
#define KIVOLICENSECORE_SYSTEMPLACES_H_

#include <string>

// The places every user of the machine shares, as installed packages set
// them up (fixed at build time on POSIX; the known folders of the system on
// Windows), and the running program's own place. Thread safe; nothing is
// created.
namespace KivoLicenseCore {

// The second place of the service's port file and lock, with a trailing
// separator: "/opt/kivolicd/" by default; the Program Files folder +
// "kivolicd\" on Windows.
std::string systemServiceDirectory();

// The system-wide registry of service installations: under /etc by default;
// the ProgramData folder + "Kivo\kivolicd\installations.ini" on Windows.
std::string systemRegistryFile();

// The resolved path of the running program; "" when it cannot be read.
std::string ownProgramPath();

// The file name of the service's program: "kivolicd" ("kivolicd.exe" on
// Windows).
std::string serviceProgramFileName();

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SYSTEMPLACES_H_
