/*
 * Hashes a string with OpenSSL's SHA256, looked up by name at run time in a library opened on
 * first use, so a library that cannot be loaded becomes a false return with an error text.
 */
#include <openssl/sha.h>

#include "kivolicensecore/sha256.h"
#include "kivolicensecore/sharedlibrary.h"

namespace KivoLicenseCore {

namespace {

decltype(&SHA256) sha256Function(std::string& error) {
  static SharedLibrary crypto(KIVO_LIBCRYPTO_NAME);
  static decltype(&SHA256) function = nullptr;
  // A function-local static is initialised once, even with several threads calling; a failed
  // lookup is therefore not retried, only reported again.
  static const bool resolved = crypto.resolve("SHA256", function);
  if (!resolved)
    error = crypto.error();
  return function;
}

}  // namespace

bool sha256(const std::string& data, std::string& digest, std::string& error) {
  static_assert(SHA256_DIGEST_LENGTH == kSha256Size, "a SHA-256 digest has 32 bytes");
  const auto function = sha256Function(error);
  if (function == nullptr)
    return false;
  unsigned char bytes[SHA256_DIGEST_LENGTH];
  function(reinterpret_cast<const unsigned char*>(data.data()), data.size(), bytes);
  digest.assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  return true;
}

}  // namespace KivoLicenseCore
