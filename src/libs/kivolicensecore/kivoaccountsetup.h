#ifndef KIVOLICENSECORE_KIVOACCOUNTSETUP_H_
#define KIVOLICENSECORE_KIVOACCOUNTSETUP_H_

#include <string>

namespace KivoLicenseCore {
namespace KivoAccountSetup {

// Writes the account file ("[KivoAccount]", "email=", "jwt=", "u=", then an
// empty line) atomically with mode 0600, creating a missing directory with
// mode 0700. The token is stored in the clear because the service reads it.
// On failure logs the cause (tag "kivoaccountsetup") and leaves an existing
// file untouched.
bool write(const std::string& path, const std::string& email, const std::string& jwt);

}  // namespace KivoAccountSetup
}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_KIVOACCOUNTSETUP_H_
