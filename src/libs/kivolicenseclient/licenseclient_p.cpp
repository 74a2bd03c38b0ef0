// The service's files and how far they are trusted: the port file, the lock
// files, the checks of who may change them, and reading the port. Starting
// the service, connecting and the request itself are in the files beside
// this one (licenseclient_start.cpp, _connect.cpp, _request.cpp).
#include "kivolicenseclient/licenseclient_p.h"

#include <memory>
#include <mutex>
#include <set>

#include "kivolicensecore/filetrust.h"
#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/platformwords.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseClient {

using KivoLicenseCore::LockFile;
using KivoLicenseCore::Logger;

namespace {

// The paths are looked up many times while a client waits; one warning each.
void warnOncePerProcess(const std::string& path, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> guard(mutex);
  if (warned.insert(path).second) {
    Logger::instance().warning(kClientLogTag, "Ignoring \"%s\": %s", path.c_str(), reason.c_str());
  }
}

}  // namespace

// Whoever can change these files chooses the program that is started, the
// settings it runs with and the process that gets the user's requests.
bool serviceFilesTrusted(std::string& error) {
  const std::string directory = KivoLicenseCore::serviceDataDirectory();
  for (const std::string& path :
       {KivoLicenseCore::installationsFilePath(""), KivoLicenseCore::defaultSettingsFilePath(),
        directory + KivoLicenseCore::kPortFileName}) {
    std::string reason;
    if (!KivoLicenseCore::isTrustedPath(path, reason)) {
      error = "Not using the license service files: " +
              KivoLicenseCore::escapeControlCharacters(reason) +
              "; they and their folders must belong to " + KivoLicenseCore::trustedOwnersWords() +
              " and be writable by no one else";
      Logger::instance().error(kClientLogTag, "%s", error.c_str());
      return false;
    }
  }
  return true;
}

bool trustedSystemServiceFile(const std::string& file, const std::string& systemDirectory,
                              std::string& error) {
  return KivoLicenseCore::onlyAdministratorsMayChange(systemDirectory, error) &&
         KivoLicenseCore::onlyAdministratorsMayChange(file, error);
}

std::string serviceFilePath(const std::string& name, const std::string& systemDirectory) {
  const std::string userPath = KivoLicenseCore::serviceDataDirectory() + name;
  if (KivoLicenseCore::fileExists(userPath)) {
    return userPath;
  }
  const std::string systemPath = systemDirectory + name;
  if (!KivoLicenseCore::fileExists(systemPath)) {
    return std::string();
  }
  std::string reason;
  if (trustedSystemServiceFile(systemPath, systemDirectory, reason)) {
    return systemPath;
  }
  warnOncePerProcess(systemPath, reason);
  return std::string();
}

namespace {

// The system directory is asked for only when the user's own file is
// missing: on Windows finding it loads the shell, which costs a warm call
// more than its whole exchange with the service.
std::string serviceFileOfEitherPlace(const char* name) {
  const std::string userPath = KivoLicenseCore::serviceDataDirectory() + name;
  return KivoLicenseCore::fileExists(userPath)
             ? userPath
             : serviceFilePath(name, KivoLicenseCore::systemServiceDirectory());
}

}  // namespace

std::string portFilePath() {
  return serviceFileOfEitherPlace(KivoLicenseCore::kPortFileName);
}

std::string systemDirectoryFor(const std::string& serviceFile) {
  const std::string userDirectory = KivoLicenseCore::serviceDataDirectory();
  return serviceFile.empty() || serviceFile.compare(0, userDirectory.size(), userDirectory) == 0
             ? std::string()
             : KivoLicenseCore::systemServiceDirectory();
}

// Checked again at connect time: the file may have changed since it was read.
bool expectedServiceOwner(const std::string& portFile, const std::string& systemDirectory,
                          KivoLicenseCore::UserId& owner, std::string& error) {
  owner = KivoLicenseCore::currentUser();
  if (portFile.empty() || systemDirectory.empty() ||
      portFile.compare(0, systemDirectory.size(), systemDirectory) != 0) {
    return true;
  }
  return trustedSystemServiceFile(portFile, systemDirectory, error) &&
         KivoLicenseCore::systemServiceUser(portFile, owner, error);
}

