#ifndef KIVOLICENSECORE_SHA256_H_
#define KIVOLICENSECORE_SHA256_H_

#include <string>

namespace KivoLicenseCore {

constexpr size_t kSha256Size = 32;

// The SHA-256 digest of `data`, kSha256Size bytes, by the system's own
// cryptography: libcrypto on Linux, loaded on the first call so that
// programs that hash nothing do not pay for it; CNG (BCrypt) on Windows.
// False with `error` when it cannot be loaded. Thread safe.
bool sha256(const std::string& data, std::string& digest, std::string& error);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SHA256_H_
