#ifndef KIVOLICENSECORE_KIVOACCOUNTSETUP_H_
#define KIVOLICENSECORE_KIVOACCOUNTSETUP_H_

#include <string>

namespace KivoLicenseCore {
namespace KivoAccountSetup {

// Writes the account file ("[KivoAccount]", "email=", "jwt=", "u=", then an
// empty line) atomically with mode 0600, creating a missing directory with
// mode 0700. The token is stored in the clear because the service reads it.
// On failure leaves an existing file untouched and logs (tag
// "kivoaccountsetup") ERROR "Failed to create settings directory <dir>", or
// ERROR "Failed to write data in file <path>" (tag "utils") then "Failed to
// create file <path>", the cause at DEBUG.
// A value holding a control character (below 0x20, or 0x7F) is refused
// before anything is written, with ERROR "Refusing to write a value with
// control characters to <path>": a line feed would add lines and sections.
bool write(const std::string& path, const std::string& email, const std::string& jwt);

// True when `value` fits on its line of the account file: no control
// character. Pure and thread safe.
bool isStorableValue(const std::string& value);

}  // namespace KivoAccountSetup
}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_KIVOACCOUNTSETUP_H_
