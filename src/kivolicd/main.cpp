#include <algorithm>
#include <string>
#include <vector>

#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/programarguments.h"
#include "kivolicensecore/standardstreams.h"
#include "kivolicensecore/systemplaces.h"
#include "servicecommandline.h"
#include "servicelauncher.h"
#include "serviceprocess.h"

using Kivolicd::ServiceOptions;

namespace {

// Arguments, versions, folder names and system texts come from outside:
// escaped, as the tool prints them, so none of them can steer the terminal.
void printOut(const std::string& text) {
  KivoLicenseCore::writeStandardOutput(KivoLicenseCore::escapeControlCharacters(text));
}

void printError(const std::string& text) {
  KivoLicenseCore::writeStandardError(KivoLicenseCore::escapeControlCharacters(text));
}

int registerSelf(const ServiceOptions& options, bool quiet) {
  const std::string program = KivoLicenseCore::ownProgramPath();
  const std::string registry = KivoLicenseCore::installationsFilePath("");
  if (program.empty()) {
    if (!quiet)
      printError("kivolicd: Cannot resolve the path of this program\n");
    return 1;
  }
  std::string registered;
  std::string error;
  if (!Kivolicd::registerInstallation(registry, program, options.emulatedVersion, registered,
                                      error)) {
    if (!quiet)
      printError("kivolicd: " + error + "\n");
    return 1;
  }
  if (!quiet) {
    const std::string version =
        options.emulatedVersion.empty() ? Kivolicd::serviceVersion() : options.emulatedVersion;
    printOut("Registered kivolicd " + version + " (" + registered + ") in " + registry + "\n");
  }
  return 0;
}

int unregisterSelf(bool quiet) {
  const std::string program = KivoLicenseCore::ownProgramPath();
  const std::string registry = KivoLicenseCore::installationsFilePath("");
  std::vector<std::string> removed;
  std::string error;
  if (program.empty()) {
    error = "Cannot resolve the path of this program";
  } else if (Kivolicd::unregisterInstallation(registry, program, removed, error)) {
    if (!quiet && removed.empty())
      printOut("kivolicd (" + program + ") was not registered in " + registry + "\n");
    for (const std::string& section : removed) {
      if (!quiet)
        printOut("Unregistered [" + section + "] (" + program + ") from " + registry + "\n");
    }
    return 0;
  }
  if (!quiet)
    printError("kivolicd: " + error + "\n");
  return 1;
}

int runCommandLine(int argc, char** argv) {
  const std::vector<std::string> commandLine = KivoLicenseCore::utf8Arguments(argc, argv);
  const std::vector<std::string> arguments(commandLine.begin() + (commandLine.empty() ? 0 : 1),
                                           commandLine.end());
  // --nostdout silences even the complaints about the other arguments.
  const bool quiet = std::find(arguments.begin(), arguments.end(), "--nostdout") != arguments.end();
  KivoLicenseCore::Logger& logger = KivoLicenseCore::Logger::instance();
  logger.disableOutputs();

  ServiceOptions options;
  std::string error;
  if (!Kivolicd::parseCommandLine(arguments, options, error)) {
    if (!quiet)
      printError("kivolicd: " + error + "\nTry 'kivolicd --help'.\n");
    return 2;
  }
  if (options.emulatedVersion.empty())
    options.emulatedVersion = Kivolicd::versionFromLauncherName(KivoLicenseCore::ownProgramPath());
  if (options.help) {
    if (!quiet)
      printOut(Kivolicd::usageText());
    return 0;
  }

  if (options.version) {
    if (!quiet)
      printOut(
          "kivolicd " +
          (options.emulatedVersion.empty() ? Kivolicd::serviceVersion() : options.emulatedVersion) +
          "\n");
    return 0;
  }
  if (options.registerOnly)
    return registerSelf(options, quiet);
  if (options.unregisterOnly)
    return unregisterSelf(quiet);
  if (options.stop) {
    std::string message;
    const int status =
        Kivolicd::stopService(KivoLicenseCore::serviceDataDirectory(), message, error);
    if (!quiet && status == 0)
      KivoLicenseCore::writeStandardOutput(message + "\n");
    else if (!quiet)
      KivoLicenseCore::writeStandardError("kivolicd: " + error + "\n");
    return status;
  }

  if (options.mode == ServiceOptions::Mode::Foreground && !options.noStdout)
    logger.setPrintToStdout(true);
  const int status = Kivolicd::runService(options, KivoLicenseCore::serviceDataDirectory(), error);
  // A client that starts the service on demand keeps its standard error as
  // the start-up log: the reason it did not start goes there even so.
  const bool onDemand = options.mode == ServiceOptions::Mode::OnDemand;
  if (status != 0 && (!quiet || onDemand))
    printError("kivolicd: " + error + "\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  return KivoLicenseCore::exitStatusAfterOutput(runCommandLine(argc, argv), "kivolicd");
}
