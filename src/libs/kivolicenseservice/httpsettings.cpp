/*
 * Turns the service's stored settings into the options of an HTTP request. Each value is read as
 * text and judged on its own, so a bad one costs a warning and leaves its own field at the
 * default, while the others still apply. The address and bundle helpers need no settings store and
 * can be called alone.
 */
#include "kivolicenseservice/httpsettings.h"

#include "kivolicensecore/logger.h"
#include "kivolicensecore/settings.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseService {

namespace {

constexpr char kLogTag[] = "httpsettings";
constexpr char kRevokeCheckKey[] = "certificate_revoke_check";

}  // namespace

const std::vector<std::string>& caBundleCandidates() {
  static const std::vector<std::string> candidates = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/usr/share/ssl/certs/ca-bundle.crt",
      "/usr/local/share/certs/ca-root-nss.crt",
      "/etc/ssl/cert.pem",
  };
  return candidates;
}

std::string findCaBundle(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (KivoLicenseCore::fileExists(candidate))
      return candidate;
  }
  return std::string();
}

size_t httpSchemeLength(const std::string& address) {
  for (const std::string scheme : {"http://", "https://"}) {
    // substr() stops at the end of a short address, which then just compares unequal. The order of
    // the schemes does not matter, as they differ in the fifth character.
    if (KivoLicenseCore::toLower(address.substr(0, scheme.size())) == scheme)
      return scheme.size();
  }
  return 0;
}

std::string serverUrl(const std::string& address) {
  if (address.empty() || httpSchemeLength(address) > 0)
    return address;
  return "https://" + address;
}

HttpSettings::HttpSettings(const KivoLicenseCore::Settings& settings) {
  KivoLicenseCore::Logger& logger = KivoLicenseCore::Logger::instance();

  serverAddress = serverUrl(settings.getValue("server_addr"));

  caBundlePath = settings.getValue("ca_bundle_path");
  // Other spellings, such as "AUTO", are kept as file paths.
  if (caBundlePath == "auto")
    caBundlePath.clear();

  const std::string revoke = settings.getValue(kRevokeCheckKey);
  if (revoke == "strict") {
    revokeCheck = CertificateRevokeCheck::Strict;
  } else if (revoke == "auto") {
    revokeCheck = CertificateRevokeCheck::Auto;
  } else if (revoke == "off") {
    revokeCheck = CertificateRevokeCheck::Off;
  } else {
    // revokeCheck is not assigned here and so stays Strict, the strongest choice.
    logger.warning(kLogTag, "Unknown value \"%s\" for option %s", revoke.c_str(), kRevokeCheckKey);
  }

  const std::string timeout = settings.getValue("request_timeout");
  if (!KivoLicenseCore::parseInt(timeout, requestTimeout)) {
    // The timeout is still -1 here, which leaves the request its own default.
    logger.warning(kLogTag, "Invalid setting value for request timeout: \"%s\"", timeout.c_str());
  }
}

}  // namespace KivoLicenseService
