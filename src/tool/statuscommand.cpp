/*
 * Collects the state of the installation, the service, the settings and the account into one
 * StatusReport and prints it as text or JSON. gatherStatus() runs the collecting steps one after
 * another; each fills its own fields and adds what it finds wrong to `problems`, and a step that
 * stops early does not keep the next from running. The order matters in one place:
 * inspectService() uses the version that findInstallation() stored. Rendering only reads the
 * finished report, and the command succeeds exactly when `problems` is empty.
 */
#include "statuscommand.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "accountcommands.h"
#include "kivolicenseclient/licenseclient_p.h"
#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/standardstreams.h"
#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/toolversion.h"
#include "kivolicensecore/utils.h"
#include "output.h"

namespace KivoLicenseTool {

namespace {

using KivoLicenseClient::LicenseClientPrivate;

// The bound on the one request: "--status" is the quick look.
constexpr int kStatusReplySeconds = 2;

// Looks up the installation the tool would use, then goes through both registries for entries
// whose program is gone.
void findInstallation(StatusReport& report) {
  const std::string userRegistry = KivoLicenseCore::installationsFilePath("");
  const std::string systemRegistry = KivoLicenseCore::systemInstallationsFilePath();
  KivoLicenseCore::ServiceInstallation installation;
  const std::string ownDirectory =
      KivoLicenseCore::parentDirectory(KivoLicenseCore::ownProgramPath());
  if (KivoLicenseCore::findServiceInstallationInRegistries(
          userRegistry, systemRegistry, ownDirectory, KivoLicenseCore::kToolVersion, installation,
          &report.registryFile)) {
    report.installationFound = true;
    report.installationPath = installation.path;
    report.installationVersion = installation.version;
    // An empty registryFile after a successful search means that no registry named the
    // installation, so it was found beside the tool. Otherwise comparing paths tells which of the
    // two registries it was.
    if (report.registryFile.empty())
      report.registry = "beside the tool";
    else
      report.registry = report.registryFile == userRegistry ? "per-user" : "system";
    // A missing program is only recorded here, and whether it may be started is asked only of one
    // that exists. The loop below reports the missing file if a registration names it.
    report.programExists = KivoLicenseCore::fileExists(installation.path);
    std::string refusal;
    if (report.programExists && !KivoLicenseCore::mayStartProgram(installation.path, refusal))
      report.problems.push_back(KivoLicenseClient::notStartingText(installation.path, refusal));
  } else {
    report.problems.push_back("No service installation found: " +
                              KivoLicenseCore::noInstallationHint(systemRegistry));
  }
  // Registrations that are passed over still deserve a line: they usually
  // name a build folder that was removed.
  for (const std::string& registry : {userRegistry, systemRegistry}) {
    // Fresh for each registry, so that entries of the first are not reported again under the name
    // of the second.
    KivoLicenseCore::IniSections sections;
    // A registry that is absent or cannot be parsed is skipped without a problem.
    if (!KivoLicenseCore::fileExists(registry) ||
        !KivoLicenseCore::IniFileParser(registry).parse(sections))
      continue;
    for (const auto& section : sections) {
      const auto path = section.second.find("path");
      // Sections with no path or an empty one are ignored. One stale entry is enough to make the
      // whole status fail, even when a working installation was found above.
      if (path != section.second.end() && !path->second.empty() &&
          !KivoLicenseCore::fileExists(path->second)) {
        report.problems.push_back("The registration [" + section.first + "] in " + registry +
                                  " names " + path->second + ", which does not exist");
      }
    }
  }
}

// Asks a running service for its version over one connection; never starts
// one.
void inspectService(StatusReport& report) {
  // The checks below run from cheap to costly, and each failure returns with the fields filled so
  // far. The report therefore shows how far the inspection came: port set but ownedByUser false
  // means that connecting or the owner check failed.
  LicenseClientPrivate client;
  report.portFile = KivoLicenseClient::portFilePath();
  report.serviceRunning = client.isServiceRunning();
  uint16_t port = 0;
  const bool readable = client.getDaemonPort(port);
  // A port file that exists must give a port other than 0, whether or not the service runs.
  if (!report.portFile.empty() && (!readable || port == 0)) {
    report.problems.push_back("The port file " + report.portFile + " holds no usable port");
    return;
  }
  if (report.serviceRunning && report.portFile.empty()) {
    report.problems.push_back("The service holds its lock but has written no port file");
    return;
  }
  // Reached with a good port but no running service when a port file was left behind. The port is
  // not copied, so report.port stays 0, and serviceLine() calls the file stale because portFile is
  // set.
  if (!report.serviceRunning || port == 0)
    return;
  report.port = port;
  // Relies on findInstallation() having run before.
  if (report.installationFound)
    client.compatibility.checkServiceVersion(report.installationVersion);
  std::string error;
  if (!client.connectTcp(port, 1, error)) {
    report.problems.push_back("The service runs but does not accept connections on port " +
                              std::to_string(port) + ": " + error);
    return;
  }
  bool foreignListener = false;
  // The owner is checked before the request, so a listener that fails the check is sent nothing.
  if (!client.verifyServiceOwner(port, error, foreignListener)) {
    report.problems.push_back(error);
    return;
  }
  report.ownedByUser = true;
  // A stopped service would hold the status for the whole reply bound.
  client.tcpClient->setReplyTimeout(kStatusReplySeconds);
  // Holds the version when the request succeeds and is used as the reason when it fails. A timeout
  // gets a text of its own.
  std::string reply;
  if (client.sendRequest("daemon_version", reply, "", "", 0)) {
    report.serviceVersion = reply;
  } else if (client.tcpClient && client.tcpClient->timedOut()) {
    report.problems.push_back(KivoLicenseClient::notAnsweringText(port, kStatusReplySeconds));
  } else {
    report.problems.push_back("The service on port " + std::to_string(port) +
                              " did not tell its version: " + reply);
  }
}

// What every service action checks first: who may change the service's
// files, and whether the service folder takes the client lock.
void checkServiceFiles(StatusReport& report) {
  std::string error;
  // An untrusted folder is noted and the lock is still tried, so both problems can show in one
  // run.
  if (!KivoLicenseClient::serviceFilesTrusted(error))
    report.problems.push_back(error);
  const std::string lockPath = KivoLicenseClient::clientLockFilePath();
  // A folder not made yet is made by the first action; nothing to try here.
  if (!KivoLicenseCore::fileExists(KivoLicenseCore::parentDirectory(lockPath)))
    return;
  // Three outcomes: the lock is taken, which is fine; another process holds it, which is normal
  // while a client works and no problem; or it can be neither taken nor found held, and then the
  // error text is reported.
  KivoLicenseCore::LockFile probe(lockPath);
  if (!probe.tryLock("") && !probe.isHeldElsewhere())
    report.problems.push_back(probe.errorString());
}

void readSettings(StatusReport& report) {
  report.settingsFile = KivoLicenseCore::defaultSettingsFilePath();
  report.settingsFileExists = KivoLicenseCore::fileExists(report.settingsFile);
  // No settings file is not a problem: the address and the terms keep their defaults and the text
  // says "not created yet".
  if (!report.settingsFileExists)
    return;
  std::unordered_map<std::string, std::string> values;
  if (!KivoLicenseCore::IniFileParser(report.settingsFile)
           .parseSection(KivoLicenseCore::kLicdSection, values)) {
    report.problems.push_back("The settings file " + report.settingsFile + " cannot be read");
    return;
  }
  // operator[] gives an empty string for a missing key, so an absent address shows as "(none)" and
  // absent terms as not accepted. Only the exact text "true" counts; "True" or "1" does not.
  report.serverAddress = values["server_addr"];
  report.termsAccepted = values["terms_and_conditions_accepted"] == "true";
}

void readAccount(StatusReport& report) {
  report.accountFile = accountFilePath();
  StoredAccount account;
  std::string error;
  if (!readStoredAccount(report.accountFile, account, error)) {
    report.problems.push_back(error);
    return;
  }
  // Having no token is a normal state and adds no problem. Only the fact that there is one goes
  // into the report, never the token, and the email is taken over only together with it.
  report.loggedIn = account.hasToken;
  if (account.hasToken)
    report.accountEmail = account.email;
}

// Each text comes from a file, the environment or the service; a line feed
// in it must not start a line of its own, such as a forged "No problems
// found.".
std::string shown(const std::string& text) {
  return KivoLicenseCore::printableOnOneLine(text);
}

// Builds, for example, "running, port 8000, version 3.1, owned by this user". Parts that
// inspectService() did not reach are left out, so a service that refuses connections gives just
// "running, port 8000".
std::string serviceLine(const StatusReport& report) {
  if (!report.serviceRunning)
    return report.portFile.empty() ? "not running" : "not running (stale port file)";
  std::string line = "running";
  if (report.port != 0)
    line += ", port " + std::to_string(report.port);
  if (!report.serviceVersion.empty())
    line += ", version " + shown(report.serviceVersion);
  if (report.ownedByUser)
    line += ", owned by this user";
  return line;
}

}  // namespace

StatusReport gatherStatus() {
  // As for every client: log lines reach standard output only when asked
  // for, so that they never mix with the report or break its JSON.
  KivoLicenseCore::applyClientLoggingEnvironment();
  StatusReport report;
  report.toolVersion = KivoLicenseCore::kToolVersion;
  // The order of these calls is also the order in which the problems are listed.
  checkServiceFiles(report);
  findInstallation(report);
  inspectService(report);
  readSettings(report);
  readAccount(report);
  return report;
}

// Each value that comes from outside passes through shown(), problems included; a new line added
// here must do the same.
std::string statusText(const StatusReport& report) {
  std::string text = "kivolicensetool version: " + shown(report.toolVersion) + "\n";
  if (report.installationFound) {
    // Reads "beside the tool, no registry names one" or, for instance, "per-user registry"
    // followed by the file's path.
    const std::string where = report.registryFile.empty()
                                  ? report.registry + ", no registry names one"
                                  : report.registry + " registry " + shown(report.registryFile);
    text += "Service installation: " + shown(report.installationPath) + " (version " +
            shown(report.installationVersion) + ", " + where + ")" +
            (report.programExists ? "" : ", program missing") + "\n";
  } else {
    text += "Service installation: none\n";
  }
  text += "Service: " + serviceLine(report) + "\n";
  text += "Settings file: " + shown(report.settingsFile) +
          (report.settingsFileExists ? "" : " (not created yet)") + "\n";
  text += "License server: " +
          (report.serverAddress.empty() ? std::string("(none)") : shown(report.serverAddress)) +
          "\n";
  text +=
      "Kivo Account: " + (report.loggedIn ? shown(report.accountEmail) : "not logged in") + "\n";
  text += std::string("Terms and conditions: ") +
          (report.termsAccepted ? "accepted" : "not accepted") + "\n";
  for (const std::string& problem : report.problems)
    text += "Problem: " + shown(problem) + "\n";
  // The text ends either with at least one "Problem:" line or with this one, never with both.
  if (report.problems.empty())
    text += "No problems found.\n";
  return text;
}

std::string statusJson(const StatusReport& report) {
  using nlohmann::json;
  // A default-made json is null, so a reader can tell "not known" from a text. The settings file,
  // the account file and server_addr do not use this and appear as strings even when empty.
  const auto textOrNull = [](const std::string& text) {
    return text.empty() ? json() : json(text);
  };
  // Stays null when no installation was found, where the text says "none".
  json installation;
  if (report.installationFound) {
    installation = {{"path", report.installationPath},
                    {"version", report.installationVersion},
                    {"registry", report.registry},
                    {"registry_file", textOrNull(report.registryFile)},
                    {"program_exists", report.programExists}};
  }
  // Port 0 stands for no port and becomes null.
  const json service = {{"running", report.serviceRunning},
                        {"port_file", textOrNull(report.portFile)},
                        {"port", report.port == 0 ? json() : json(report.port)},
                        {"version", textOrNull(report.serviceVersion)},
                        {"owned_by_user", report.ownedByUser}};
  // The library turns a braced list into an object when each element is a pair that starts with a
  // string, so every entry here must keep that form. The vector of problems becomes an array, []
  // when empty.
  const json object = {
      {"tool_version", report.toolVersion},
      {"installation", installation},
      {"service", service},
      {"settings",
       {{"file", report.settingsFile},
        {"exists", report.settingsFileExists},
        {"server_addr", report.serverAddress},
        {"terms_and_conditions_accepted", report.termsAccepted}}},
      {"account",
       {{"file", report.accountFile},
        {"logged_in", report.loggedIn},
        {"email", textOrNull(report.accountEmail)}}},
      {"problems", report.problems},
      {"ok", report.problems.empty()},
  };
  // Paths and texts from files may hold anything; replace what is not UTF-8
  // rather than fail.
  return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool statusCommand(bool json) {
  const StatusReport report = gatherStatus();
  if (json) {
    // Written without printLine(), since dump() has already escaped the control characters inside
    // strings.
    KivoLicenseCore::writeStandardOutput(statusJson(report));
  } else {
    // shown() kept line feeds out of the values, so splitting cannot cut one in two.
    for (const std::string& line : KivoLicenseCore::split(statusText(report), '\n'))
      printLine(line);
  }
  return report.problems.empty();
}

}  // namespace KivoLicenseTool