std::string serviceLockFilePath() {
  return serviceFileOfEitherPlace(KivoLicenseCore::kServiceLockFileName);
}

std::string clientLockFilePath() {
  return KivoLicenseCore::serviceDataDirectory() + KivoLicenseCore::kClientLockFileName;
}

LicenseClientPrivate::LicenseClientPrivate()
    : clientLock(clientLockFilePath()), statusRecord(std::make_unique<LicenseReservationInfo>()) {
  KivoLicenseCore::applyClientLoggingEnvironment();
  compatibility.setVersionRequirement(KivoLicenseCore::kOlderProtocolRequirement);
}

LicenseClientPrivate::~LicenseClientPrivate() {
  if (tcpClient) {
    tcpClient.reset();
    compatibility.setCompatibilityCallback(nullptr);
    statusRecord->clear();
  }
  statusRecord.reset();
  // clientLock and then compatibility go with the members.
}

bool LicenseClientPrivate::getDaemonPort(uint16_t& port) {
  const std::string path = portFilePath();
  if (path.empty()) {
    KIVO_LOG_DEBUG("Could not find service port file \"%s\"", path.c_str());
    return false;
  }
  std::string content;
  if (!KivoLicenseCore::readFileRaw(path, content) || content.empty()) {
    KIVO_LOG_DEBUG("Could not read service port file \"%s\"", path.c_str());
    return false;
  }
  KivoLicenseCore::trim(content);
  // Digits only: "8080junk" must not name port 8080.
  const int32_t value = KivoLicenseCore::toInt(content, KivoLicenseCore::IntSyntax::Digits);
  // Wrapping a larger number into 16 bits would name some unrelated local
  // program, which would then get the request line with the user's name.
  if (value < 1 || value > 65535) {
    if (value != 0) {
      KIVO_LOG_DEBUG("Service port file \"%s\" holds no valid port: %d", path.c_str(), value);
    }
    port = 0;
  } else {
    port = static_cast<uint16_t>(value);
  }
  return true;
}

bool LicenseClientPrivate::removePortFile() {
  const std::string path = portFilePath();
  if (path.empty()) {
    KIVO_LOG_DEBUG("Skipping removal of port file with empty path");
    return true;
  }
  if (KivoLicenseCore::fileExists(path) && !KivoLicenseCore::deleteFile(path)) {
    Logger::instance().error(kClientLogTag, "Could not remove port file: %s", path.c_str());
    return false;
  }
  return true;
}

bool LicenseClientPrivate::isServiceRunning() {
  const std::string serviceLockPath = serviceLockFilePath();
  if (serviceLockPath.empty()) {
    return false;
  }
  // Taking the lock never disturbs a running service, which holds it. When
  // it is taken nobody runs there, and dropping the probe removes the dead
  // service's lock file.
  LockFile probe(serviceLockPath);
  return !probe.tryLock("");
}

bool LicenseClientPrivate::portInformationChanged(uint16_t usedPort) {
  uint16_t currentPort = 0;
  return !getDaemonPort(currentPort) || (currentPort != 0 && currentPort != usedPort);
}

// A port file without a usable port would be read again once a started
// service is up, before the service has replaced it. Called with the client
// lock held, so no other client starts a service meanwhile.
bool LicenseClientPrivate::discardUnusablePortFile(std::string& error) {
  const std::string path = portFilePath();
  if (path.empty()) {
    return true;
  }
  const std::string shownPath = KivoLicenseCore::escapeControlCharacters(path);
  if (isServiceRunning()) {
    error = "The license service is running, but its port file \"" + shownPath +
            "\" holds no usable port";
    return false;
  }
  if (!removePortFile()) {
    error = "The port file \"" + shownPath +
            "\" holds no usable port and cannot be removed. Please remove it manually, and "
            "try again.";
    return false;
  }
  return true;
}

}  // namespace KivoLicenseClient
