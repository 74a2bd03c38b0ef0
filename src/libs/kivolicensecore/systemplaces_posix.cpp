// Both places come from the build, so that packagers can move them; only this
// file sees them, so changing one rebuilds one object.
#include "kivolicensecore/systemplaces.h"

namespace KivoLicenseCore {

std::string systemServiceDirectory() {
  return KIVO_SYSTEM_SERVICE_DIR;
}

std::string systemRegistryFile() {
  return KIVO_SYSTEM_REGISTRY_FILE;
}

}  // namespace KivoLicenseCore
