#ifndef KIVOLICENSECORE_VERSIONREQUIREMENT_H_
#define KIVOLICENSECORE_VERSIONREQUIREMENT_H_

#include <string>

namespace KivoLicenseCore {

// Compares version texts component by component; ".", "-" and "_" separate
// components, missing components count as 0, so "3.4" equals "3.4.0".
// `maximum` limits the number of compared components (0: all).
// Returns 1 when `first` is higher, -1 when `second` is higher, else 0.
// Never fails: any character adds its code minus '0' to its component.
int compareVersions(const std::string& first, const std::string& second, int maximum);

// Tests `version` against a requirement such as "<3.4.0", ">=3.0" or "3.4.0".
// Thread safe; the pattern is compiled once.
bool matchesVersionRequirement(const std::string& version, const std::string& requirement);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_VERSIONREQUIREMENT_H_
