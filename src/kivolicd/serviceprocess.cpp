#include "serviceprocess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/kivoaccountsetup.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/serviceprotocol.h"
#include "kivolicensecore/socketio.h"
#include "kivolicensecore/utils.h"
#include "licenseservice.h"
#include "serviceevents.h"
#include "servicerequest.h"
#include "serviceserver.h"

namespace Kivolicd {

using KivoLicenseCore::Logger;

namespace {

constexpr char kLogTag[] = "licenseservice";
using Clock = std::chrono::steady_clock;

// When an on-demand service has been idle long enough: idle time counts
// only while no connection is open.
class IdleTimer {
 public:
  IdleTimer(bool onDemand, int32_t idleSeconds) : onDemand_(onDemand), seconds_(idleSeconds) {}

  // The poll timeout for `active` open connections: -1 (none) while busy or
  // in the foreground, else the milliseconds left; 0 once the time is up.
  int timeoutMs(size_t active) {
    if (active > 0) {
      busy_ = true;
    } else if (busy_) {
      busy_ = false;
      since_ = Clock::now();
    }
    if (!onDemand_ || active > 0)
      return -1;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since_);
    const long long remaining = seconds_ * 1000LL - elapsed.count();
    return static_cast<int>(std::min<long long>(std::max<long long>(remaining, 0), INT_MAX));
  }
  void restart() { since_ = Clock::now(); }
  int32_t seconds() const { return seconds_; }

