#ifndef KIVOLICD_SERVICESERVER_H_
#define KIVOLICD_SERVICESERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/uniquesocket.h"
#include "reportlimiter.h"

namespace Kivolicd {

// The TCP side of the service: a listening socket on 127.0.0.1 and one
// thread per connection that reads each request and sends the bytes
// `answer` gives for it. At most kMaxConnections are served at once; more
// clients wait in the listen backlog.
//
// Only connections of the service's own user (its effective user) are
// served: any other, and one whose user cannot be found, is closed as it is
// accepted, before a byte is read or sent, and takes no slot. Such
// closings are logged at WARNING at most once a minute per user id.
//
// Thread safety: every call but the answer function is made from one
// thread (the service's main loop); `answer` runs on the connection
// threads, several at once. The destructor stops and joins every
// connection thread.
class ServiceServer {
 public:
  using Answer = std::function<std::string(const std::string& requestBytes)>;
  static constexpr size_t kMaxConnections = 32;

  // `connectionEnded` is called on a connection's thread as it ends, so that
  // the main loop reaps it.
  ServiceServer(Answer answer, std::function<void()> connectionEnded);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port) and listens. False with `error`.
  bool listen(uint16_t port, std::string& error);
  // The bound port; 0 when it cannot be read (errno set).
  uint16_t port() const;

  // For the main loop's wait: readable when a client waits. kInvalidSocket
  // while kMaxConnections are served.
  KivoLicenseCore::NativeSocket listener() const;

  // Accepts the waiting clients, each on a thread of its own.
  void acceptClients();
  // Joins the connections that have ended; returns how many remain.
  size_t reap();
  // Closes the listening socket, shuts every connection down and joins
  // the threads.
  void stop();

 private:
  struct Connection;

  // True when the connection `socket` comes from the service's own user.
  bool admit(KivoLicenseCore::NativeSocket socket);
  void start(KivoLicenseCore::UniqueSocket socket);
  void serve(Connection* connection);
  bool readRequest(KivoLicenseCore::NativeSocket socket, std::string& request, bool& peerClosed);
  size_t connectionCount() const;

  Answer answer_;
  std::function<void()> connectionEnded_;
  const KivoLicenseCore::UserId ownUser_;
  // Used by the accepting (main) thread only.
  ReportLimiter refusalReports_;
  KivoLicenseCore::UniqueSocket listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICESERVER_H_
