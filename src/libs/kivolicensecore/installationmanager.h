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

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_INSTALLATIONMANAGER_H_
