/*
 * Defines the virtual destructor that lets derived accounts be deleted through a base pointer.
 */
#include "kivolicensecore/localkivoaccount.h"

namespace KivoLicenseCore {

LocalKivoAccount::~LocalKivoAccount() = default;

}  // namespace KivoLicenseCore
