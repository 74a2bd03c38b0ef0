#include "licenseservice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/toolversion.h"
#include "kivolicensecore/utils.h"
#include "kivolicenseservice/httpclient.h"
#include "kivolicenseservice/httpsettings.h"

namespace KivoLicenseService {

using KivoLicenseCore::Logger;
using KivoLicenseCore::UniqueFd;

namespace {

constexpr char kLogTag[] = "licenseservice";
constexpr char kLockFileName[] = "kivolicd.lock";
constexpr char kSettingsFileName[] = "kivolicd.ini";
constexpr char kPortFileName[] = "kivolicd.port";

// More clients than this wait in the listen backlog until one leaves.
constexpr size_t kMaxConnections = 32;
// A connection that sends nothing for this long is closed.
constexpr int kConnectionIdleMs = 60 * 1000;
// A request arrives in one send; whatever follows within this pause still
// belongs to it.
constexpr int kRequestGapMs = 20;
// Bounds a send to a client that stopped reading.
constexpr int kSendTimeoutSeconds = 60;

std::atomic<int> gSignalWriteFd{-1};

extern "C" void onTerminationSignal(int) {
  const int savedErrno = errno;
  const int fd = gSignalWriteFd.load();
  if (fd >= 0) {
    const char byte = 1;
    const ssize_t written = ::write(fd, &byte, 1);
    (void)written;
  }
  errno = savedErrno;
}

// Turns SIGTERM and SIGINT into a readable pipe for the main loop and
// ignores SIGPIPE; restores the earlier dispositions on destruction.
class SignalPipe {
 public:
  SignalPipe() = default;
  ~SignalPipe() {
    if (!installed_)
      return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
    gSignalWriteFd.store(-1);
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  bool install(std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = "Cannot create the signal pipe: " + KivoLicenseCore::lastSystemErrorMessage();
      return false;
    }
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    gSignalWriteFd.store(write_.get());

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGPIPE, &ignore, &oldPipe_);
    installed_ = true;
    return true;
  }
  int readFd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
  bool installed_ = false;
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
  struct sigaction oldPipe_ {};
};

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

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// poll() on one descriptor that retries after signals; <0 error, 0 timeout.
int pollReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  while (true) {
    const int result = ::poll(&entry, 1, timeoutMs);
    if (result < 0 && errno == EINTR)
      continue;
    return result;
  }
}

}  // namespace

const char* serviceVersion() {
  return KivoLicenseCore::kToolVersion;
}

// The service's settings store with a lookup that tells a missing key from
// an empty value.
class ServiceSettings : public KivoLicenseCore::LicdSetup {
 public:
  using LicdSetup::LicdSetup;
  bool lookup(const std::string& key, std::string& value) const {
    const auto entry = values.find(key);
    if (entry == values.end())
      return false;
    value = entry->second;
    return true;
  }
};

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
      const std::string& mode = arguments[++i];
      if (mode == "on-demand") {
        options.mode = ServiceOptions::Mode::OnDemand;
      } else if (mode == "foreground") {
        options.mode = ServiceOptions::Mode::Foreground;
      } else {
        error = "Unknown mode '" + mode + "' (expected on-demand or foreground)";
        return false;
      }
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
         "  --mode foreground     serve until SIGTERM or SIGINT (the default)\n"
         "  --mode on-demand      also stop after on_demand_shutdown_timeout idle seconds\n"
         "  --nostdout            print nothing, not even the log\n"
         "  --emulate-version V   report version V; below 3.4.0 speak the older protocol\n"
         "  --register            add this program to the per-user installations.ini and exit\n"
         "                        (with --emulate-version, registered as that version)\n"
         "  --help                show this text\n";
}

bool registerInstallation(const std::string& registryPath, const std::string& version,
                          const std::string& executablePath, std::string& error) {
  const std::string directory = KivoLicenseCore::parentDirectory(registryPath);
  if (!KivoLicenseCore::createDirectories(directory)) {
    error =
        "Cannot create directory " + directory + ": " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  const KivoLicenseCore::IniEntries entries = {
      {"version", version}, {"path", executablePath}, {"source", "bundled"}};
  if (!KivoLicenseCore::IniFileParser(registryPath).writeSection(kRegistrySection, entries)) {
    error = "Cannot write section [" + std::string(kRegistrySection) + "] of " + registryPath;
    return false;
  }
  return true;
}

std::string ownExecutablePath() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr)
    return std::string();
  return resolved;
}

struct LicenseService::Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  // Closed by the connection's own thread, under connectionsMutex_, when it
  // sets `finished`; until then the main thread may shut it down.
  UniqueFd fd;
  bool finished = false;
  std::thread thread;
};

