#include "logincommand.h"

#include <cstdio>
#include <string>

#include "kivolicensecore/secretnames.h"
#include "kivolicensecore/standardstreams.h"
#include "kivolicenseservice/kivoaccount.h"
#include "output.h"
#include "passwordinput.h"
#include "processguard.h"

namespace KivoLicenseTool {

namespace {

const char kBlanks[] = " \t\r\n\v\f";

// The first word of the input, as a stream extraction `>> email` takes it: blank lines
// before it are skipped, the rest of its line is dropped (without a terminal
// the password is on the next line). False when those lines hold more than
// kMaxCredentialBytes bytes.
bool readEmail(std::string& email) {
  size_t consumed = 0;
  std::string line;
  do {
    line = KivoLicenseCore::readBoundedLine(stdin, kMaxCredentialBytes);
    consumed += line.size() + 1;
  } while (line.find_first_not_of(kBlanks) == std::string::npos && !std::feof(stdin) &&
           !std::ferror(stdin) && consumed <= kMaxCredentialBytes);
  if (line.size() > kMaxCredentialBytes || consumed > kMaxCredentialBytes + 1)
    return false;
  const size_t start = line.find_first_not_of(kBlanks);
  email = start == std::string::npos
              ? std::string()
              : line.substr(start, line.find_first_of(kBlanks, start) - start);
  return true;
}

}  // namespace

void loginCommand() {
  // From here on the process holds the password; nothing else may read its
  // memory, and no core file keeps it.
  guardProcessMemory();
  // Unbuffered: no copy of the password stays behind in a buffer of the C
  // library. Only the login reads standard input.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  const std::string lengthError =
      " is longer than " + std::to_string(kMaxCredentialBytes) + " bytes";

  KivoLicenseService::KivoAccount account;

  printPrompt("Kivo Account email: ");
  std::string email;
  if (!readEmail(email)) {
    printLine("");
    fatal("Login failed with error: Cannot login: the email line" + lengthError);
  }

  std::string password = readPassword("Kivo Account password (will not echo): ");
  printLine("");
  if (password.size() > kMaxCredentialBytes) {
    KivoLicenseCore::wipeSecret(password);
    fatal("Login failed with error: Cannot login: the password" + lengthError);
  }

  const bool loggedIn = account.login(email, password);
  KivoLicenseCore::wipeSecret(password);
  if (!loggedIn) {
    fatal("Login failed with error: " + account.errorMessage());
  }
  if (!account.writeToDisk())
    fatal(account.errorMessage());
  printLine("Successfully logged in for account " + email);
}

}  // namespace KivoLicenseTool
