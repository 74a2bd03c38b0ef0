#ifndef KIVOLICD_SERVICEEVENTS_H_
#define KIVOLICD_SERVICEEVENTS_H_

#include <memory>
#include <string>

#include "kivolicensecore/uniquesocket.h"

namespace Kivolicd {

// What the service's main loop waits for: a request to stop (SIGTERM or
// SIGINT on POSIX; a console control event or the named event of
// stopEventName() on Windows), a wake-up from a connection that ended, and a
// client at the listening socket. install() and wait() are called from the
// main thread; wake() from any thread. Destruction restores what install()
// changed.
class ServiceEvents {
 public:
  enum class Event { Stop, Client, Wake, TimedOut, Failed };

  ServiceEvents();
  ~ServiceEvents();
  ServiceEvents(const ServiceEvents&) = delete;
  ServiceEvents& operator=(const ServiceEvents&) = delete;

  // Starts listening for the stop request; false with `error`.
  bool install(std::string& error);
  // Ends a wait() now or makes the next one end at once.
  void wake();
  // Waits at most `timeoutMs` (-1: no bound) for an event; a stop request
  // wins over a client, a client over a wake-up. `listener` may be
  // kInvalidSocket (not waited for). A Wake is consumed by being returned.
  // Failed leaves the reason in errno.
  Event wait(KivoLicenseCore::NativeSocket listener, int timeoutMs);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The name of the event that asks the service process `processId` to stop,
// on systems that stop a service through one ("" elsewhere).
std::string stopEventName(uint32_t processId);

// Asks the service process `processId` of this user to stop: SIGTERM on
// POSIX, its named event on Windows, so that it ends as on any other stop
// request. On Windows it then waits, at most `waitMs`, until the process has
// ended, since until then its program file cannot be removed (an
// uninstaller stops the service for that); on POSIX it does not wait. False
// with `error` when the request cannot be delivered (no such process; on
// Windows also a process that is no service).
bool requestStop(uint32_t processId, int waitMs, std::string& error);

// The ways this system has to stop a running service, for the usage text:
// one line each, "\n" after each.
std::string stopWaysText();

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICEEVENTS_H_
