#include "kivolicenseclient/licenseclient_p.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kivolicenseclient/directorywatch.h"
#include "kivolicenseclient/startupnote.h"
#include "kivolicensecore/childprocess.h"
#include "kivolicensecore/filetrust.h"
#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/jsonhandler.h"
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

constexpr char kLogTag[] = "licenseclient_p";
constexpr const char* kClientLibraryVersion = KivoLicenseCore::kToolVersion;
constexpr char kApplicationName[] = "kivolicensetool";
constexpr const char* kApplicationVersion = KivoLicenseCore::kToolVersion;
constexpr char kRequestFormatVersion[] = "1.0.0";
constexpr int kPortWaitSeconds = 30;
constexpr int kClientLockWaitSeconds = 30;
// The started service's standard error, beside its other files.
constexpr char kStartLogFileName[] = "kivolicd-start.log";
// The longest pause between two looks at the port file or the client lock.
constexpr std::chrono::seconds kLookInterval{1};

// The paths are looked up many times while a client waits; one warning each.
void warnOncePerProcess(const std::string& path, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> guard(mutex);
  if (warned.insert(path).second) {
    Logger::instance().warning(kLogTag, "Ignoring \"%s\": %s", path.c_str(), reason.c_str());
  }
}

// The pauses before the first looks. A service is normally up within a few
// milliseconds, and a directory watch is dear to let go of: the kernel waits
// for a grace period (over 10 ms) when one is destroyed, and that would fall
// on the path the user waits for. So the watch comes only when the wait
// grows long: after kQuickPhase, when a grace period is small beside it.
// The starter of a service looks every quarter millisecond while the service
// normally comes up, since every pause it oversleeps is the user's; waiters
// for another client's start are many at times and start at a millisecond,
// so that their wake-ups do not slow the start they wait for. Both then
// double their pause every third look, up to kLongestQuickPause.
constexpr std::chrono::milliseconds kQuickPhase{250};
constexpr std::chrono::microseconds kLongestQuickPause{16000};

std::chrono::microseconds quickPause(size_t look, bool starter) {
  constexpr size_t kLooksPerDoubling = 3;
  const std::chrono::microseconds first{starter ? 250 : 1000};
  const size_t looksAtFirst = starter ? 40 : 4;
  if (look < looksAtFirst)
    return first;
  const size_t doublings = 1 + (look - looksAtFirst) / kLooksPerDoubling;
  return doublings >= 7 ? kLongestQuickPause
                        : std::min(kLongestQuickPause, first * (1 << doublings));
}

// Calls `look` at once, after short pauses for kQuickPhase, then whenever
// the service directory changes and at least once every kLookInterval, until it
// returns true or `end` has come; the last look comes at `end`. After the
// quick phase the waits are inotify-driven rather than short sleeps: the
// service's port file and the starter's lock removal both show up as
// directory events, so a waiter looks within microseconds instead of up to
// a second late, without spinning. With `child`, its end also ends the
// wait, after one more look.
bool lookUntil(const std::function<bool()>& look, std::chrono::steady_clock::time_point end,
               StartupNote& note, KivoLicenseCore::ChildProcess* child) {
  using Clock = std::chrono::steady_clock;
  if (look())
    return true;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<DirectoryWatch> watch;
  size_t quickLooks = 0;
  for (Clock::time_point now = start; now < end; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (now - start < kQuickPhase) {
      std::this_thread::sleep_for(
          std::min<std::chrono::microseconds>(left, quickPause(quickLooks++, child != nullptr)));
      if (child != nullptr)
        child->waitForEnd(std::chrono::milliseconds(0));
    } else if (!watch) {
      // Whatever happened before the watch existed is seen by the look below.
      watch = std::make_unique<DirectoryWatch>(KivoLicenseCore::serviceDataDirectory(),
                                               KivoLicenseCore::kClientLockFileName);
    } else {
      watch->waitForChange(std::min<std::chrono::milliseconds>(kLookInterval, left), child);
    }
    note.update(Clock::now() - start);
    if (look())
      return true;
    if (child != nullptr && child->ended())
      return false;
  }
  return false;
}

