/*
 * Computes a SHA-256 digest through the Windows CNG API: it opens the provider, creates, feeds and
 * finishes one hash object, and writes to the caller's digest only after all steps have succeeded.
 */
#include "kivolicensecore/platform/windowsapi.h"

#include <bcrypt.h>

#include "kivolicensecore/sha256.h"

namespace KivoLicenseCore {

bool sha256(const std::string& data, std::string& digest, std::string& error) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    error = "Cannot open the SHA-256 provider";
    return false;
  }
  unsigned char bytes[kSha256Size];
  BCRYPT_HASH_HANDLE hash = nullptr;
  const bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
                  BCRYPT_SUCCESS(::BCryptHashData(
                      hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                      static_cast<ULONG>(data.size()), 0)) &&
                  BCRYPT_SUCCESS(::BCryptFinishHash(hash, bytes, sizeof(bytes), 0));
  // When creation failed the handle is still null and there is nothing to destroy. The hash goes
  // before the provider it was created from.
  if (hash != nullptr)
    ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    error = "Cannot compute a SHA-256 digest";
    return false;
  }
  digest.assign(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  return true;
}

}  // namespace KivoLicenseCore
