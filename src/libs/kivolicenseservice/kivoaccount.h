#ifndef KIVOLICENSESERVICE_KIVOACCOUNT_H_
#define KIVOLICENSESERVICE_KIVOACCOUNT_H_

#include <string>

#include "kivolicensecore/localkivoaccount.h"

namespace KivoLicenseService {

// Logs a Kivo Account in at the license server and stores its token where
// the license service reads it. Neither the password nor the token is
// logged. One thread at a time.
class KivoAccount : public KivoLicenseCore::LocalKivoAccount {
 public:
  KivoAccount() = default;
  ~KivoAccount() override;

  // On false, errorMessage() says why; fields of an earlier success stay.
  bool login(const std::string& email, const std::string& password);
  // Writes userDataDirectory() + "kivoaccount.ini".
  bool writeToDisk();
};

}  // namespace KivoLicenseService

#endif  // KIVOLICENSESERVICE_KIVOACCOUNT_H_