LicenseService::LicenseService(ServiceOptions options, std::string dataDirectory)
    : options_(std::move(options)),
      dataDirectory_(std::move(dataDirectory)),
      version_(options_.emulatedVersion.empty() ? serviceVersion() : options_.emulatedVersion) {}

LicenseService::~LicenseService() {
  stopConnections();
}

bool LicenseService::loadSettings(std::string& error) {
  auto settings = std::make_unique<ServiceSettings>(dataDirectory_ + kSettingsFileName);
  if (!settings->init()) {
    error = "Cannot load the settings file " + dataDirectory_ + kSettingsFileName;
    return false;
  }
  std::lock_guard<std::mutex> lock(settingsMutex_);
  settings_ = std::move(settings);
  return true;
}

std::string LicenseService::answer(const std::string& requestBytes) {
  const ReceivedRequest received = receiveRequest(requestBytes, version_);
  ServiceReply reply;
  if (!received.accepted) {
    Logger::instance().warning(kLogTag, "Refused a request: %s", received.refusal.message.c_str());
    reply = received.refusal;
  } else {
    ServiceRequest request;
    std::string error;
    if (parseRequestLine(received.text, request, error)) {
      reply = execute(request);
    } else {
      Logger::instance().warning(kLogTag, "%s", error.c_str());
      reply = failureReply(version_, kStatusMalformedRequest, error);
    }
  }
  std::string bytes;
  if (!encodeReply(reply, received.replyForm, bytes)) {
    Logger::instance().warning(kLogTag, "Reply of %zu bytes does not fit into one reply",
                               replyJson(reply).size());
    encodeReply(failureReply(version_, kStatusReplyTooLong, "Reply too long for the connection"),
                received.replyForm, bytes);
  }
  return bytes;
}

ServiceReply LicenseService::execute(const ServiceRequest& request) {
  const std::string operation = printableForLog(request.operation);
  const std::string user = printableForLog(request.user);
  if (request.key) {
    Logger::instance().info(kLogTag, "Request '%s' for key '%s' from user '%s'", operation.c_str(),
                            printableForLog(*request.key).c_str(), user.c_str());
  } else {
    Logger::instance().info(kLogTag, "Request '%s' from user '%s'", operation.c_str(),
                            user.c_str());
  }

  if (request.operation == "daemon_version")
    return successReply(version_, version_);
  if (request.operation == "serverversion")
    return serverVersion();
  if (request.operation == "reservation_query")
    return successReply(version_, "No active reservations");
  if (request.operation == "clear_cache")
    return successReply(version_, "Released 0 reservations for user " + request.user);
  if (request.operation == "get_settings")
    return getSetting(request);
  if (request.operation == "set_settings")
    return setSetting(request);
  return failureReply(version_, kStatusUnknownOperation,
                      "Unknown operation '" + request.operation + "'");
}

ServiceReply LicenseService::getSetting(const ServiceRequest& request) {
  if (!request.key || request.key->empty())
    return failureReply(version_, kStatusMissingSettingKey, "No settings key (-key) given");
  const std::string& key = *request.key;
  std::string value;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (!settings_ || !settings_->lookup(key, value))
      return failureReply(version_, kStatusUnknownSetting, "Unknown setting '" + key + "'");
  }
  return successReply(version_, value);
}

ServiceReply LicenseService::setSetting(const ServiceRequest& request) {
  if (!request.key || request.key->empty())
    return failureReply(version_, kStatusMissingSettingKey, "No settings key (-key) given");
  const std::string& key = *request.key;
  const std::string value = request.value ? *request.value : std::string();
  // A line feed or "=" would turn into extra lines or another key once the
  // value is written to the settings file.
  if (!isStorableSettingKey(key))
    return failureReply(version_, kStatusInvalidSetting, "Invalid settings key '" + key + "'");
  if (!isStorableSettingValue(value)) {
    return failureReply(version_, kStatusInvalidSetting,
                        "Invalid value for setting '" + key + "': control characters");
  }
  const bool persistent = request.settingsType && *request.settingsType == 1;

  std::lock_guard<std::mutex> lock(settingsMutex_);
  if (!settings_)
    return failureReply(version_, kStatusSettingNotSaved, "Settings are not loaded");
  bool updated = false;
  if (isSensitiveKey(key)) {
    // updateSetting logs the value; a secret takes the same two steps quietly.
    updated = !persistent || KivoLicenseCore::IniFileParser(settings_->settingsFilePath())
                                 .writeSection(KivoLicenseCore::kLicdSection, {{key, value}});
    if (updated)
      settings_->setValue(key, value);
  } else {
    updated = settings_->updateSetting(key, value,
                                       persistent ? KivoLicenseCore::LicdSetup::Persistent
                                                  : KivoLicenseCore::LicdSetup::MemoryOnly);
  }
  if (!updated) {
    return failureReply(version_, kStatusSettingNotSaved,
                        "Setting '" + key + "' could not be saved");
  }
  return successReply(version_, "Setting '" + key + "' updated");
}

