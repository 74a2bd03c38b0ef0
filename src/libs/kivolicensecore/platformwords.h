#ifndef KIVOLICENSECORE_PLATFORMWORDS_H_
#define KIVOLICENSECORE_PLATFORMWORDS_H_

// The words of the texts users read that differ between the systems, so
// that each system's texts speak of its own owners, installers and
// certificate stores. Pure; thread safe.
namespace KivoLicenseCore {

// Who besides the user may own the files isTrustedPath() accepts: "you or
// root"; "you, the Administrators or SYSTEM" on Windows.
const char* trustedOwnersWords();

// What registers an installed service in systemRegistryFile(): "install the
// kivolicensetool package"; "run the kivolicensetool installer" on Windows.
const char* systemInstallWords();

// The settings file's description of "ca_bundle_path", lines separated by
// "\n" and without a final one.
const char* caBundleDescription();

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORMWORDS_H_
