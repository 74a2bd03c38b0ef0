/*
 * Defines the out-of-line destructors and resets; clearing a reservation restores code -1 and an
 * empty message.
 */
#include "kivolicenseclient/licenseinfo.h"

namespace KivoLicenseClient {

LicenseInfo::~LicenseInfo() = default;

void LicenseInfo::clear() {}

LicenseReservationInfo::~LicenseReservationInfo() = default;

void LicenseReservationInfo::clear() {
  statusMessage.clear();
  statusCode = -1;
  LicenseInfo::clear();
}

}  // namespace KivoLicenseClient
