#include "kivolicensecore/platformwords.h"

namespace KivoLicenseCore {

const char* trustedOwnersWords() {
  return "you, the Administrators or SYSTEM";
}

const char* systemInstallWords() {
  return "run the kivolicensetool installer";
}

// An explicit bundle is honoured here too: behind a TLS-inspecting proxy it
// is the only way to name the proxy's CA.
const char* caBundleDescription() {
  return "Absolute path of a bundle with the root and intermediate certificates,\n"
         "which then stands in for the Windows certificate store, or \"auto\" to\n"
         "use the Windows certificate store.";
}

}  // namespace KivoLicenseCore
