/*
 * Returns fixed phrases worded for POSIX systems; they are string literals, so callers may keep
 * the pointers for the program's whole life and must not free them.
 */
#include "kivolicensecore/platformwords.h"

namespace KivoLicenseCore {

const char* trustedOwnersWords() {
  return "you or root";
}

const char* systemInstallWords() {
  return "install the kivolicensetool package";
}

const char* caBundleDescription() {
  return "Absolute path of a bundle with the root and intermediate certificates,\n"
         "or \"auto\" to look for one. Without a bundle, /etc/ssl/certs is used.\n"
         "Linux only.";
}

}  // namespace KivoLicenseCore
