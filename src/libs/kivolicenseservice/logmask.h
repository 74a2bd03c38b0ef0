#ifndef KIVOLICENSESERVICE_LOGMASK_H_
#define KIVOLICENSESERVICE_LOGMASK_H_

#include <string>

namespace KivoLicenseService {

// Replaces the values of JSON members "password" and "jwt" and of
// "Authorization" header lines with a fixed mask, working on the text itself
// so that pieces of a body cut by a trace are covered too.
std::string maskSecrets(const std::string& text);

}  // namespace KivoLicenseService

#endif  // KIVOLICENSESERVICE_LOGMASK_H_
