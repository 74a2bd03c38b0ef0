#ifndef KIVOLICENSECORE_INSTALLATIONMANAGER_H_
#define KIVOLICENSECORE_INSTALLATIONMANAGER_H_

#include <string>
#include <unordered_map>

namespace KivoLicenseCore {

struct ServiceInstallation {
  std::string path;
  std::string version;
  std::string source;
  std::unordered_map<std::string, std::string> extras;
};

// `path` when not empty, else serviceDataDirectory() + "installations.ini".
std::string installationsFilePath(const std::string& path);

// Chooses the installation of `clientVersion`'s major version with the
// highest version (release over preview). False, `installation` unchanged,
// when the file is unreadable or nothing matches. Writes nothing.
bool findServiceInstallation(const std::string& iniPath, const std::string& clientVersion,
                             ServiceInstallation& installation);

// The system-wide registry that an installed package writes, in the format
// of the per-user one (systemRegistryFile()).
std::string systemInstallationsFilePath();

// findServiceInstallation on `userIniPath`, and only when that chooses
// nothing, on `systemIniPath`, except that a candidate whose program may not
// be started (it does not exist) is passed over with one WARNING naming it,
// so that the next one in the same order is chosen. Both searches log as
// findServiceInstallation does. When neither chooses one and `toolDirectory`
// is not empty, the service program in it (serviceProgramFileName()) counts
// as an installation of `clientVersion`, under the same rule for starting
// it. `installation` is unchanged when nothing is chosen.
// When `chosenRegistry` is given, it receives the path of the registry
// that chose, "" for the program in `toolDirectory`.
bool findServiceInstallationInRegistries(const std::string& userIniPath,
                                         const std::string& systemIniPath,
                                         const std::string& toolDirectory,
                                         const std::string& clientVersion,
                                         ServiceInstallation& installation,
                                         std::string* chosenRegistry = nullptr);

// Whether the program `path` of an installation may be started, whichever
// way it was found: it exists, and no one but this process's user and root
// can change it or a folder above it (isTrustedPath()), since whoever can
// would have their code run as this user. False with `reason` naming the
// path that fails and why.
bool mayStartProgram(const std::string& path, std::string& reason);

// The line that tells a user who has no installation in either registry what
// to do; it names `systemIniPath`.
std::string noInstallationHint(const std::string& systemIniPath);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_INSTALLATIONMANAGER_H_
