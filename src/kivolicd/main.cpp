#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "licenseservice.h"

using KivoLicenseService::ServiceOptions;

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // --nostdout silences even the complaints about the other arguments.
  const bool quiet = std::find(arguments.begin(), arguments.end(), "--nostdout") != arguments.end();
  KivoLicenseCore::Logger& logger = KivoLicenseCore::Logger::instance();
  logger.disableOutputs();

  ServiceOptions options;
  std::string error;
  if (!KivoLicenseService::parseCommandLine(arguments, options, error)) {
    if (!quiet)
      std::cerr << "kivolicd: " << error << "\nTry 'kivolicd --help'." << std::endl;
    return 2;
  }
  if (options.help) {
    if (!quiet)
      std::cout << KivoLicenseService::usageText() << std::flush;
    return 0;
  }

  if (options.registerOnly) {
    const std::string version = options.emulatedVersion.empty()
                                    ? KivoLicenseService::serviceVersion()
                                    : options.emulatedVersion;
    const std::string program = KivoLicenseService::ownExecutablePath();
    const std::string registry = KivoLicenseCore::installationsFilePath("");
    if (program.empty()) {
      if (!quiet)
        std::cerr << "kivolicd: Cannot resolve the path of this program" << std::endl;
      return 1;
    }
    if (!KivoLicenseService::registerInstallation(registry, version, program, error)) {
      if (!quiet)
        std::cerr << "kivolicd: " << error << std::endl;
      return 1;
    }
    if (!quiet) {
      std::cout << "Registered kivolicd " << version << " (" << program << ") in " << registry
                << std::endl;
    }
    return 0;
  }

  if (options.mode == ServiceOptions::Mode::Foreground && !options.noStdout)
    logger.setPrintToStdout(true);
  KivoLicenseService::LicenseService service(options, KivoLicenseCore::serviceDataDirectory());
  const int status = service.run(error);
  if (status != 0 && !quiet)
    std::cerr << "kivolicd: " << error << std::endl;
  return status;
}
