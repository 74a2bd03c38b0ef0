#ifndef KIVOLICENSECLIENT_LICENSEINFO_H_
#define KIVOLICENSECLIENT_LICENSEINFO_H_

#include <cstdint>
#include <string>

namespace KivoLicenseClient {

class LicenseInfo {
 public:
  virtual ~LicenseInfo();
  virtual void clear();
};

// The status of the last reply of the license service.
class LicenseReservationInfo : public LicenseInfo {
 public:
  ~LicenseReservationInfo() override;
  // Empty message, code -1.
  void clear() override;

  std::string statusMessage;
  int32_t statusCode = -1;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_LICENSEINFO_H_
