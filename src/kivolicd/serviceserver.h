#ifndef KIVOLICD_SERVICESERVER_H_
#define KIVOLICD_SERVICESERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/uniquesocket.h"
#include "reportlimiter.h"

namespace Kivolicd {

// The TCP side of the service: a listening socket on 127.0.0.1, one thread
// that waits on every connection at once and reads what arrives, and a
// small pool of threads that answer whole requests with the bytes `answer`
// gives for them. Idle or slow clients hold no thread, so any number of
// them leaves the service answering.
//
// At most `maxConnections` are open at once (fewer when the process's
// descriptor limit is lower). When a client comes beyond that, the open
// connection that has gone longest without a reply (or since it was
// accepted) and holds no whole request is closed; connections whose request
// is being answered are never closed for room. While every open connection
// is being answered, more clients wait in the listen backlog.
//
// Only connections of the service's own user (its effective user) are
// served: any other, and one whose user cannot be found, is closed as it is
// accepted, before a byte is read or sent, and takes no slot. Such
// closings are logged at WARNING at most once a minute per user id.
//
// Thread safety: every call but the answer function is made from one
// thread (the service's main loop); `answer` runs on the pool's threads,
// several at once. The destructor stops and joins every thread.
class ServiceServer {
 public:
  using Answer = std::function<std::string(const std::string& requestBytes)>;
  static constexpr size_t kMaxConnections = 4096;

  // `connectionEnded` is called on a server thread whenever a connection
  // has closed, so that the main loop looks at reap() again.
  ServiceServer(Answer answer, std::function<void()> connectionEnded,
                size_t maxConnections = kMaxConnections);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port), listens and starts serving.
  // False with `error`.
  bool listen(uint16_t port, std::string& error);
  // The bound port; 0 when it cannot be read (errno set).
  uint16_t port() const;

  // For the main loop's wait: readable when a client waits. kInvalidSocket
  // while no further connection can be taken.
  KivoLicenseCore::NativeSocket listener() const;

  // Accepts the waiting clients and hands them to the serving thread.
  void acceptClients();
  // How many connections are open.
  size_t reap();
  // Closes the listening socket and every connection, after the requests
  // being answered are done, and joins the threads.
  void stop();

 private:
  struct Connection;
  using ConnectionList = std::list<std::unique_ptr<Connection>>;

  // Hands the connections of `accepted` that come from the service's own
  // user to the serving thread and closes the others.
  void admit(std::vector<KivoLicenseCore::UniqueSocket>& accepted);
  void reportRefusal(const KivoLicenseCore::PeerOwner& peer);
  void loop();
  void takeHandedOver();
  int expireConnections();
  void readFrom(ConnectionList::iterator connection);
  void dispatch(Connection& connection);
  void makeRoom();
  void close(ConnectionList::iterator connection);
  void work();
  void endWorkers();

  Answer answer_;
  std::function<void()> connectionEnded_;
  const KivoLicenseCore::UserId ownUser_;
  size_t maxConnections_;
  // Used by the accepting (main) thread only.
  ReportLimiter refusalReports_;
  KivoLicenseCore::UniqueSocket listener_;
  // Written to wake the serving thread.
  KivoLicenseCore::UniqueSocket wakeRead_;
  KivoLicenseCore::UniqueSocket wakeWrite_;
  std::atomic<bool> stopping_{false};
  // Accepted and not yet closed, also those not yet taken over.
  std::atomic<size_t> open_{0};
  std::thread loopThread_;

  // The serving thread's own: every open connection, the one that has gone
  // longest without a reply first, and the bytes their requests hold.
  ConnectionList connections_;
  size_t bufferedBytes_ = 0;
  ReportLimiter dropReports_;
  std::vector<std::thread> workers_;

  // Shared under mutex_: connections on their way between the threads.
  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::vector<KivoLicenseCore::UniqueSocket> accepted_;
  std::deque<Connection*> requests_;
  std::vector<Connection*> answered_;
  std::vector<Connection*> beingAnswered_;
  size_t waitingWorkers_ = 0;
};

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICESERVER_H_
