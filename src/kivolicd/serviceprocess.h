#ifndef KIVOLICD_SERVICEPROCESS_H_
#define KIVOLICD_SERVICEPROCESS_H_

#include <string>

#include "servicecommandline.h"

namespace Kivolicd {

// The whole life of a service process in `dataDirectory` (trailing "/"):
// takes the lock kServiceLockFileName (another holder: status 1), loads the
// settings, listens on 127.0.0.1, publishes the port file, serves until
// SIGTERM or SIGINT or, on demand, until it has been idle for
// on_demand_shutdown_timeout seconds, then removes the port file and
// releases the lock. Returns the exit status: 0 after a clean stop, 1 when
// the start failed (`error` says why; nothing is left behind but the
// settings file). Called once, from the main thread; it installs signal
// handlers for its duration.
int runService(const ServiceOptions& options, const std::string& dataDirectory, std::string& error);

// How long stopService() waits for the service to end.
inline constexpr int kStopWaitSeconds = 30;

// Stops the service that holds the lock in `dataDirectory` (requestStop()
// to the process id the lock holds) and waits, at most kStopWaitSeconds,
// until it has removed its port file and let go of the lock. Returns the
// exit status: 0 when it stopped or none was running, with one line in
// `message` saying which; 1 with `error`. Creates nothing.
int stopService(const std::string& dataDirectory, std::string& message, std::string& error);

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICEPROCESS_H_
