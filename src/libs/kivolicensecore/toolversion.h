#ifndef KIVOLICENSECORE_TOOLVERSION_H_
#define KIVOLICENSECORE_TOOLVERSION_H_

namespace KivoLicenseCore {

// The tool's version. It is also the client library version of every service
// request, the base of the compatibility requirement, the version in the
// login body and the User-Agent, and the bundled service's own version.
inline constexpr char kToolVersion[] = "3.4.0";

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_TOOLVERSION_H_
