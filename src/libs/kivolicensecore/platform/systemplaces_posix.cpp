// Both places come from the build, so that packagers can move them; only this
// file sees them, so changing one rebuilds one object.
#include "kivolicensecore/systemplaces.h"

#include <climits>
#include <cstdlib>

namespace KivoLicenseCore {

std::string systemServiceDirectory() {
  return KIVO_SYSTEM_SERVICE_DIR;
}

std::string systemRegistryFile() {
  return KIVO_SYSTEM_REGISTRY_FILE;
}

std::string ownProgramPath() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr)
    return std::string();
  return resolved;
}

std::string serviceProgramFileName() {
  return "kivolicd";
}

}  // namespace KivoLicenseCore
