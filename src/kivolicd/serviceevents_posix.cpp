// The main loop's events on POSIX: a self-pipe for SIGTERM and SIGINT, an
// eventfd for the wake-ups, poll() for all three.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "kivolicensecore/uniquefd.h"
#include "kivolicensecore/utils.h"
#include "serviceevents.h"

namespace Kivolicd {

using KivoLicenseCore::UniqueFd;

namespace {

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

}  // namespace

struct ServiceEvents::State {
  UniqueFd signalRead;
  UniqueFd signalWrite;
  UniqueFd wake;
  bool installed = false;
  struct sigaction oldTerm {};
  struct sigaction oldInt {};
  struct sigaction oldPipe {};
};

ServiceEvents::ServiceEvents() : state_(new State) {}

ServiceEvents::~ServiceEvents() {
  if (!state_->installed)
    return;
  ::sigaction(SIGTERM, &state_->oldTerm, nullptr);
  ::sigaction(SIGINT, &state_->oldInt, nullptr);
  ::sigaction(SIGPIPE, &state_->oldPipe, nullptr);
  gSignalWriteFd.store(-1);
}

bool ServiceEvents::install(std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "Cannot create the signal pipe: " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  state_->signalRead.reset(fds[0]);
  state_->signalWrite.reset(fds[1]);
  state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state_->wake.valid()) {
    error = "Cannot create an eventfd: " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  gSignalWriteFd.store(state_->signalWrite.get());

  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTERM, &action, &state_->oldTerm);
  ::sigaction(SIGINT, &action, &state_->oldInt);
  ::sigaction(SIGPIPE, &ignore, &state_->oldPipe);
  state_->installed = true;
  return true;
}

void ServiceEvents::wake() {
  if (!state_->wake.valid())
    return;
  const uint64_t one = 1;
  const ssize_t written = ::write(state_->wake.get(), &one, sizeof(one));
  (void)written;
}

ServiceEvents::Event ServiceEvents::wait(KivoLicenseCore::NativeSocket listener, int timeoutMs) {
  pollfd fds[3] = {{state_->signalRead.get(), POLLIN, 0},
                   {listener, POLLIN, 0},
                   {state_->wake.get(), POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 3, timeoutMs);
    if (rc == 0)
      return Event::TimedOut;
    if (rc > 0)
      break;
    if (errno != EINTR)
      return Event::Failed;
  }
  if (fds[0].revents != 0)
    return Event::Stop;
  if (fds[1].revents != 0)
    return Event::Client;
  // Drained before the caller looks at the connections: one that ends after
  // this pokes the descriptor again, so the loop cannot miss it.
  uint64_t count = 0;
  while (::read(state_->wake.get(), &count, sizeof(count)) > 0) {
  }
  return Event::Wake;
}

std::string stopEventName(uint32_t /*processId*/) {
  return std::string();
}

bool requestStop(uint32_t processId, int /*waitMs*/, std::string& error) {
  if (processId <= 1 || processId > static_cast<uint32_t>(INT32_MAX) ||
      ::kill(static_cast<pid_t>(processId), SIGTERM) != 0) {
    error = "Cannot send SIGTERM to process " + std::to_string(processId) + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  return true;
}

std::string stopWaysText() {
  return "A running service stops on \"kivolicd --stop\", on SIGTERM or SIGINT (kill,\n"
         "Ctrl+C), and in on-demand mode after its idle time.\n";
}

}  // namespace Kivolicd
