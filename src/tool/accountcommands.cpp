#include "accountcommands.h"

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/kivoaccountsetup.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/utils.h"
#include "output.h"

namespace KivoLicenseTool {

std::string accountFilePath() {
  return KivoLicenseCore::userDataDirectory() + KivoLicenseCore::KivoAccountSetup::kFileName;
}

bool readStoredAccount(const std::string& path, StoredAccount& account, std::string& error) {
  account = StoredAccount();
  if (!KivoLicenseCore::fileExists(path))
    return true;
  std::string content;
  if (!KivoLicenseCore::readRegularFile(path, content, error)) {
    error = "Cannot read the account file " + path + ": " + error;
    return false;
  }
  KivoLicenseCore::IniSections sections;
  KivoLicenseCore::parseIniText(content, sections);
  const KivoLicenseCore::IniEntries& entries = sections["KivoAccount"];
  const auto email = entries.find("email");
  const auto token = entries.find("jwt");
  account.exists = true;
  account.email = email == entries.end() ? std::string() : email->second;
  account.hasToken = token != entries.end() && !token->second.empty();
  return true;
}

// Removing the file rather than rewriting it without the token: nothing in
// it is of use once the token is gone, a removal leaves no copy of the token
// behind in a temporary file, and the service already treats a missing file
// as "not logged in". Copies a killed login left behind go too.
bool logoutCommand() {
  const std::string path = accountFilePath();
  StoredAccount account;
  std::string error;
  if (!readStoredAccount(path, account, error)) {
    printLine(error);
    return false;
  }
  KivoLicenseCore::KivoAccountSetup::removeTemporaryFiles(path);
  if (account.exists && !KivoLicenseCore::removeFile(path)) {
    // Gone meanwhile is as good as removed.
    const std::string reason = KivoLicenseCore::lastSystemErrorMessage();
    if (KivoLicenseCore::fileExists(path)) {
      printLine("Cannot remove the account file " + path + ": " + reason);
      return false;
    }
  }
  if (account.hasToken) {
    printLine("Logged out of the Kivo Account " +
              (account.email.empty() ? std::string("(no email stored)") : account.email) + ".");
  } else {
    printLine("No Kivo Account was logged in.");
  }
  return true;
}

}  // namespace KivoLicenseTool
