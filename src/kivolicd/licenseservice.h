#ifndef KIVOLICD_LICENSESERVICE_H_
#define KIVOLICD_LICENSESERVICE_H_

#include <mutex>
#include <string>

#include "kivolicensecore/serviceprotocol.h"
#include "kivolicenseservice/httpclient.h"
#include "kivolicenseservice/httpsettings.h"
#include "servicecommandline.h"
#include "servicesettings.h"

namespace Kivolicd {

// What the bundled service answers: one reply for the bytes of one request.
// Its files live in `dataDirectory` (trailing "/"); the settings file is
// kSettingsFileName there.
//
// Thread safety: answer() may be called from any number of threads at once;
// the settings guard themselves and requests to the license server are made
// one at a time.
class LicenseService {
 public:
  LicenseService(const ServiceOptions& options, const std::string& dataDirectory);
  LicenseService(const LicenseService&) = delete;
  LicenseService& operator=(const LicenseService&) = delete;

  // The version replies carry: the emulated one or the built one.
  const std::string& version() const { return version_; }
  ServiceSettings& settings() { return settings_; }

  // Reads the settings file, creating it from its template when missing.
  // Must succeed before answer() finds any setting. False with `error`.
  bool loadSettings(std::string& error) { return settings_.load(error); }

  // The bytes to send back for the bytes of one request: always exactly one
  // reply, in the form the service's version speaks. Never fails.
  std::string answer(const std::string& requestBytes);

 private:
  KivoLicenseCore::ServiceReply execute(const KivoLicenseCore::RequestLine& request);
  KivoLicenseCore::ServiceReply serverVersion();
  // The one HTTPS exchange: a GET of `accessPoint` on the license server.
  bool fetch(const KivoLicenseService::HttpSettings& http, const std::string& accessPoint,
             KivoLicenseService::HttpResponse& response);

  std::string version_;
  ServiceSettings settings_;
  std::mutex httpMutex_;
};

}  // namespace Kivolicd

#endif  // KIVOLICD_LICENSESERVICE_H_
