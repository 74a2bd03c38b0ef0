#ifndef KIVOLICENSETOOL_STATUSCOMMAND_H_
#define KIVOLICENSETOOL_STATUSCOMMAND_H_

#include <string>
#include <vector>

namespace KivoLicenseTool {

// Everything "--status" reports. Filled by gatherStatus(); printed by the
// pure statusText() and statusJson().
struct StatusReport {
  std::string toolVersion;

  bool installationFound = false;
  std::string installationPath;
  std::string installationVersion;
  std::string registry;      // "per-user", "system" or "beside the tool"; "" when none found
  std::string registryFile;  // the registry that named it; "" beside the tool
  bool programExists = false;

  bool serviceRunning = false;
  std::string portFile;        // "" when there is none
  int port = 0;                // 0: no usable port
  std::string serviceVersion;  // "" when it was not asked or did not answer
  bool ownedByUser = false;

  std::string settingsFile;
  bool settingsFileExists = false;
  std::string serverAddress;
  bool termsAccepted = false;

  std::string accountFile;
  bool loggedIn = false;
  std::string accountEmail;

  // One line per problem found; empty when everything looks usable.
  std::vector<std::string> problems;
};

// Runs the checks every service action runs first (who may change the
// service's files, whether the service folder takes the client lock), then
// looks at the registries and whether their program may be started, the
// service's lock and port file (one "daemon_version" request when a service
// runs, answered within 2 s), the settings file and the account file. Never
// starts the service and never reads out the token.
StatusReport gatherStatus();

// One "Name: value" line per item, then one "Problem: " line per problem or
// "No problems found."; each line ends with "\n". A line feed or another
// control character inside a text is shown escaped (printableOnOneLine), so
// every text stays on its line. Pure.
std::string statusText(const StatusReport& report);
// One JSON object (members listed in the manual page) and "\n". Pure.
std::string statusJson(const StatusReport& report);

// "--status" and "--status --json": prints the report; true when it found no
// problem.
bool statusCommand(bool json);

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_STATUSCOMMAND_H_
