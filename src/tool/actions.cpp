/*
 * Maps the first command-line argument to a handler and turns the outcome into an exit status.
 * run() walks kActions from the top and returns what the first matching row gives. Handlers that
 * report a bool pass through status(), the settings ones return their own code, and login and
 * version count as success once they return.
 */
#include "actions.h"

#include <cstring>

#include "kivolicensecore/logger.h"
#include "accountcommands.h"
#include "logincommand.h"
#include "output.h"
#include "querycommands.h"
#include "settingscommands.h"
#include "statuscommand.h"
#include "termscommands.h"

namespace KivoLicenseTool {

namespace {

using KivoLicenseClient::ServiceQueryKind;

// Exit statuses run opposite to bool: true becomes 0, false becomes 1.
int status(bool success) {
  return success ? 0 : 1;
}

// `run` is a plain function pointer, so a row's lambda cannot capture. It gets argv whole; an
// action's own arguments start at argv[2].
struct Action {
  const char* longName;
  const char* shortName;  // nullptr when the action has none
  int (*run)(int argc, char** argv);
};

// Compared in this order, long form before short form; whole arguments,
// byte for byte.
const Action kActions[] = {
    {"--version", "-v", [](int, char**) { return printVersion(), 0; }},
    {"--help", "-h", [](int, char**) -> int { printHelp(); }},
    {"--login", "-l", [](int, char**) { return loginCommand(), 0; }},
    {"--serverversion", "-S",
     [](int, char**) { return status(queryService(ServiceQueryKind::ServerVersion)); }},
    {"--daemonversion", "-D",
     [](int, char**) { return status(queryService(ServiceQueryKind::ServiceVersion)); }},
    {"--reservations", "-r",
     [](int, char**) { return status(queryService(ServiceQueryKind::Reservations)); }},
    {"--show-terms-and-conditions", nullptr,
     [](int, char**) { return status(showTermsAndConditions()); }},
    {"--accept-terms-and-conditions", nullptr,
     [](int, char**) { return status(acceptTermsAndConditions()); }},
    {"--settings", nullptr, [](int argc, char** argv) { return settingsAction(argc, argv); }},
    {"--get-server-address", nullptr, [](int, char**) { return getServerAddressAction(); }},
    {"--migrate-settings", nullptr,
     [](int argc, char** argv) { return migrateSettingsAction(argc, argv); }},
    {"--set-server-address", nullptr,
     [](int argc, char** argv) { return setServerAddressAction(argc, argv); }},
    {"--clear-reservations", "-c", [](int, char**) { return status(clearReservationsCommand()); }},
    {"--status", nullptr,
     [](int argc, char** argv) {
       // The count is tested first, so argv[2] is read only when present: "--status --json" has
       // argc 3 and passes true.
       return status(statusCommand(argc > 2 && std::strcmp(argv[2], "--json") == 0));
     }},
    {"--logout", nullptr, [](int, char**) { return status(logoutCommand()); }},
};

}  // namespace

int run(int argc, char** argv) {
  KivoLicenseCore::Logger& logger = KivoLicenseCore::Logger::instance();
  logger.setLogLevel(KivoLicenseCore::WARNING);
  logger.setPrintToFile(false);

  // With argc 1, argv[1] is null and must not reach strcmp below, so this relies on fatal() not
  // returning.
  if (argc < 2)
    fatal("No arguments given");
  const char* action = argv[1];
  for (const Action& candidate : kActions) {
    // The null test must come before the second strcmp, which cannot take a null shortName.
    if (std::strcmp(action, candidate.longName) == 0 ||
        (candidate.shortName != nullptr && std::strcmp(action, candidate.shortName) == 0)) {
      return candidate.run(argc, argv);
    }
  }
  fatal("Invalid parameters");
}

}  // namespace KivoLicenseTool
