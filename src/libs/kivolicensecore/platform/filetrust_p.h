#ifndef KIVOLICENSECORE_PLATFORM_FILETRUST_P_H_
#define KIVOLICENSECORE_PLATFORM_FILETRUST_P_H_

// What each platform's filetrust file lends the shared filetrust.cpp.
// Private to the library.
#include <string>

namespace KivoLicenseCore {

// One look of isTrustedPath(): the same result and `error`. `vanished` is
// set when the check failed only because an entry it had just seen was gone
// at the next step (removed or renamed meanwhile); it is cleared otherwise.
bool checkTrustedPathOnce(const std::string& path, std::string& error, bool& vanished);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_FILETRUST_P_H_
