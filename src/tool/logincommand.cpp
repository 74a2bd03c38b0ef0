#include "logincommand.h"

#include <iostream>
#include <limits>
#include <string>

#include "kivolicenseservice/kivoaccount.h"
#include "output.h"
#include "passwordinput.h"

namespace KivoLicenseTool {

void loginCommand() {
  KivoLicenseService::KivoAccount account;

  printPrompt("Kivo Account email: ");
  std::string email;
  std::cin >> email;
  // Only the first word is the email; without a terminal the password is on
  // the next line, so the rest of this one is dropped.
  std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

  const std::string password = readPassword("Kivo Account password (will not echo): ");
  printLine("");

  if (!account.login(email, password)) {
    fatal("Login failed with error: " + account.errorMessage());
  }
  if (!account.writeToDisk())
    fatal(account.errorMessage());
  printLine("Successfully logged in for account " + email);
}

}  // namespace KivoLicenseTool
