#ifndef KIVOLICENSECLIENT_LICENSECLIENT_H_
#define KIVOLICENSECLIENT_LICENSECLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

namespace KivoLicenseClient {

// 0: the service's version, 1: the license server's version, 2: reservations.
using ServiceQueryKind = int32_t;

class LicenseClientPrivate;

// The actions' door to the license service. Construction applies the
// client's logging environment and touches no other file; init() finds,
// starts when needed and connects to the service; destruction closes the
// connection gracefully. Request operations return true when the service
// reported success; `output` holds its message, or the failure text.
// One thread.
class LicenseClient {
 public:
  LicenseClient();
  virtual ~LicenseClient();
  LicenseClient(const LicenseClient&) = delete;
  LicenseClient& operator=(const LicenseClient&) = delete;

  bool init(std::string& error, int32_t attempts);
  bool query(ServiceQueryKind kind, std::string& output);
  bool clearReservations(std::string& output);
  bool getSetting(const std::string& key, std::string& output);
  bool setSetting(const std::string& key, const std::string& value, int32_t& settingsType,
                  std::string& output);

 private:
  std::unique_ptr<LicenseClientPrivate> d_;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_LICENSECLIENT_H_
