#include "kivolicensecore/platform/windowsapi.h"

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"
#include "servicelauncher.h"

namespace Kivolicd {

namespace {

constexpr char kPrefix[] = "kivolicd-emulate-";
constexpr char kSuffix[] = ".exe";

}  // namespace

std::string launcherFileName(const std::string& version) {
  return kPrefix + version + kSuffix;
}

// A copy, not a link: the launcher lives in the user's folder, which may be
// on another volume than the program.
bool writeLauncher(const std::string& path, const std::string& executablePath,
                   const std::string& /*version*/, std::string& error) {
  if (!::CopyFileW(KivoLicenseCore::widePath(executablePath).c_str(),
                   KivoLicenseCore::widePath(path).c_str(), FALSE)) {
    KivoLicenseCore::setErrnoFromWindowsError(::GetLastError());
    error = "Cannot write the launcher: Cannot copy \"" + executablePath + "\" to \"" + path +
            "\": " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  return true;
}

// A launcher is a copy of the program: every one beside the registry was
// made from a kivolicd, so its name is what marks it.
bool isLauncherOf(const std::string& directory, const std::string& path,
                  const std::string& /*executablePath*/) {
  return KivoLicenseCore::parentDirectory(path) == directory &&
         !versionFromLauncherName(path).empty();
}

std::string versionFromLauncherName(const std::string& programPath) {
  const std::string name = KivoLicenseCore::fileName(programPath);
  const size_t prefix = sizeof(kPrefix) - 1;
  const size_t suffix = sizeof(kSuffix) - 1;
  if (name.size() <= prefix + suffix ||
      KivoLicenseCore::toLower(name.substr(0, prefix)) != kPrefix ||
      KivoLicenseCore::toLower(name.substr(name.size() - suffix)) != kSuffix)
    return std::string();
  return name.substr(prefix, name.size() - prefix - suffix);
}

}  // namespace Kivolicd
