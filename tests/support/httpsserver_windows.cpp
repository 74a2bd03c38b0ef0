#include "support/httpsserver.h"

#include "kivolicensecore/platform/windowsapi.h"

#include <mutex>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/socketio.h"
#include "kivolicensecore/utils.h"
#include "support/httpsstandin.h"

namespace KivoTest {

using KivoLicenseCore::Deadline;
using KivoLicenseCore::UniqueSocket;

namespace {

// A start under Wine and a key pair cost a moment; a loaded machine more.
constexpr int kStartSeconds = 30;
constexpr int kReplySeconds = 30;

std::string randomKey() {
  std::random_device random;
  std::string key;
  for (int i = 0; i < 4; ++i)
    key += std::to_string(random());
  return key;
}

// Starts the native stand-in. Wine gives a Unix program neither a process
// handle nor pipes, so nothing is waited for here: the control connection
// tells whether it runs.
bool startStandIn(uint16_t controlPort, const std::string& key, std::string& error) {
  const std::string program = KIVOTEST_HTTPS_STANDIN_PATH;
  if (program.empty()) {
    error =
        "No HTTPS stand-in: configure with -DKIVO_HTTPS_STANDIN=<path of the native "
        "kivotest_httpsstandin> (scripts/windows_test.sh does)";
    return false;
  }
  std::wstring line = L"\"" + KivoLicenseCore::widePath(program) + L"\" " +
                      std::to_wstring(controlPort) + L" " + KivoLicenseCore::widePath(key);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    KivoLicenseCore::setErrnoFromWindowsError(::GetLastError());
    error = "Cannot start " + program + ": " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  if (process.hThread != nullptr)
    ::CloseHandle(process.hThread);
  if (process.hProcess != nullptr)
    ::CloseHandle(process.hProcess);
  return true;
}

// The first connection that shows `key`, within the start time.
UniqueSocket acceptStandIn(KivoLicenseCore::NativeSocket listener, const std::string& key,
                           std::string& buffer) {
  const Deadline deadline = Deadline::inSeconds(kStartSeconds);
  while (KivoLicenseCore::waitFor(listener, KivoLicenseCore::SocketEvent::Readable, deadline) ==
         1) {
    UniqueSocket client = KivoLicenseCore::acceptClient(listener);
    std::string shown;
    buffer.clear();
    if (client.valid() && receiveLine(client.get(), buffer, shown, deadline) && shown == key)
      return client;
  }
  return UniqueSocket();
}

}  // namespace

// One control connection; one question and its answer at a time.
class HttpsServer::Impl {
 public:
  Impl(UniqueSocket control, std::string buffer)
      : control_(std::move(control)), buffer_(std::move(buffer)) {}
  // Waits until the stand-in has stopped serving, so that destruction stops
  // the server as on Linux; closing the connection ends the stand-in.
  ~Impl() {
    std::string answer;
    ask("stop", answer);
  }

  // False when the stand-in does not answer in time.
  bool ask(const std::string& question, std::string& answer) {
    std::lock_guard<std::mutex> guard(lock_);
    return sendLine(control_.get(), question, Deadline::inSeconds(kReplySeconds)) &&
           receiveLine(control_.get(), buffer_, answer, Deadline::inSeconds(kReplySeconds));
  }

 private:
  std::mutex lock_;
  UniqueSocket control_;
  std::string buffer_;
};

bool HttpsServer::start() {
  if (!KivoLicenseCore::initializeSockets(error_))
    return false;
  UniqueSocket listener;
  if (!KivoLicenseCore::listenOnLoopback(0, listener, error_))
    return false;
  const std::string key = randomKey();
  if (!startStandIn(KivoLicenseCore::boundPort(listener.get()), key, error_))
    return false;
  std::string buffer;
  UniqueSocket control = acceptStandIn(listener.get(), key, buffer);
  if (!control.valid()) {
    error_ = std::string("The HTTPS stand-in ") + KIVOTEST_HTTPS_STANDIN_PATH +
             " did not connect within " + std::to_string(kStartSeconds) + " s";
    return false;
  }
  impl_.reset(new Impl(std::move(control), std::move(buffer)));

  std::string answer;
  if (!impl_->ask(encodeOptions(options_), answer)) {
    error_ = "The HTTPS stand-in did not answer";
    return false;
  }
  const nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
  if (!reply.is_object() || !reply.value("error", "").empty() || !reply.contains("ca")) {
    error_ = "The HTTPS stand-in did not start: " + answer;
    return false;
  }
  port_ = reply.value("port", 0);
  if (!writeTextFile(caFile_, reply.value("ca", ""))) {
    error_ = "Cannot write " + caFile_;
    return false;
  }
  return true;
}

HttpsServer::~HttpsServer() = default;

// libcurl's Schannel backend checks the server's name against a CA file of
// its own by the certificate's DNS names only, so an IP address never
// matches there.
std::string HttpsServer::url() const {
  return "https://localhost:" + std::to_string(port_);
}

void HttpsServer::ImplDelete::operator()(Impl* impl) const {
  delete impl;
}

std::vector<RecordedRequest> HttpsServer::requests() const {
  std::string answer;
  std::vector<RecordedRequest> requests;
  if (!impl_)
    return requests;
  if (!impl_->ask("requests", answer) || !decodeRequests(answer, requests))
    throw std::runtime_error("The HTTPS stand-in gave no requests: " + answer);
  return requests;
}

int HttpsServer::failedHandshakes() const {
  std::string answer;
  if (!impl_)
    return 0;
  if (!impl_->ask("failed", answer))
    throw std::runtime_error("The HTTPS stand-in gave no count: " + answer);
  const nlohmann::json reply = nlohmann::json::parse(answer, nullptr, false);
  return reply.is_object() ? reply.value("failed", -1) : -1;
}

}  // namespace KivoTest
