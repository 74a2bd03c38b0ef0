#ifndef KIVOLICENSESERVICE_HTTPSETTINGS_H_
#define KIVOLICENSESERVICE_HTTPSETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KivoLicenseCore {
class Settings;
}

namespace KivoLicenseService {

enum class CertificateRevokeCheck : int32_t { Strict = 0, Auto = 1, Off = 2 };

// Where Linux distributions keep their CA bundle, in order of preference.
const std::vector<std::string>& caBundleCandidates();
// The first of `candidates` that exists; "" when none does.
std::string findCaBundle(const std::vector<std::string>& candidates = caBundleCandidates());

// The length of the "http://" or "https://" (in any case) at the start of
// `address`; 0 when it has neither.
size_t httpSchemeLength(const std::string& address);
// The URL of the server `address`: unchanged when empty or when it starts
// with http:// or https://, else behind "https://", so that an address
// given without a scheme is never reached over plain HTTP.
std::string serverUrl(const std::string& address);

// The options of every HTTPS request to the license server, read from the
// service settings. Never fails: bad values are logged (tag "httpsettings")
// and replaced by defaults.
struct HttpSettings {
  explicit HttpSettings(const KivoLicenseCore::Settings& settings);
  HttpSettings() = default;

  std::string serverAddress;  // as serverUrl() gives it
  std::string caBundlePath;   // "" for "auto"
  CertificateRevokeCheck revokeCheck = CertificateRevokeCheck::Strict;
  int32_t requestTimeout = -1;  // seconds; negative: the request's default
};

}  // namespace KivoLicenseService

#endif  // KIVOLICENSESERVICE_HTTPSETTINGS_H_
