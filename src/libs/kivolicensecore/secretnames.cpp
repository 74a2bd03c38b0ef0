/*
 * Spots secret keys by a lower-case substring search and zeroes secret strings in place.
 */
#include "kivolicensecore/secretnames.h"

#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

bool isSecretKey(const std::string& key) {
  const std::string lower = toLower(key);
  for (const char* name : kSecretNames) {
    if (lower.find(name) != std::string::npos)
      return true;
  }
  return false;
}

void wipeSecret(std::string& secret) {
  // Writes through volatile may not be dropped, though clear() follows at once.
  volatile char* bytes = secret.empty() ? nullptr : &secret[0];
  for (size_t i = 0; i < secret.size(); ++i)
    bytes[i] = '\0';
  secret.clear();
}

}  // namespace KivoLicenseCore