ServiceReply LicenseService::serverVersion() {
  HttpSettings http;
  std::string accessPoint;
  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    if (!settings_)
      return failureReply(version_, kStatusServerAddressNotSet, "Settings are not loaded");
    http = HttpSettings(*settings_);
    settings_->lookup("version_query_access_point", accessPoint);
  }
  KivoLicenseCore::trim(http.serverAddress);
  http.serverAddress = KivoLicenseCore::removeTrailingSlash(http.serverAddress);
  if (http.serverAddress.empty())
    return failureReply(version_, kStatusServerAddressNotSet, "License server address is not set");

  HttpResponse response;
  bool transferred = false;
  {
    // libcurl's global state and the client are not shared between threads.
    std::lock_guard<std::mutex> lock(httpMutex_);
    HttpClient client(http);
    client.setHttpsOnly(true);
    client.applySettings(http);
    transferred = client.sendRequest(response, "", accessPoint, http, "");
  }
  if (!transferred) {
    return failureReply(version_, kStatusServerUnreachable,
                        "Could not reach the license server at " + http.serverAddress);
  }
  if (response.status >= 400) {
    return failureReply(version_, kStatusServerUnreachable,
                        "License server at " + http.serverAddress + " answered with HTTP status " +
                            std::to_string(response.status));
  }
  std::string version;
  if (!serverVersionFromReply(response.body, version)) {
    return failureReply(version_, kStatusServerReplyInvalid,
                        "License server reply holds no version");
  }
  return successReply(version_, version);
}

bool LicenseService::listen(uint16_t port, std::string& error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    error = "Cannot create the listening socket: " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  const int reuse = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    error = "Cannot bind 127.0.0.1:" + std::to_string(port) + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    error = "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  listenFd_ = std::move(fd);
  return true;
}

int LicenseService::run(std::string& error) {
  if (!KivoLicenseCore::createDirectories(dataDirectory_)) {
    error = "Cannot create directory " + dataDirectory_ + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
    return 1;
  }
  KivoLicenseCore::LockFile lock(dataDirectory_ + kLockFileName);
  if (!lock.tryLock("")) {
    error = "Cannot take the service lock, another license service may be running: " +
            lock.errorString();
    return 1;
  }
  SignalPipe signals;
  if (!signals.install(error))
    return 1;
  if (!loadSettings(error))
    return 1;

  std::string portSetting;
  std::string timeoutSetting;
  {
    std::lock_guard<std::mutex> settingsLock(settingsMutex_);
    settings_->lookup("tcp_listening_port", portSetting);
    settings_->lookup("on_demand_shutdown_timeout", timeoutSetting);
  }
  KivoLicenseCore::trim(portSetting);
  int32_t port = 0;
  if (!portSetting.empty() && (!parseDecimal(portSetting, port) || port < 0 || port > 65535)) {
    error =
        "Invalid tcp_listening_port '" + portSetting + "' in " + dataDirectory_ + kSettingsFileName;
    return 1;
  }
  if (!listen(static_cast<uint16_t>(port), error))
    return 1;
  sockaddr_in bound{};
  socklen_t boundLength = sizeof(bound);
  if (::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    error = "Cannot read the listening port: " + KivoLicenseCore::lastSystemErrorMessage();
    return 1;
  }
  const uint16_t listeningPort = ntohs(bound.sin_port);
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.valid()) {
    error = "Cannot create an eventfd: " + KivoLicenseCore::lastSystemErrorMessage();
    return 1;
  }

  // The port file tells clients that the service is ready, so it comes last.
  const std::string portFile = dataDirectory_ + kPortFileName;
  std::string writeError;
  if (!KivoLicenseCore::writeFileAtomically(portFile, std::to_string(listeningPort), writeError)) {
    error = "Cannot write the port file: " + writeError;
    return 1;
  }
  const bool onDemand = options_.mode == ServiceOptions::Mode::OnDemand;
  const int32_t idleSeconds = shutdownTimeoutSeconds(timeoutSetting);
  Logger::instance().info(kLogTag, "License service %s listening on 127.0.0.1:%u (%s mode)",
                          version_.c_str(), static_cast<unsigned>(listeningPort),
                          onDemand ? "on-demand" : "foreground");

  using Clock = std::chrono::steady_clock;
  Clock::time_point idleSince = Clock::now();
  bool busy = false;
  while (true) {
    reapConnections();
    const size_t active = connectionCount();
    if (active > 0) {
      busy = true;
    } else if (busy) {
      busy = false;
      idleSince = Clock::now();
    }

    int timeoutMs = -1;
    if (onDemand && active == 0) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idleSince);
      const long long remaining = idleSeconds * 1000LL - elapsed.count();
      if (remaining <= 0) {
        // A client that connected just now is served rather than refused.
        if (pollReadable(listenFd_.get(), 0) > 0) {
          idleSince = Clock::now();
        } else {
          Logger::instance().info(kLogTag, "No connection for %d seconds, shutting down",
                                  idleSeconds);
          break;
        }
      }
      timeoutMs = static_cast<int>(std::min<long long>(std::max<long long>(remaining, 0), INT_MAX));
    }

    pollfd fds[3] = {{signals.readFd(), POLLIN, 0},
                     {wakeFd_.get(), POLLIN, 0},
                     {active < kMaxConnections ? listenFd_.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      Logger::instance().error(kLogTag, "Waiting for connections failed: %s",
                               KivoLicenseCore::lastSystemErrorMessage().c_str());
      break;
    }
    if (fds[0].revents != 0) {
      Logger::instance().info(kLogTag, "Termination signal received, shutting down");
      break;
    }
    if (fds[1].revents != 0)
      drain(wakeFd_.get());
    if (fds[2].revents != 0) {
      while (connectionCount() < kMaxConnections) {
        const int client = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          startConnection(client);
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
          continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          Logger::instance().warning(kLogTag, "Accepting a connection failed: %s",
                                     KivoLicenseCore::lastSystemErrorMessage().c_str());
          // Out of descriptors, for instance: let others finish first.
          KivoLicenseCore::sleepMs(100);
        }
        break;
      }
    }
  }

  listenFd_.reset();
  stopConnections();
  if (!KivoLicenseCore::deleteFile(portFile))
    Logger::instance().error(kLogTag, "Could not remove port file: %s", portFile.c_str());
  if (!lock.unlock()) {
    Logger::instance().error(kLogTag, "Could not release the service lock: %s",
                             lock.errorString().c_str());
  }
  return 0;
}

