#ifndef KIVOTEST_SERVICEPEERS_H_
#define KIVOTEST_SERVICEPEERS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/socketio.h"
#include "kivolicensecore/uniquesocket.h"

// Scripted stand-ins for the license service on 127.0.0.1, for the tests of
// the client side. Each runs on a thread of its own; every wait ends after
// at most 20 s or when the object is destroyed, so a failing test cannot
// hang.
namespace KivoTest {

// Accepts one connection and plays a script on it, recording what it reads.
class ScriptedPeer {
 public:
  struct Step {
    enum Kind { Read, Write, Pause, Close, AwaitEof, TrickleUntilReset, Flood } kind;
    std::size_t count = 0;
    std::string bytes;
  };
  static Step read(std::size_t n) { return {Step::Read, n, {}}; }
  static Step write(std::string bytes) { return {Step::Write, 0, std::move(bytes)}; }
  static Step pause(std::size_t ms) { return {Step::Pause, ms, {}}; }
  static Step close() { return {Step::Close, 0, {}}; }
  // Reads until the client shuts down its sending side.
  static Step awaitEof() { return {Step::AwaitEof, 0, {}}; }
  // Sends a byte every 100 ms, without closing, until the client has closed.
  static Step trickleUntilReset() { return {Step::TrickleUntilReset, 0, {}}; }
  // Sends as fast as the client takes it, for at most 15 s or until the
  // client has closed.
  static Step flood() { return {Step::Flood, 0, {}}; }

  explicit ScriptedPeer(std::vector<Step> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until the script has ended.
  void finish();
  const std::string& received();
  bool sawEof();

 private:
  bool wait(KivoLicenseCore::NativeSocket socket, KivoLicenseCore::SocketEvent event);
  void run();
  void play(const Step& step, bool& go);

  std::vector<Step> script_;
  KivoLicenseCore::UniqueSocket listen_;
  KivoLicenseCore::UniqueSocket connection_;
  // Set on destruction, to end every wait.
  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
  std::string received_;
  bool sawEof_ = false;
  std::thread thread_;
};

// Records every request as it arrives and answers the n-th request with the
// n-th scripted reply (raw bytes). Without a reply left it closes the
// connection. A request is what arrives until the client has been silent
// for 100 ms; the client always waits for the reply, so requests never run
// together.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<std::string> replies);
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const;

 private:
  void run();
  void serve(KivoLicenseCore::NativeSocket fd);
  bool readRequest(KivoLicenseCore::NativeSocket fd, std::string& request);

  std::vector<std::string> replies_;
  KivoLicenseCore::UniqueSocket listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that is bound but not (yet) listening: connecting to
// it is refused, and nobody else can take it meanwhile.
class ReservedPort {
 public:
  ReservedPort();
  uint16_t port() const { return port_; }
  bool listenNow();
  // Accepts one pending connection and closes it at once.
  bool acceptAndClose();
  void closeNow() { fd_.reset(); }

 private:
  KivoLicenseCore::UniqueSocket fd_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (0 when none was found).
uint16_t closedPort();

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace KivoTest

#endif  // KIVOTEST_SERVICEPEERS_H_
