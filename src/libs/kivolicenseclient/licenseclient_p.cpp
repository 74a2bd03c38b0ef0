#include "kivolicenseclient/licenseclient_p.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "kivolicenseclient/directorywatch.h"
#include "kivolicenseclient/startupnote.h"
#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/jsonhandler.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/utils.h"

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
// The longest pause between two looks at the port file or the client lock.
constexpr std::chrono::seconds kLookInterval{1};

std::string firstExisting(const std::string& name) {
  const std::string userPath = KivoLicenseCore::serviceDataDirectory() + name;
  if (KivoLicenseCore::fileExists(userPath)) {
    return userPath;
  }
  const std::string systemPath = KivoLicenseCore::systemServiceDirectory() + name;
  if (KivoLicenseCore::fileExists(systemPath)) {
    return systemPath;
  }
  return std::string();
}

// Calls `look` at once, then whenever the service directory changes and at
// least once every kLookInterval, until it returns true or `seconds` have
// passed; the last look comes at the bound. The waits are inotify-driven
// rather than short sleeps: the service's port file and the starter's lock
// removal both show up as directory events, so a waiter looks within
// microseconds instead of up to a second late, without spinning.
bool lookUntil(const std::function<bool()>& look, int seconds, StartupNote& note) {
  using Clock = std::chrono::steady_clock;
  DirectoryWatch watch(KivoLicenseCore::serviceDataDirectory(),
                       KivoLicenseCore::kClientLockFileName);
  if (look())
    return true;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    const auto pause = std::min<Clock::duration>(kLookInterval, end - now);
    watch.waitForChange(std::chrono::ceil<std::chrono::milliseconds>(pause));
    note.update(Clock::now() - start);
    if (look())
      return true;
  }
  return false;
}

// What the tool prints for a failed request: never an empty line.
std::string failureText(const ServiceResponse& response) {
  if (!response.complete) {
    return "Unexpected reply from the license service";
  }
  if (response.statusMessage.empty()) {
    return "The license service reported a failure (code " + std::to_string(response.statusCode) +
           ") without a message";
  }
  return response.statusMessage;
}

}  // namespace

std::string portFilePath() {
  return firstExisting(KivoLicenseCore::kPortFileName);
}

// A port file of the system directory names a service of that file's
// owner; one that others may write could name anyone's port.
bool expectedServiceOwner(const std::string& portFile, const std::string& systemDirectory,
                          KivoLicenseCore::UserId& owner, std::string& error) {
  owner = KivoLicenseCore::currentUser();
  if (portFile.empty() || portFile.compare(0, systemDirectory.size(), systemDirectory) != 0) {
    return true;
  }
  KivoLicenseCore::UserId fileOwner{};
  bool writableByOthers = false;
  std::string reason;
  if (!KivoLicenseCore::fileOwner(portFile, fileOwner, writableByOthers, reason)) {
    error = "Cannot check the port file \"" + portFile + "\": " + reason;
    return false;
  }
  if (writableByOthers) {
    error = "The port file \"" + portFile + "\" may be written by other users";
    return false;
  }
  owner = fileOwner;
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

bool fitsRequestLimit(const std::string& line, std::string& error) {
  // The service counts the header word of the framed form.
  const size_t requestBytes = line.size() + sizeof(KivoLicenseCore::kProtocolHeader);
  if (requestBytes <= KivoLicenseCore::kMaxRequestBytes) {
    return true;
  }
  error = "The request is " + std::to_string(requestBytes) +
          " bytes long; the license service accepts at most " +
          std::to_string(KivoLicenseCore::kMaxRequestBytes) + " bytes";
  return false;
}

bool requestFits(const std::string& operation, const std::string& key, const std::string& value,
                 int32_t settingsType, std::string& error) {
  std::string user;
  if (!KivoLicenseCore::userName(user)) {
    return true;
  }
  return fitsRequestLimit(buildRequestLine(operation, user, key, value, settingsType), error);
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

bool LicenseClientPrivate::waitForPortFile(uint16_t& port, StartupNote& note) {
  return lookUntil([&]() { return getDaemonPort(port); }, kPortWaitSeconds, note);
}

bool LicenseClientPrivate::waitForClientLock(StartupNote& note) {
  return lookUntil([&]() { return clientLock.tryLock(""); }, kClientLockWaitSeconds, note);
}

bool LicenseClientPrivate::startService(uint16_t& port, StartupNote& note, std::string& error) {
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
            KivoLicenseCore::escapeControlCharacters(registryPath) + "\".";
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
  if (waitForPortFile(port, note)) {
    return true;
  }
  error = "Not able to get the TCP port for license service";
  Logger::instance().error(kLogTag, "%s", error.c_str());
  return false;
}

bool LicenseClientPrivate::waitForServiceStartup(uint16_t& port, StartupNote& note,
                                                 std::string& error) {
  Logger::instance().info(kLogTag,
                          "License service is being started up by another process, waiting...");
  if (!waitForClientLock(note)) {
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

bool LicenseClientPrivate::findOrStartService(uint16_t& port, std::string& error) {
  if (getDaemonPort(port) && port != 0) {
    return true;
  }
  // In a fresh home the lock's directory does not exist yet; the lock could
  // not be taken and we would wait for a starter that is not there.
  KivoLicenseCore::createDirectories(KivoLicenseCore::parentDirectory(clientLock.path()));
  const bool starter = clientLock.tryLock("");
  StartupNote note(KivoLicenseCore::kStandardErrorFd);
  bool found = false;
  if (starter) {
    found = discardUnusablePortFile(error) && startService(port, note, error);
  } else {
    found = waitForServiceStartup(port, note, error);
    // The lock is ours now; the other client may have left a port file
    // without a port.
    if (found && port == 0) {
      found = discardUnusablePortFile(error) && startService(port, note, error);
    }
  }
  note.clear();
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
  KivoLicenseCore::UserId expected{};
  KivoLicenseCore::UserId owner{};
  std::string lookupError;
  const std::string portText = std::to_string(port);
  if (!expectedServiceOwner(portFilePath(), KivoLicenseCore::systemServiceDirectory(), expected,
                            error)) {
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
      KivoLicenseCore::escapeControlCharacters(portFilePath()) + "\" manually, and try again.";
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
  // The user name and the size come first: a request that cannot be sent
  // must not start a service.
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
  if (!fitsRequestLimit(line, output)) {
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }
  if (!tcpClient && !connectToService(output, 0, false)) {
    return false;
  }

  std::string reply;
  std::string error;
  if (!exchange(line, reply, error)) {
    output = "Failed to send data: " + error;
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }

  const ServiceResponse response = parseServiceResponse(reply);
  if (applyStatus(response) && response.complete) {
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
  output = failureText(response);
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
  const bool hasMessage =
      Json::getEntry(root, KivoLicenseCore::kReplyMessagePath, response.statusMessage);
  Json::getEntry(root, KivoLicenseCore::kReplyCodePath, response.statusCode);
  const bool hasSuccess =
      Json::getEntry(root, KivoLicenseCore::kReplySuccessPath, response.success);
  response.complete = hasSuccess && hasMessage;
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