void LicenseService::startConnection(int fd) {
  UniqueFd descriptor(fd);
  const timeval sendTimeout{kSendTimeoutSeconds, 0};
  ::setsockopt(descriptor.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
  auto connection = std::make_unique<Connection>(descriptor.release());
  Connection* raw = connection.get();
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  try {
    raw->thread = std::thread(&LicenseService::serveConnection, this, raw);
  } catch (const std::system_error& e) {
    Logger::instance().warning(kLogTag, "Cannot start a connection thread: %s", e.what());
    return;  // `connection` closes the descriptor
  }
  connections_.push_back(std::move(connection));
}

void LicenseService::serveConnection(Connection* connection) {
  const int fd = connection->fd.get();
  std::string request;
  char chunk[4096];
  bool open = true;
  while (open && !stopping_.load()) {
    const int ready = pollReadable(fd, kConnectionIdleMs);
    if (ready == 0)
      Logger::instance().info(kLogTag, "Closing a connection idle for %d seconds",
                              kConnectionIdleMs / 1000);
    if (ready <= 0)
      break;
    const ssize_t first = ::recv(fd, chunk, sizeof(chunk), 0);
    if (first <= 0)
      break;  // the client shut its side down, or the connection failed
    request.assign(chunk, static_cast<size_t>(first));

    bool peerClosed = false;
    bool tooLarge = false;
    while (true) {
      if (request.size() > kMaxRequestBytes) {
        tooLarge = true;
        break;
      }
      if (pollReadable(fd, kRequestGapMs) <= 0)
        break;
      const ssize_t more = ::recv(fd, chunk, sizeof(chunk), 0);
      if (more == 0) {
        peerClosed = true;
        break;
      }
      if (more < 0) {
        open = false;
        break;
      }
      request.append(chunk, static_cast<size_t>(more));
    }
    if (tooLarge) {
      Logger::instance().warning(kLogTag, "Dropping a connection whose request exceeds %zu bytes",
                                 kMaxRequestBytes);
      break;
    }
    if (!open)
      break;
    if (!sendAll(fd, answer(request)))
      break;
    if (peerClosed)
      break;
  }
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connection->finished = true;
    connection->fd.reset();
  }
  wake();
}

void LicenseService::reapConnections() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : finished)
    connection->thread.join();
}

void LicenseService::stopConnections() {
  stopping_.store(true);
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto& connection : connections_) {
      if (!connection->finished)
        ::shutdown(connection->fd.get(), SHUT_RDWR);
    }
    all.swap(connections_);
  }
  for (auto& connection : all)
    connection->thread.join();
}

size_t LicenseService::connectionCount() {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  return connections_.size();
}

void LicenseService::wake() {
  if (!wakeFd_.valid())
    return;
  const uint64_t one = 1;
  const ssize_t written = ::write(wakeFd_.get(), &one, sizeof(one));
  (void)written;
}

}  // namespace KivoLicenseService
