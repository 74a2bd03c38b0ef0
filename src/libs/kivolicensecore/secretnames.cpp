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

}  // namespace KivoLicenseCore
