#include "kivolicensecore/installationmanager.h"

#include <utility>
#include <vector>

#include "kivolicensecore/filetrust.h"
#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/platformwords.h"
#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/utils.h"
#include "kivolicensecore/versionrequirement.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "installationmanager";

struct Candidate {
  ServiceInstallation installation;
  bool preview = false;
};

// Numeric order of the versions, then a release over a preview; byte order
// only separates equal versions written differently ("3.4" and "3.4.0").
bool isBetter(const Candidate& a, const Candidate& b) {
  const int order = compareVersions(a.installation.version, b.installation.version, 0);
  if (order != 0) {
    return order > 0;
  }
  if (a.preview != b.preview) {
    return !a.preview;
  }
  return a.installation.version > b.installation.version;
}

bool findInstallation(const std::string& iniPath, const std::string& clientVersion,
                      bool requireProgram, ServiceInstallation& installation);

}  // namespace

std::string installationsFilePath(const std::string& path) {
  if (!path.empty()) {
    return path;
  }
  return serviceDataDirectory() + "installations.ini";
}

bool findServiceInstallation(const std::string& iniPath, const std::string& clientVersion,
                             ServiceInstallation& installation) {
  return findInstallation(iniPath, clientVersion, false, installation);
}

namespace {

// The installation that the section `name` of `iniPath` names, when it may
// serve a client of `clientVersion`. False, after a warning for a section
// that lacks its version or path or whose program is gone, when it may not.
bool readCandidate(const std::string& iniPath, const std::string& name, const IniEntries& entries,
                   const std::string& clientVersion, bool requireProgram, Candidate& candidate) {
  Logger& logger = Logger::instance();
  for (const auto& entry : entries) {
    if (entry.first == "version") {
      candidate.installation.version = entry.second;
    } else if (entry.first == "path") {
      candidate.installation.path = entry.second;
    } else if (entry.first == "source") {
      candidate.installation.source = entry.second;
    } else {
      candidate.installation.extras.insert(entry);
    }
  }
  if (candidate.installation.version.empty()) {
    logger.warning(kLogTag, "Misconfiguration in '%s'. Version not found for: %s", iniPath.c_str(),
                   name.c_str());
    return false;
  }
  if (candidate.installation.path.empty()) {
    logger.warning(kLogTag, "Misconfiguration in '%s'. Path not found for: %s", iniPath.c_str(),
                   name.c_str());
    return false;
  }
  if (compareVersions(candidate.installation.version, clientVersion, 1) != 0) {
    return false;
  }
  // A build folder removed since its kivolicd registered itself must not
  // hide an installation that still exists.
  if (requireProgram && !fileExists(candidate.installation.path)) {
    logger.warning(kLogTag,
                   "Skipping the License Service installation '%s' in '%s': its program %s "
                   "does not exist",
                   name.c_str(), iniPath.c_str(), candidate.installation.path.c_str());
    return false;
  }
  auto preview = candidate.installation.extras.find("preview");
  candidate.preview = preview != candidate.installation.extras.end() && preview->second == "true";
  return true;
}

bool findInstallation(const std::string& iniPath, const std::string& clientVersion,
                      bool requireProgram, ServiceInstallation& installation) {
  Logger& logger = Logger::instance();
  IniSections sections;
  if (!IniFileParser(iniPath).parse(sections)) {
    logger.error(kLogTag, "Unable to find License Service installation from: %s", iniPath.c_str());
    return false;
  }

  bool found = false;
  Candidate best;
  for (const auto& section : sections) {
    Candidate candidate;
    if (!readCandidate(iniPath, section.first, section.second, clientVersion, requireProgram,
                       candidate)) {
      continue;
    }
    // ">=": of two sections with the same version text and kind, the later one wins.
    if (!found || !isBetter(best, candidate)) {
      best = std::move(candidate);
      found = true;
    }
  }

  if (!found) {
    logger.warning(kLogTag,
                   "Service version matching the version requirement of the client library %s "
                   "version could not be found from: %s",
                   clientVersion.c_str(), iniPath.c_str());
    return false;
  }
  logger.info(kLogTag,
              "Service version matched the version requirement of client library %s version, "
              "found service installation %s from: %s",
              clientVersion.c_str(), best.installation.version.c_str(),
              best.installation.path.c_str());
  installation = std::move(best.installation);
  return true;
}

// A registry that exists but cannot be read (too many open files, say) may
// name an installation: the service beside the tool must not stand in for it.
bool readableIfPresent(const std::string& path) {
  std::string content;
  std::string reason;
  return !fileExists(path) || readRegularFile(path, content, reason);
}

}  // namespace

std::string systemInstallationsFilePath() {
  return systemRegistryFile();
}

bool findServiceInstallationInRegistries(const std::string& userIniPath,
                                         const std::string& systemIniPath,
                                         const std::string& toolDirectory,
                                         const std::string& clientVersion,
                                         ServiceInstallation& installation,
                                         std::string* chosenRegistry) {
  for (const std::string* registry : {&userIniPath, &systemIniPath}) {
    if (findInstallation(*registry, clientVersion, true, installation)) {
      if (chosenRegistry != nullptr)
        *chosenRegistry = *registry;
      return true;
    }
  }
  if (toolDirectory.empty() || !readableIfPresent(userIniPath) || !readableIfPresent(systemIniPath))
    return false;
  // An unpacked archive or a build tree holds the tool and the service of
  // one version side by side, with nobody to register them. Whether it may
  // be started is decided as for a registered one, by mayStartProgram().
  const std::string program = toolDirectory + kPathSeparator + serviceProgramFileName();
  if (!fileExists(program))
    return false;
  Logger::instance().info(kLogTag,
                          "No registry names a service installation; using %s beside the tool",
                          program.c_str());
  installation = ServiceInstallation();
  installation.path = program;
  installation.version = clientVersion;
  if (chosenRegistry != nullptr)
    chosenRegistry->clear();
  return true;
}

bool mayStartProgram(const std::string& path, std::string& reason) {
  if (!fileExists(path)) {
    reason = "\"" + path + "\" does not exist";
    return false;
  }
  return isTrustedPath(path, reason);
}

std::string noInstallationHint(const std::string& systemIniPath) {
  return std::string("Run \"kivolicd --register\" to register a service for this user, or ") +
         systemInstallWords() + ", which registers its service in \"" + systemIniPath + "\".";
}

}  // namespace KivoLicenseCore
