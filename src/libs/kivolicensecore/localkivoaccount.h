#ifndef KIVOLICENSECORE_LOCALKIVOACCOUNT_H_
#define KIVOLICENSECORE_LOCALKIVOACCOUNT_H_

#include <string>

namespace KivoLicenseCore {

// A Kivo Account as it exists locally: the email and token of the last
// successful login and the text of the last failure.
class LocalKivoAccount {
 public:
  LocalKivoAccount() = default;
  virtual ~LocalKivoAccount();

  std::string errorMessage() const { return lastError; }
  bool isLoggedIn() const { return loggedIn; }

 protected:
  bool loggedIn = false;
  std::string lastError;
  std::string email;
  std::string jwt;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_LOCALKIVOACCOUNT_H_
