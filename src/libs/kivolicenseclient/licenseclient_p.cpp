#include "kivolicenseclient/licenseclient_p.h"

#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <utility>

#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/jsonhandler.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"

#ifndef KIVO_SYSTEM_SERVICE_DIR
#define KIVO_SYSTEM_SERVICE_DIR "/opt/kivolicd/"
#endif

namespace KivoLicenseClient {

using KivoLicenseCore::LockFile;
using KivoLicenseCore::Logger;

namespace {

constexpr char kLogTag[] = "licenseclient_p";
constexpr const char* kClientLibraryVersion = KivoLicenseCore::kToolVersion;
constexpr char kApplicationName[] = "kivolicensetool";
constexpr const char* kApplicationVersion = KivoLicenseCore::kToolVersion;
constexpr char kRequestFormatVersion[] = "1.0.0";
constexpr int kPortWaitSeconds = 30;
constexpr int kClientLockWaitSeconds = 30;

std::string firstExisting(const std::string& name) {
  const std::string userPath = KivoLicenseCore::serviceDataDirectory() + name;
  if (KivoLicenseCore::fileExists(userPath)) {
    return userPath;
  }
  const std::string systemPath = std::string(KIVO_SYSTEM_SERVICE_DIR) + name;
  if (KivoLicenseCore::fileExists(systemPath)) {
    return systemPath;
  }
  return std::string();
}

}  // namespace

std::string portFilePath() {
  return firstExisting(KivoLicenseCore::kPortFileName);
}

// A port file of the system directory names a service of that file's
// owner; one that others may write could name anyone's port.
bool expectedServiceOwner(const std::string& portFile, const std::string& systemDirectory,
                          uid_t& owner, std::string& error) {
  owner = ::geteuid();
  if (portFile.empty() || portFile.compare(0, systemDirectory.size(), systemDirectory) != 0) {
    return true;
  }
  struct stat status {};
  if (::stat(portFile.c_str(), &status) != 0) {
    error = "Cannot check the port file \"" + portFile +
            "\": " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "The port file \"" + portFile + "\" may be written by other users";
    return false;
  }
  owner = status.st_uid;
  return true;
}

std::string serviceLockFilePath() {
  return firstExisting(KivoLicenseCore::kServiceLockFileName);
}

std::string clientLockFilePath() {
  return KivoLicenseCore::serviceDataDirectory() + KivoLicenseCore::kClientLockFileName;
}

std::string buildRequestLine(const std::string& operation, const std::string& user,
                             const std::string& key, const std::string& value,
                             int32_t settingsType) {
  KivoLicenseCore::RequestLine request;
  request.formatVersion = kRequestFormatVersion;
  request.operation = operation;
  request.application = kApplicationName;
  request.applicationVersion = kApplicationVersion;
  request.user = user;
  request.clientVersion = kClientLibraryVersion;
  request.key = key;
  request.value = value;
  if (operation == "set_settings") {
    request.settingsType = settingsType;
  }
  return KivoLicenseCore::encodeRequestLine(request);
}

bool isSafeRequestArgument(const std::string& text) {
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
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
  const int32_t value = KivoLicenseCore::toInt(content);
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
    Logger::instance().error(kLogTag, "Could not remove port file: %s", path.c_str());
    return false;
  }
  return true;
}

bool LicenseClientPrivate::waitForPortFile(uint16_t& port) {
  if (getDaemonPort(port)) {
    return true;
  }
  for (int i = 0; i < kPortWaitSeconds; ++i) {
    KivoLicenseCore::sleepSeconds(1);
    if (getDaemonPort(port)) {
      return true;
    }
  }
  return false;
}

bool LicenseClientPrivate::waitForClientLock() {
  bool locked = clientLock.tryLock("");
  for (int waits = 0; !locked && waits < kClientLockWaitSeconds; ++waits) {
    KivoLicenseCore::sleepSeconds(1);
    locked = clientLock.tryLock("");
  }
  return locked;
}

