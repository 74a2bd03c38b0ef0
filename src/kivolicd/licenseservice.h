#ifndef KIVOLICD_LICENSESERVICE_H_
#define KIVOLICD_LICENSESERVICE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivolicensecore/uniquefd.h"
#include "servicerequest.h"

namespace KivoLicenseService {

// The version this service is built as.
const char* serviceVersion();

struct ServiceOptions {
  enum class Mode { Foreground, OnDemand };
  Mode mode = Mode::Foreground;
  bool noStdout = false;
  bool registerOnly = false;
  bool help = false;
  // Empty: the built version.
  std::string emulatedVersion;
};

// Reads the arguments after the program name. False with `error` for an
// unknown argument, a missing or unknown value, or an emulated version that
// is not a version text; `options` may then be partly filled.
bool parseCommandLine(const std::vector<std::string>& arguments, ServiceOptions& options,
                      std::string& error);
std::string usageText();

// The registry section this program writes for itself.
extern const char kRegistrySection[];  // "kivolicd-bundled"

// Adds or replaces this program's section in `registryPath` (created with its
// directories when missing) with version `version`, path `executablePath` and
// source "bundled". False with `error`; the file is then as the section
// writer leaves it after a failure (untouched).
bool registerInstallation(const std::string& registryPath, const std::string& version,
                          const std::string& executablePath, std::string& error);
// The resolved path of the running program; "" when it cannot be read.
std::string ownExecutablePath();

class ServiceSettings;

// The bundled license service. Its files live in `dataDirectory` (trailing
// "/"): the lock "kivolicd.lock", the settings "kivolicd.ini" and the port
// file "kivolicd.port".
//
// Thread safety: answer() may be called from any number of threads at once;
// the settings are guarded by a mutex and requests to the license server
// are made one at a time. run() is called once, from the main thread.
class LicenseService {
 public:
  LicenseService(ServiceOptions options, std::string dataDirectory);
  ~LicenseService();
  LicenseService(const LicenseService&) = delete;
  LicenseService& operator=(const LicenseService&) = delete;

  // The version replies carry: the emulated one or the built one.
  const std::string& version() const { return version_; }

  // Reads the settings file, creating it from its template when missing.
  // Must succeed before answer() is used. False with `error`.
  bool loadSettings(std::string& error);

  // The bytes to send back for the bytes of one request: always exactly one
  // reply, in the form the service's version speaks. Never fails.
  std::string answer(const std::string& requestBytes);

  // The whole life of a service process: takes the lock (another holder:
  // status 1), loads the settings, listens on 127.0.0.1, publishes the port
  // file, serves until a signal (SIGTERM, SIGINT) or, on demand, until it
  // has been idle for on_demand_shutdown_timeout seconds, then removes the
  // port file and releases the lock. Returns the exit status: 0 after a
  // clean stop, 1 when the start failed (`error` says why; nothing is left
  // behind but the settings file).
  int run(std::string& error);

 private:
  struct Connection;

  ServiceReply execute(const ServiceRequest& request);
  ServiceReply getSetting(const ServiceRequest& request);
  ServiceReply setSetting(const ServiceRequest& request);
  ServiceReply serverVersion();

  bool listen(uint16_t port, std::string& error);
  void serveConnection(Connection* connection);
  void startConnection(int fd);
  void reapConnections();
  void stopConnections();
  size_t connectionCount();
  void wake();

  ServiceOptions options_;
  std::string dataDirectory_;
  std::string version_;

  std::mutex settingsMutex_;
  std::unique_ptr<ServiceSettings> settings_;
  std::mutex httpMutex_;

  KivoLicenseCore::UniqueFd listenFd_;
  // An eventfd that connection threads poke when they end.
  KivoLicenseCore::UniqueFd wakeFd_;
  std::atomic<bool> stopping_{false};
  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace KivoLicenseService

#endif  // KIVOLICD_LICENSESERVICE_H_