std::chrono::steady_clock::time_point secondsFromNow(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

std::string startupExitText(const std::string& program, const std::string& howItEnded,
                            const std::string& logPath) {
  const std::string log =
      logPath.empty() ? "It left no log."
                      : "Its log is \"" + KivoLicenseCore::escapeControlCharacters(logPath) + "\".";
  return "The license service \"" + KivoLicenseCore::escapeControlCharacters(program) +
         "\" exited during start-up (" + howItEnded + "). " + log;
}

// A line for each of `paths` that exists but cannot be read, with the
// system's reason (too many open files, say): the search for an
// installation only tells that it found none.
std::string unreadableFiles(const std::vector<std::string>& paths) {
  std::string lines;
  for (const std::string& path : paths) {
    std::string content;
    std::string reason;
    if (KivoLicenseCore::fileExists(path) &&
        !KivoLicenseCore::readRegularFile(path, content, reason)) {
      lines +=
          "\nCannot read \"" + KivoLicenseCore::escapeControlCharacters(path) + "\": " + reason;
    }
  }
  return lines;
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

std::string notAnsweringText(uint16_t port, int seconds) {
  return "The license service on port " + std::to_string(port) + " did not answer within " +
         std::to_string(seconds) + (seconds == 1 ? " second." : " seconds.");
}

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
      Logger::instance().error(kLogTag, "%s", error.c_str());
      return false;
    }
  }
  return true;
}

std::string notStartingText(const std::string& program, const std::string& refusal) {
  return "Not starting the license service \"" + KivoLicenseCore::escapeControlCharacters(program) +
         "\": " + KivoLicenseCore::escapeControlCharacters(refusal) +
         "; the program and its folders must belong to " + KivoLicenseCore::trustedOwnersWords() +
         " and be writable by no one else";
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

std::string unsendableReason(const char* flag, const std::string& text) {
  if (KivoLicenseCore::hasControlCharacter(text)) {
    return "control characters are not allowed";
  }
  const std::string cutOff = KivoLicenseCore::cutOffText(flag, text);
  if (!cutOff.empty()) {
    return "the text '" + cutOff + "' is not allowed";
  }
  return std::string();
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
    Logger::instance().error(kLogTag, "Could not remove port file: %s", path.c_str());
    return false;
  }
  return true;
}

bool LicenseClientPrivate::waitForClientLock(StartupNote& note) {
  // A lock that fails for another reason than its holder ends the wait:
  // waiting would not mend it.
  const bool stopped =
      lookUntil([&]() { return clientLock.tryLock("") || !clientLock.isHeldElsewhere(); },
                secondsFromNow(kClientLockWaitSeconds), note, nullptr);
  return stopped && clientLock.isLocked();
}

