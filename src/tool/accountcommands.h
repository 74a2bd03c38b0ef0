#ifndef KIVOLICENSETOOL_ACCOUNTCOMMANDS_H_
#define KIVOLICENSETOOL_ACCOUNTCOMMANDS_H_

#include <string>

namespace KivoLicenseTool {

// The account file that the login writes and the service reads.
std::string accountFilePath();

// What the account file holds; `exists` false and the rest empty when there
// is none. False with `error` when a file exists but cannot be read.
struct StoredAccount {
  bool exists = false;
  std::string email;
  bool hasToken = false;
};
bool readStoredAccount(const std::string& path, StoredAccount& account, std::string& error);

// "--logout": removes the account file, so that no token is left on disk,
// and prints which account was logged out or that none was. A running
// service is told nothing; it reads the file as before. False (after
// printing why) only when the file cannot be read or removed.
bool logoutCommand();

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_ACCOUNTCOMMANDS_H_
