/*
 * Shows the service terms and keeps the user's decision as a persistent setting of the license
 * service, "true" or "false". Both commands share the helper that prints the terms and the one
 * that writes the setting. The interactive command first reads the setting and asks only when the
 * terms are not yet accepted and the output is not redirected; the other stores "true" without
 * asking. Each returns true when it did its work, which includes a stored refusal.
 */
#include "termscommands.h"

#include <cstdio>
#include <string>

#include "kivolicensecore/standardstreams.h"
#include "kivolicensecore/utils.h"
#include "output.h"
#include "settingscommands.h"

namespace KivoLicenseTool {

namespace {

constexpr char kAcceptedKey[] = "terms_and_conditions_accepted";
// Far more than any answer; endless input (/dev/zero) cannot fill the memory.
constexpr size_t kMaxAnswerBytes = 4096;
constexpr char kTermsUrl[] = "https://www.kivo.example/legal/license-service-terms";

void printTermsBlock() {
  printLine(std::string("The full Terms and Conditions are available in: '") + kTermsUrl + "'");
  printLine("");
  printLine(
      "These License Service Terms apply to every person and organisation that installs or runs "
      "the Kivo License Service, and to all license reservations, settings and account data the "
      "service handles for them.");
  printLine("");
  printLine(
      "[x] I use this software in my professional capacity, on behalf of a business or "
      "institution.");
  printLine(
      "[x] I have read the License Service Terms published at the address above, I understand "
      "that the service keeps my license reservations and settings on this computer and "
      "exchanges them with the license server, and I accept these terms for myself and for the "
      "organisation I represent, for as long as I use the Kivo License Service.");
  printLine("");
}

// Stores `value` persistently; a connection failure prints its error and
// leaves `reply` empty.
bool storeAcceptance(const std::string& value, std::string& reply) {
  return setServiceSetting(kAcceptedKey, value, KivoLicenseClient::SettingPersistence::Persistent,
                           reply);
}

// A failed read and any value but the exact text "true" count as not accepted, so the user is
// asked again rather than taken to have agreed.
bool readAccepted() {
  std::string value;
  return getServiceSetting(kAcceptedKey, value) && value == "true";
}

}  // namespace

bool showTermsAndConditions() {
  printTermsBlock();
  // The reading connection is closed before the user is asked, so a slow
  // answer never holds the service.
  if (readAccepted()) {
    printLine("Terms and Conditions already accepted by user.");
    return true;
  }
  // Success here stores nothing: the terms were shown, and the acceptance stays as it was.
  if (KivoLicenseCore::isOutputRedirected()) {
    printLine(
        "Output device does not appear to be associated with a terminal. The Terms and "
        "Conditions can be accepted with the '--accept-terms-and-conditions' option.");
    return true;
  }
  printLine("Do you accept the above terms? [y|n]");
  std::string answer = KivoLicenseCore::readBoundedLine(stdin, kMaxAnswerBytes);
  KivoLicenseCore::trim(answer);
  answer = KivoLicenseCore::toLower(answer);

  // An answer such as " YES " has become "yes" by now. There is no default: an empty answer is
  // invalid too, and nothing is stored for it.
  std::string value;
  if (answer == "yes" || answer == "y") {
    value = "true";
  } else if (answer == "no" || answer == "n") {
    value = "false";
  } else {
    printLine("Invalid value '" + answer + "'");
    return false;
  }

  std::string reply;
  if (!storeAcceptance(value, reply)) {
    printLine("Failed to store Terms and Conditions acceptance: " + reply);
    return false;
  }
  printLine(value == "true" ? "Terms and Conditions accepted by user."
                            : "Terms and Conditions rejected by user.");
  return true;
}

bool acceptTermsAndConditions() {
  std::string reply;
  // Stored before anything is printed, so the closing "accepted" line never appears for an
  // acceptance that was not stored.
  if (!storeAcceptance("true", reply)) {
    printLine("Failed to store Terms and Conditions acceptance: " + reply);
    return false;
  }
  printTermsBlock();
  printLine("Terms and Conditions accepted by user.");
  return true;
}

}  // namespace KivoLicenseTool
