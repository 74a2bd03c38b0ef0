#ifndef KIVOLICENSECORE_SECRETNAMES_H_
#define KIVOLICENSECORE_SECRETNAMES_H_

#include <string>

// The names that mark a secret, shared by every place that keeps secrets out
// of the log. Pure and thread safe.
namespace KivoLicenseCore {

// Lower case; a name matches in any case.
inline constexpr const char* kSecretNames[] = {"password", "token", "jwt"};
// What a log line shows instead of a secret value.
inline constexpr char kSecretMask[] = "********";

// A settings key whose value is a secret: it holds one of kSecretNames.
bool isSecretKey(const std::string& key);

// Overwrites every byte of `secret` with zero, in a way the compiler keeps,
// then empties it (its buffer stays allocated), so that no copy of a
// password outlives its use in this buffer.
void wipeSecret(std::string& secret);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SECRETNAMES_H_
