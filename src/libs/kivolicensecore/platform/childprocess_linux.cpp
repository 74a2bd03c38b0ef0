/*
 * Notices when a child process ends and records how. waitForEnd() loops over reapIfEnded(), which
 * alone collects the status and sets ended_ and endText_; between looks it waits on a pidfd, or
 * sleeps briefly when none could be opened.
 */
#include "kivolicensecore/childprocess.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "kivolicensecore/socketio.h"

namespace KivoLicenseCore {

namespace {

// Without a pidfd the end is looked for this often.
constexpr std::chrono::milliseconds kLookInterval{5};

int openPidfd(uint32_t processId) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
#else
  (void)processId;
  return -1;
#endif
}

}  // namespace

ChildProcess::ChildProcess(uint32_t processId)
    : processId_(processId), handle_(openPidfd(processId)) {}

ChildProcess::~ChildProcess() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

bool ChildProcess::reapIfEnded() {
  // A child can be reaped only once. Without this check a later call would get ECHILD and replace
  // the real status with "an unknown status".
  if (ended_)
    return true;
  // Zeroed so that si_pid is 0 when waitid() succeeds with WNOHANG but the child is still running.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(processId_), &info, WEXITED | WNOHANG) != 0) {
    // ECHILD: someone else reaped it; it has ended all the same.
    if (errno != ECHILD)
      return false;
    endText_ = "an unknown status";
  } else if (info.si_pid == 0) {
    return false;
  } else if (info.si_code == CLD_EXITED) {
    endText_ = "exit status " + std::to_string(info.si_status);
  } else {
    endText_ = "signal " + std::to_string(info.si_status);
  }
  ended_ = true;
  return true;
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  while (!reapIfEnded()) {
    if (deadline.passed())
      return false;
    if (handle_ >= 0) {
      // One last look catches a child that ended just as the wait gave up.
      if (waitFor(static_cast<int>(handle_), SocketEvent::Readable, deadline) < 0)
        return reapIfEnded();
    } else {
      // Never sleeps past the deadline: with 3 ms left it sleeps 3, not 5.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(deadline.remainingMs()), kLookInterval));
    }
  }
  return true;
}

}  // namespace KivoLicenseCore
