#include "servicecommandline.h"

#include <algorithm>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/toolversion.h"
#include "kivolicensecore/utils.h"
#include "serviceevents.h"
#include "servicelauncher.h"

namespace Kivolicd {

namespace {

bool isVersionText(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return false;
  for (char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                         (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_' || c == '+';
    if (!allowed)
      return false;
  }
  return true;
}

bool readMode(const std::string& mode, ServiceOptions& options, std::string& error) {
  if (mode == "on-demand") {
    options.mode = ServiceOptions::Mode::OnDemand;
  } else if (mode == "foreground") {
    options.mode = ServiceOptions::Mode::Foreground;
  } else {
    error = "Unknown mode '" + mode + "' (expected on-demand or foreground)";
    return false;
  }
  return true;
}

}  // namespace

const char* serviceVersion() {
  return KivoLicenseCore::kToolVersion;
}

const char kRegistrySection[] = "kivolicd-bundled";

bool parseCommandLine(const std::vector<std::string>& arguments, ServiceOptions& options,
                      std::string& error) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--mode") {
      if (!hasValue) {
        error = "Missing value for --mode (on-demand or foreground)";
        return false;
      }
      if (!readMode(arguments[++i], options, error))
        return false;
    } else if (argument == "--emulate-version") {
      if (!hasValue) {
        error = "Missing value for --emulate-version";
        return false;
      }
      const std::string& version = arguments[++i];
      if (!isVersionText(version)) {
        error = "Invalid version '" + version + "' for --emulate-version";
        return false;
      }
      options.emulatedVersion = version;
    } else if (argument == "--nostdout") {
      options.noStdout = true;
    } else if (argument == "--register") {
      options.registerOnly = true;
    } else if (argument == "--unregister") {
      options.unregisterOnly = true;
    } else if (argument == "--stop") {
      options.stop = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else {
      error = "Unknown argument '" + argument + "'";
      return false;
    }
  }
  return true;
}

std::string usageText() {
  return std::string("Usage: kivolicd [options]\n") + "The bundled Kivo license service " +
         serviceVersion() + ".\n\n" +
         "  --mode foreground     serve until stopped (the default)\n"
         "  --mode on-demand      also stop after on_demand_shutdown_timeout idle seconds\n"
         "  --nostdout            print nothing, not even the log\n"
         "  --emulate-version V   report version V; below 3.4.0 speak the older protocol\n"
         "  --register            add this program to the per-user installations.ini and exit\n"
         "                        (with --emulate-version, registered as that version)\n"
         "  --unregister          remove this program from the per-user installations.ini\n"
         "  --stop                stop this user's running service, wait until it has ended\n"
         "  --version             print the version and exit\n"
         "  --help                show this text\n\n" +
         stopWaysText();
}

bool registerInstallation(const std::string& registryPath, const std::string& executablePath,
                          const std::string& emulatedVersion, std::string& program,
                          std::string& error) {
  const std::string directory = KivoLicenseCore::parentDirectory(registryPath);
  if (!KivoLicenseCore::createDirectories(directory)) {
    error =
        "Cannot create directory " + directory + ": " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  std::string registered = executablePath;
  if (!emulatedVersion.empty()) {
    registered = directory + KivoLicenseCore::kPathSeparator + launcherFileName(emulatedVersion);
    if (!writeLauncher(registered, executablePath, emulatedVersion, error))
      return false;
  }
  const std::string version = emulatedVersion.empty() ? serviceVersion() : emulatedVersion;
  const KivoLicenseCore::IniEntries entries = {
      {"version", version}, {"path", registered}, {"source", "bundled"}};
  if (!KivoLicenseCore::IniFileParser(registryPath).writeSection(kRegistrySection, entries)) {
    error = "Cannot write section [" + std::string(kRegistrySection) + "] of " + registryPath;
    return false;
  }
  program = registered;
  return true;
}

std::string withoutSections(const std::string& content, const std::vector<std::string>& names) {
  std::string kept;
  bool skipping = false;
  std::string closing;
  for (const std::string& line : KivoLicenseCore::split(content, '\n')) {
    std::string trimmed = line;
    KivoLicenseCore::trim(trimmed);
    const bool header = trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
    if (header) {
      if (skipping && trimmed == closing) {
        skipping = false;
        continue;
      }
      const std::string name = trimmed.substr(1, trimmed.size() - 2);
      skipping = std::find(names.begin(), names.end(), name) != names.end();
      closing = "[/" + name + "]";
    }
    if (!skipping)
      kept += line + "\n";
  }
  return kept;
}

bool unregisterInstallation(const std::string& registryPath, const std::string& executablePath,
                            std::vector<std::string>& removed, std::string& error) {
  removed.clear();
  if (!KivoLicenseCore::fileExists(registryPath))
    return true;
  std::string content;
  if (!KivoLicenseCore::readRegularFile(registryPath, content, error)) {
    error = "Cannot read " + registryPath + ": " + error;
    return false;
  }
  KivoLicenseCore::IniSections sections;
  KivoLicenseCore::parseIniText(content, sections);
  const std::string directory = KivoLicenseCore::parentDirectory(registryPath);
  for (const auto& section : sections) {
    const auto path = section.second.find("path");
    if (path == section.second.end())
      continue;
    const bool ownLauncher = isLauncherOf(directory, path->second, executablePath);
    if (path->second == executablePath || ownLauncher)
      removed.push_back(section.first);
  }
  if (removed.empty())
    return true;
  std::string writeError;
  if (!KivoLicenseCore::writeFileAtomically(registryPath, withoutSections(content, removed),
                                            writeError)) {
    error = "Cannot rewrite " + registryPath + ": " + writeError;
    removed.clear();
    return false;
  }
  return true;
}

}  // namespace Kivolicd