bool LicenseClientPrivate::startService(uint16_t& port, StartupNote& note, std::string& error) {
  Logger::instance().info(kLogTag, "License service not running, attempting startup");
  const std::string registryPath = KivoLicenseCore::installationsFilePath("");
  const std::string systemRegistryPath = KivoLicenseCore::systemInstallationsFilePath();
  KivoLicenseCore::ServiceInstallation installation;
  const std::string ownDirectory =
      KivoLicenseCore::parentDirectory(KivoLicenseCore::ownProgramPath());
  if (!KivoLicenseCore::findServiceInstallationInRegistries(
          registryPath, systemRegistryPath, ownDirectory, kClientLibraryVersion, installation)) {
    error = std::string(
                "Could not find license service installation matching the criteria for "
                "version \"") +
            kClientLibraryVersion +
            "\". The service version may be too old, or there is no installation registered "
            "in \"" +
            KivoLicenseCore::escapeControlCharacters(registryPath) + "\".";
    const std::string unreadable = unreadableFiles({registryPath, systemRegistryPath});
    error += unreadable.empty() ? "\n" + KivoLicenseCore::noInstallationHint(systemRegistryPath)
                                : unreadable;
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  std::string refusal;
  if (!KivoLicenseCore::mayStartProgram(installation.path, refusal)) {
    error = notStartingText(installation.path, refusal);
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  // An older installation switches the connection that is made next to the
  // older protocol form.
  compatibility.checkServiceVersion(installation.version);
  KivoLicenseCore::ChildStart started;
  started.errorLogPath = KivoLicenseCore::serviceDataDirectory() + kStartLogFileName;
  if (!KivoLicenseCore::startProcess(installation.path, {"--mode", "on-demand", "--nostdout"},
                                     started)) {
    error = "Could not start service process.";
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  const auto end = secondsFromNow(kPortWaitSeconds);
  KivoLicenseCore::ChildProcess child(started.processId);
  if (lookUntil([&]() { return getDaemonPort(port); }, end, note, &child)) {
    return true;
  }
  // Ours also ends at once when another service, started elsewhere
  // meanwhile, holds the service lock; then that one's port file is waited
  // for within the same bound.
  if (child.ended() && !isServiceRunning()) {
    error = startupExitText(installation.path, child.endText(), started.errorLogPath);
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  if (child.ended() && lookUntil([&]() { return getDaemonPort(port); }, end, note, nullptr)) {
    return true;
  }
  error = "Not able to get the TCP port for license service";
  Logger::instance().error(kLogTag, "%s", error.c_str());
  return false;
}

bool LicenseClientPrivate::acquireClientLock(StartupNote& note, std::string& error) {
  // In a fresh home the lock's directory does not exist yet; the lock could
  // not be taken and we would wait for a starter that is not there.
  const std::string folder = KivoLicenseCore::parentDirectory(clientLock.path());
  std::string folderError;
  if (!KivoLicenseCore::createDirectories(folder)) {
    folderError = "Cannot create directory \"" + KivoLicenseCore::escapeControlCharacters(folder) +
                  "\": " + KivoLicenseCore::lastSystemErrorMessage();
  }
  if (clientLock.tryLock("")) {
    return true;
  }
  if (clientLock.isHeldElsewhere()) {
    Logger::instance().info(kLogTag,
                            "License service is being started up by another process, waiting...");
    if (waitForClientLock(note)) {
      return true;
    }
    if (clientLock.isHeldElsewhere()) {
      error = "Could not acquire lock file for client. Some other process might be using it.";
      Logger::instance().error(kLogTag, "%s", error.c_str());
      return false;
    }
  }
  // Nobody holds it, so nobody is starting a service: waiting cannot help.
  error = folderError.empty() ? KivoLicenseCore::escapeControlCharacters(clientLock.errorString())
                              : folderError;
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
  StartupNote note(KivoLicenseCore::kStandardErrorFd);
  // Whoever held the lock meanwhile has published its service's port, and
  // that service is the one to use. Without one this client starts the
  // service itself, also after a wait: a holder that started nothing (it
  // found a port, or it failed) leaves no port file to wait for.
  const bool found = acquireClientLock(note, error) &&
                     ((getDaemonPort(port) && port != 0) ||
                      (discardUnusablePortFile(error) && startService(port, note, error)));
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

bool LicenseClientPrivate::verifyServiceOwner(uint16_t port, std::string& error,
                                              bool& foreignListener) {
  foreignListener = false;
  KivoLicenseCore::UserId expected{};
  KivoLicenseCore::UserId owner{};
  std::string lookupError;
  const std::string portText = std::to_string(port);
  const std::string portFile = portFilePath();
  const bool ownPortFile =
      portFile == KivoLicenseCore::serviceDataDirectory() + KivoLicenseCore::kPortFileName;
  if (!expectedServiceOwner(portFile,
                            ownPortFile ? std::string() : KivoLicenseCore::systemServiceDirectory(),
                            expected, error)) {
    error += "; not talking to the process on port " + portText;
  } else if (!KivoLicenseCore::peerSocketOwner(tcpClient->descriptor(), owner, lookupError)) {
    error = "The owner of the process listening on port " + portText + " cannot be found (" +
            lookupError + "); not talking to it";
    foreignListener = true;
  } else if (owner != expected) {
    error =
        "The process listening on port " + portText + " belongs to another user; not talking to it";
    foreignListener = true;
  } else {
    return true;
  }
  // Closed without a byte sent: the request line names the user.
  tcpClient->abandon();
  tcpClient.reset();
  compatibility.setCompatibilityCallback(nullptr);
  return false;
}

bool LicenseClientPrivate::underClientLock(const std::function<bool()>& decide,
                                           std::string& error) {
  StartupNote note(KivoLicenseCore::kStandardErrorFd);
  std::string lockError;
  const bool locked = acquireClientLock(note, lockError);
  note.clear();
  if (!locked && clientLock.isHeldElsewhere()) {
    error += "\n" + lockError;
    return false;
  }
  // A lock that nobody can take (a folder that cannot be written) keeps
  // every other client from starting a service as well: decide alone.
  const bool result = decide();
  clientLock.unlock();
  return result;
}

bool LicenseClientPrivate::recoverFromForeignListener(uint16_t port, int32_t attempts, bool retried,
                                                      std::string& error) {
  return underClientLock(
      [&]() {
        const std::string lockPath = serviceLockFilePath();
        if (isServiceRunning()) {
          std::string holder;
          std::string readError;
          KivoLicenseCore::readRegularFile(lockPath, holder, readError);
          KivoLicenseCore::trim(holder);
          int32_t pid = 0;
          const std::string process =
              KivoLicenseCore::parseInt(holder, pid, KivoLicenseCore::IntSyntax::Digits)
                  ? " (process " + std::to_string(pid) + ")"
                  : "";
          error += "\nThe license service that holds \"" +
                   KivoLicenseCore::escapeControlCharacters(lockPath) + "\"" + process +
                   " does not answer on that port; end it and try again.";
          return false;
        }
        // No service holds its lock, so the port file is stale whoever
        // listens on its port; our own service will pick a free one.
        Logger::instance().warning(kLogTag,
                                   "Service port %d is held by another user's process and no "
                                   "service runs, removing old information and trying again.",
                                   port);
        if (retried) {
          return false;
        }
        if (removePortFile()) {
          return connectToService(error, attempts, true);
        }
        error += ". Please remove the file \"" +
                 KivoLicenseCore::escapeControlCharacters(portFilePath()) +
                 "\" manually, and try again.";
        return false;
      },
      error);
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
  return underClientLock(
      [&]() {
        if (isServiceRunning()) {
          if (!retried && portInformationChanged(port)) {
            Logger::instance().warning(kLogTag,
                                       "Could not connect to service port %d, but port "
                                       "information changed afterwards. Trying again..",
                                       port);
            return connectToService(error, attempts, true);
          }
          Logger::instance().error(kLogTag,
                                   "Could not connect to service port %d, but service appears "
                                   "to be running. Giving up...",
                                   port);
          return false;
        }
        Logger::instance().warning(kLogTag,
                                   "Service port %d appears to be invalid, removing old "
                                   "information and trying again.",
                                   port);
        if (retried) {
          return false;
        }
        // The lock stays held: the further call starts the service.
        if (removePortFile()) {
          return connectToService(error, attempts, true);
        }
        error +=
            ". Service port appears to be invalid, but removing the port file failed. Please "
            "remove the file \"" +
            KivoLicenseCore::escapeControlCharacters(portFilePath()) +
            "\" manually, and try again.";
        return false;
      },
      error);
}

bool LicenseClientPrivate::connectToService(std::string& error, int32_t attempts, bool retried) {
  error.clear();
  if (tcpClient) {
    error = "Client already initialized";
    Logger::instance().error(kLogTag, "%s", error.c_str());
    return false;
  }
  compatibility.resetCompatibility();

  if (!serviceFilesTrusted(error)) {
    return false;
  }
  uint16_t port = 0;
  if (!findOrStartService(port, error) || !releaseClientLock(error)) {
    return false;
  }
  std::string tcpError;
  if (connectTcp(port, attempts, tcpError)) {
    bool foreignListener = false;
    return verifyServiceOwner(port, error, foreignListener) ||
           (foreignListener && recoverFromForeignListener(port, attempts, retried, error));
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
  // A text the service would read differently changes what the request
  // asks. Refused before a service is started or a byte is sent.
  std::string reason = unsendableReason(KivoLicenseCore::kFlagKey, key);
  if (!reason.empty()) {
    output = "Invalid settings key: " + reason;
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }
  reason = unsendableReason(KivoLicenseCore::kFlagValue, value);
  if (!reason.empty()) {
    output = "Invalid value for setting '" + key + "': " + reason;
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
  if (KivoLicenseCore::hasControlCharacter(currentUser)) {
    // The wording scripts have always matched.
    output = "Invalid user name: white space and control characters are not allowed";
    Logger::instance().error(kLogTag, "%s", output.c_str());
    return false;
  }
  reason = unsendableReason(KivoLicenseCore::kFlagUser, currentUser);
  if (!reason.empty()) {
    output = "Invalid user name: " + reason;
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
    // The transport's text alone does not say that the service is there
    // but stuck.
    if (tcpClient && tcpClient->timedOut()) {
      const std::string cause = notAnsweringText(tcpClient->port(), tcpClient->replyTimeout());
      Logger::instance().error(kLogTag, "%s", cause.c_str());
      output += "\n" + cause;
    }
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
  // A missing message is empty text.
  Json::getEntry(root, KivoLicenseCore::kReplyMessagePath, response.statusMessage);
  Json::getEntry(root, KivoLicenseCore::kReplyCodePath, response.statusCode);
  response.complete = Json::getEntry(root, KivoLicenseCore::kReplySuccessPath, response.success);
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