 private:
  bool onDemand_;
  int32_t seconds_;
  bool busy_ = false;
  Clock::time_point since_ = Clock::now();
};

// Serves until a stop request, a failed wait or the idle time-out.
void serve(ServiceServer& server, ServiceEvents& events, IdleTimer& idle) {
  while (true) {
    const size_t active = server.reap();
    const int timeoutMs = idle.timeoutMs(active);
    if (timeoutMs == 0) {
      // A client that connected just now is served rather than refused.
      if (KivoLicenseCore::waitFor(server.listener(), KivoLicenseCore::SocketEvent::Readable,
                                   KivoLicenseCore::Deadline::inMilliseconds(0)) > 0) {
        idle.restart();
      } else {
        Logger::instance().info(kLogTag, "No connection for %d seconds, shutting down",
                                idle.seconds());
        return;
      }
    }
    const ServiceEvents::Event event = events.wait(server.listener(), timeoutMs);
    if (event == ServiceEvents::Event::Failed) {
      Logger::instance().error(kLogTag, "Waiting for connections failed: %s",
                               KivoLicenseCore::lastSystemErrorMessage().c_str());
      return;
    }
    if (event == ServiceEvents::Event::Stop) {
      Logger::instance().info(kLogTag, "Termination signal received, shutting down");
      return;
    }
    if (event == ServiceEvents::Event::Client)
      server.acceptClients();
  }
}

// The listening port and the idle time-out from the loaded settings.
bool readServeSettings(LicenseService& service, const std::string& dataDirectory, uint16_t& port,
                       int32_t& idleSeconds, std::string& error) {
  std::string portSetting;
  std::string timeoutSetting;
  service.settings().lookup("tcp_listening_port", portSetting);
  service.settings().lookup("on_demand_shutdown_timeout", timeoutSetting);
  KivoLicenseCore::trim(portSetting);
  int32_t number = 0;
  if (!portSetting.empty() &&
      (!KivoLicenseCore::parseInt(portSetting, number, KivoLicenseCore::IntSyntax::WholeDecimal) ||
       number < 0 || number > 65535)) {
    error = "Invalid tcp_listening_port '" + portSetting + "' in " + dataDirectory +
            KivoLicenseCore::kSettingsFileName;
    return false;
  }
  port = static_cast<uint16_t>(number);
  idleSeconds = shutdownTimeoutSeconds(timeoutSetting);
  return true;
}

// Listens and publishes the port file; the file tells clients that the
// service is ready, so it comes last.
bool startListening(ServiceServer& server, uint16_t port, const std::string& portFile,
                    uint16_t& listeningPort, std::string& error) {
  if (!server.listen(port, error))
    return false;
  listeningPort = server.port();
  if (listeningPort == 0) {
    error = "Cannot read the listening port: " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  std::string writeError;
  // Forced: a port file left readable by an older version is private again.
  // Not synced: it names this process's port and goes with the process,
  // and every client that starts the service waits for it.
  if (!KivoLicenseCore::writeFileAtomically(portFile, std::to_string(listeningPort), writeError,
                                            KivoLicenseCore::kPrivateFileMode, true, false)) {
    error = "Cannot write the port file: " + writeError;
    return false;
  }
  return true;
}

// Serves with the lock held; false with `error` when the start fails.
bool runLocked(const ServiceOptions& options, const std::string& dataDirectory,
               std::string& error) {
  ServiceEvents events;
  if (!events.install(error))
    return false;
  LicenseService service(options, dataDirectory);
  uint16_t port = 0;
  int32_t idleSeconds = 0;
  if (!service.loadSettings(error) ||
      !readServeSettings(service, dataDirectory, port, idleSeconds, error))
    return false;

  ServiceServer server([&service](const std::string& request) { return service.answer(request); },
                       [&events]() { events.wake(); });
  const std::string portFile = dataDirectory + KivoLicenseCore::kPortFileName;
  uint16_t listeningPort = 0;
  if (!startListening(server, port, portFile, listeningPort, error))
    return false;
  const bool onDemand = options.mode == ServiceOptions::Mode::OnDemand;
  Logger::instance().info(kLogTag, "License service %s listening on 127.0.0.1:%u (%s mode)",
                          service.version().c_str(), static_cast<unsigned>(listeningPort),
                          onDemand ? "on-demand" : "foreground");
  IdleTimer idle(onDemand, idleSeconds);
  serve(server, events, idle);

  server.stop();
  if (!KivoLicenseCore::deleteFile(portFile))
    Logger::instance().error(kLogTag, "Could not remove port file: %s", portFile.c_str());
  return true;
}

}  // namespace

namespace {

// The process id a service writes into its lock; 0 when there is none yet
// (the holder writes it just after locking) or it is no number.
uint32_t lockHolder(const std::string& lockPath) {
  std::string text;
  if (!KivoLicenseCore::readTextFile(lockPath, text))
    return 0;
  KivoLicenseCore::trim(text);
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const unsigned long long value = std::stoull(text);
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// True once `done` holds, looking every few milliseconds until `end`.
template <typename Condition>
bool waitUntil(Condition done, Clock::time_point end) {
  for (;;) {
    if (done())
      return true;
    if (Clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int stopService(const std::string& dataDirectory, std::string& message, std::string& error) {
  const std::string lockPath = dataDirectory + KivoLicenseCore::kServiceLockFileName;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(kStopWaitSeconds);
  const auto running = [&]() { return KivoLicenseCore::LockFile::isHeld(lockPath); };
  uint32_t holder = 0;
  // A service that has just taken the lock has not written its id yet, and
  // one that is stopping gives the lock up.
  waitUntil([&]() { return !running() || (holder = lockHolder(lockPath)) != 0; }, end);
  if (!running()) {
    message = "No kivolicd service is running for this user.";
    return 0;
  }
  if (holder == 0) {
    error = "The service lock " + lockPath + " names no process";
    return 1;
  }
  if (!requestStop(holder, kStopWaitSeconds * 1000, error))
    return 1;
  // A service removes its port file before it lets go of the lock.
  if (!waitUntil([&]() { return !running(); }, end)) {
    error = "The service (process " + std::to_string(holder) + ") did not stop within " +
            std::to_string(kStopWaitSeconds) + " seconds";
    return 1;
  }
  message = "Stopped the kivolicd service (process " + std::to_string(holder) + ").";
  return 0;
}

int runService(const ServiceOptions& options, const std::string& dataDirectory,
               std::string& error) {
  if (!KivoLicenseCore::createDirectories(dataDirectory)) {
    error = "Cannot create directory " + dataDirectory + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
    return 1;
  }
  KivoLicenseCore::LockFile lock(dataDirectory + KivoLicenseCore::kServiceLockFileName);
  if (!lock.tryLock("")) {
    error = "Cannot take the service lock, another license service may be running: " +
            lock.errorString();
    return 1;
  }
  // Writers killed halfway (an earlier service, a tool run) leave their
  // temporary files behind; with the lock held no other service is writing.
  // The account file is the user's, beside the service's folder; a killed
  // login leaves a copy of its token there.
  const int removed =
      KivoLicenseCore::removeStaleTemporaryFiles(dataDirectory) +
      KivoLicenseCore::KivoAccountSetup::removeTemporaryFiles(
          KivoLicenseCore::userDataDirectory() + KivoLicenseCore::KivoAccountSetup::kFileName);
  if (removed > 0)
    Logger::instance().info(kLogTag, "Removed %d stale temporary files", removed);
  if (!runLocked(options, dataDirectory, error))
    return 1;
  if (!lock.unlock()) {
    Logger::instance().error(kLogTag, "Could not release the service lock: %s",
                             lock.errorString().c_str());
  }
  return 0;
}

}  // namespace Kivolicd