bool LicenseClientPrivate::startService(uint16_t& port, std::string& error) {
  Logger::instance().info(kLogTag, "License service not running, attempting startup");
  const std::string registryPath = KivoLicenseCore::installationsFilePath("");
  const std::string systemRegistryPath = KivoLicenseCore::systemInstallationsFilePath();
  KivoLicenseCore::ServiceInstallation installation;
  if (!KivoLicenseCore::findServiceInstallationInRegistries(registryPath, systemRegistryPath,
                                                            kClientLibraryVersion, installation)) {
    error = std::string(
                "Could not find license service installation matching the criteria for "
                "version \"") +
            kClientLibraryVersion +
            "\". The service version may be too old, or there is no installation registered "
            "in \"" +
            registryPath + "\".";
    error += "\n" + KivoLicenseCore::noInstallationHint(systemRegistryPath);
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  // An older installation switches the connection that is made next to the
  // older protocol form.
  compatibility.checkServiceVersion(installation.version);
  if (!KivoLicenseCore::startProcess(installation.path, {"--mode", "on-demand", "--nostdout"})) {
    error = "Could not start service process.";
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  if (waitForPortFile(port)) {
    return true;
  }
  error = "Not able to get the TCP port for license service";
  Logger::instance().error(kLogTag, "%s", error.c_str());
  return false;
}

bool LicenseClientPrivate::waitForServiceStartup(uint16_t& port, std::string& error) {
  Logger::instance().info(kLogTag,
                          "License service is being started up by another process, waiting...");
  if (!waitForClientLock()) {
    error = "Could not acquire lock file for client. Some other process might be using it.";
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  if (getDaemonPort(port)) {
    return true;
  }
  error = "Not able to get the TCP port for license service";
  Logger::instance().error(kLogTag, "%s", error.c_str());
  return false;
}

bool LicenseClientPrivate::findOrStartService(uint16_t& port, std::string& error) {
  if (getDaemonPort(port) && port != 0) {
    return true;
  }
  // In a fresh home the lock's directory does not exist yet; the lock could
  // not be taken and we would wait for a starter that is not there.
  KivoLicenseCore::createDirectories(KivoLicenseCore::parentDirectory(clientLock.path()));
  const bool starter = clientLock.tryLock("");
  const bool found = starter ? startService(port, error) : waitForServiceStartup(port, error);
  if (!found) {
    clientLock.unlock();
    Logger::instance().error(kLogTag, "%s", error.c_str());
  }
  return found;
}

bool LicenseClientPrivate::releaseClientLock(std::string& error) {
  if (!clientLock.isLocked() || clientLock.unlock()) {
    return true;
  }
  error = "Could not unlock lock file for client: " + clientLock.errorString();
  Logger::instance().error(kLogTag, "%s", error.c_str());
  return false;
}

bool LicenseClientPrivate::connectTcp(uint16_t port, int32_t attempts, std::string& error) {
  tcpClient = std::make_unique<TcpClient>("localhost", port);
  compatibility.setCompatibilityCallback([this]() {
    if (tcpClient) {
      tcpClient->setProtocolVersion(0);
    }
  });
  if (tcpClient->connect(error, attempts)) {
    return true;
  }
  tcpClient.reset();
  compatibility.setCompatibilityCallback(nullptr);
  return false;
}

bool LicenseClientPrivate::verifyServiceOwner(uint16_t port, std::string& error) {
  uid_t expected = 0;
  uid_t owner = 0;
  std::string lookupError;
  const std::string portText = std::to_string(port);
  if (!expectedServiceOwner(portFilePath(), KIVO_SYSTEM_SERVICE_DIR, expected, error)) {
    error += "; not talking to the process on port " + portText;
  } else if (!KivoLicenseCore::peerSocketOwner(tcpClient->descriptor(), owner, lookupError)) {
    error = "The owner of the process listening on port " + portText + " cannot be found (" +
            lookupError + "); not talking to it";
  } else if (owner != expected) {
    error =
        "The process listening on port " + portText + " belongs to another user; not talking to it";
  } else {
    return true;
  }
  // Closed without a byte sent: the request line names the user.
  tcpClient->abandon();
  tcpClient.reset();
  compatibility.setCompatibilityCallback(nullptr);
  return false;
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

bool LicenseClientPrivate::recoverFromStalePort(uint16_t port, int32_t attempts, bool retried,
                                                std::string& error) {
  if (isServiceRunning()) {
    if (!retried && portInformationChanged(port)) {
      Logger::instance().warning(kLogTag,
                                 "Could not connect to service port %d, but port information "
                                 "changed afterwards. Trying again..",
                                 port);
      return connectToService(error, attempts, true);
    }
    Logger::instance().error(kLogTag,
                             "Could not connect to service port %d, but service appears to be "
                             "running. Giving up...",
                             port);
    return false;
  }
  Logger::instance().warning(
      kLogTag, "Service port %d appears to be invalid, removing old information and trying again.",
      port);
  if (retried) {
    return false;
  }
  if (removePortFile()) {
    return connectToService(error, attempts, true);
  }
  error +=
      ". Service port appears to be invalid, but removing the port file failed. Please "
      "remove the file \"" +
      portFilePath() + "\" manually, and try again.";
  return false;
}

bool LicenseClientPrivate::connectToService(std::string& error, int32_t attempts, bool retried) {
  error.clear();
  if (tcpClient) {
    error = "Client already initialized";
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  compatibility.resetCompatibility();

  uint16_t port = 0;
  if (!findOrStartService(port, error) || !releaseClientLock(error)) {
    return false;
  }
  std::string tcpError;
  if (connectTcp(port, attempts, tcpError)) {
    return verifyServiceOwner(port, error);
  }
  error = "Could not initialize client socket: " + tcpError;
  // A port file holding 0 or no number: there is nothing to recover.
  if (port == 0) {
    return false;
  }
  return recoverFromStalePort(port, attempts, retried, error);
}

bool LicenseClientPrivate::sendRequest(const std::string& operation, std::string& output,
                                       const std::string& key, const std::string& value,
                                       int32_t settingsType) {
  // The service splits the line at blanks: such a text would change what the
  // request asks. Refused before a service is started or a byte is sent.
  if (!isSafeRequestArgument(key)) {
    output = "Invalid settings key: white space and control characters are not allowed";
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }
  if (!isSafeRequestArgument(value)) {
    output = "Invalid value for setting '" + key +
             "': white space and control characters are not allowed";
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }
  if (!tcpClient && !connectToService(output, 0, false)) {
    return false;
  }
  if (!KivoLicenseCore::userName(currentUser) || currentUser.empty()) {
    output = "Not able to determine username";
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }
  if (!isSafeRequestArgument(currentUser)) {
    output = "Invalid user name: white space and control characters are not allowed";
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }

  const std::string line = buildRequestLine(operation, currentUser, key, value, settingsType);
  std::string reply;
  std::string error;
  if (!exchange(line, reply, error)) {
    output = "Failed to send data: " + error;
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }

  const ServiceResponse response = parseServiceResponse(reply);
  if (applyStatus(response)) {
    output = statusRecord->statusMessage;
    return true;
  }
  // An older service rejects the header word; the check switches this
  // connection to the older form, and the features stay on until the next
  // connect, so this repeats at most once.
  if (!compatibility.isCompatibilityEnabled() &&
      compatibility.checkServiceVersion(response.serviceVersion)) {
    return sendRequest(operation, output, key, value, settingsType);
  }
  output = statusRecord->statusMessage;
  Logger::instance().error(kLogTag, "%s", KivoLicenseCore::printableForLog(output).c_str());
  return false;
}

bool LicenseClientPrivate::exchange(const std::string& requestText, std::string& reply,
                                    std::string& error) {
  if (!tcpClient) {
    error = "Client socket is disconnected";
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  if (tcpClient->request(requestText, reply)) {
    return true;
  }
  error = reply;
  return false;
}

ServiceResponse LicenseClientPrivate::parseServiceResponse(const std::string& replyText) const {
  namespace Json = KivoLicenseCore::JsonHandler;
  ServiceResponse response;
  const nlohmann::json root = Json::parse(replyText);
  Json::getEntry(root, KivoLicenseCore::kReplyServiceVersionPath, response.serviceVersion);
  Json::getEntry(root, KivoLicenseCore::kReplyMessagePath, response.statusMessage);
  Json::getEntry(root, KivoLicenseCore::kReplyCodePath, response.statusCode);
  Json::getEntry(root, KivoLicenseCore::kReplySuccessPath, response.success);
  return response;
}

bool LicenseClientPrivate::applyStatus(const ServiceResponse& response) {
  statusRecord->statusMessage = response.statusMessage;
  int32_t code = response.statusCode;
  if (!isKnownStatusCode(code)) {
    if (static_cast<uint32_t>(code) > 99) {
      Logger::instance().warning(kLogTag, "Received unknown error code: %d", code);
      code = -1;
    } else {
      code = 0;
    }
  }
  statusRecord->statusCode = code;
  return response.success && code == 0;
}

bool LicenseClientPrivate::isKnownStatusCode(int32_t code) {
  return code == -1 || code == 0 || (code >= 100 && code <= 108) || (code >= 200 && code <= 212) ||
         (code >= 300 && code <= 303);
}

}  // namespace KivoLicenseClient
