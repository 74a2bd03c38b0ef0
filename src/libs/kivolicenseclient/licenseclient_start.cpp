// Starting the service and waiting for it: the client lock that lets one
// client at a time start it, the start itself, and the waits for the port
// file of a service that this client or another one started.
#include "kivolicenseclient/licenseclient_p.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "kivolicenseclient/directorywatch.h"
#include "kivolicenseclient/startupnote.h"
#include "kivolicensecore/childprocess.h"
#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/platformwords.h"
#include "kivolicensecore/printabletext.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/systemplaces.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseClient {

using KivoLicenseCore::Logger;

namespace {

constexpr int kPortWaitSeconds = 30;
constexpr int kClientLockWaitSeconds = 30;
// The started service's standard error, beside its other files.
constexpr char kStartLogFileName[] = "kivolicd-start.log";
// The longest pause between two looks at the port file or the client lock.
constexpr std::chrono::seconds kLookInterval{1};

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

}  // namespace

std::string notStartingText(const std::string& program, const std::string& refusal) {
  return "Not starting the license service \"" + KivoLicenseCore::escapeControlCharacters(program) +
         "\": " + KivoLicenseCore::escapeControlCharacters(refusal) +
         "; the program and its folders must belong to " + KivoLicenseCore::trustedOwnersWords() +
         " and be writable by no one else";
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
  Logger::instance().info(kClientLogTag, "License service not running, attempting startup");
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
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  std::string refusal;
  if (!KivoLicenseCore::mayStartProgram(installation.path, refusal)) {
    error = notStartingText(installation.path, refusal);
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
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
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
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
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
    return false;
  }
  if (child.ended() && lookUntil([&]() { return getDaemonPort(port); }, end, note, nullptr)) {
    return true;
  }
  error = "Not able to get the TCP port for license service";
  Logger::instance().error(kClientLogTag, "%s", error.c_str());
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
    Logger::instance().info(kClientLogTag,
                            "License service is being started up by another process, waiting...");
    if (waitForClientLock(note)) {
      return true;
    }
    if (clientLock.isHeldElsewhere()) {
      error = "Could not acquire lock file for client. Some other process might be using it.";
      Logger::instance().error(kClientLogTag, "%s", error.c_str());
      return false;
    }
  }
  // Nobody holds it, so nobody is starting a service: waiting cannot help.
  error = folderError.empty() ? KivoLicenseCore::escapeControlCharacters(clientLock.errorString())
                              : folderError;
  return false;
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
    Logger::instance().error(kClientLogTag, "%s", error.c_str());
  }
  return found;
}

bool LicenseClientPrivate::releaseClientLock(std::string& error) {
  if (!clientLock.isLocked() || clientLock.unlock()) {
    return true;
  }
  error = "Could not unlock lock file for client: " + clientLock.errorString();
  Logger::instance().error(kClientLogTag, "%s", error.c_str());
  return false;
}

}  // namespace KivoLicenseClient
