// The main loop's events on Windows: a manual-reset event that a console
// control event (Ctrl+C, Ctrl+Break, closing the console) or any process of
// the user that opens the named event sets; an auto-reset event for the
// wake-ups; the listening socket's accept readiness through WSAEventSelect.
#include "kivolicensecore/platform/windowsapi.h"

#include <winsock2.h>

#include <atomic>
#include <cerrno>

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"
#include "serviceevents.h"

namespace Kivolicd {

namespace {

std::atomic<HANDLE> gStopEvent{nullptr};

BOOL WINAPI onControlEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_SHUTDOWN_EVENT && event != CTRL_LOGOFF_EVENT)
    return FALSE;
  HANDLE stop = gStopEvent.load();
  if (stop == nullptr)
    return FALSE;
  ::SetEvent(stop);
  return TRUE;
}

}  // namespace

struct ServiceEvents::State {
  HANDLE stop = nullptr;
  HANDLE wake = nullptr;
  WSAEVENT accept = WSA_INVALID_EVENT;
  bool installed = false;
};

ServiceEvents::ServiceEvents() : state_(new State) {}

ServiceEvents::~ServiceEvents() {
  if (state_->installed) {
    ::SetConsoleCtrlHandler(onControlEvent, FALSE);
    gStopEvent.store(nullptr);
  }
  if (state_->accept != WSA_INVALID_EVENT)
    ::WSACloseEvent(state_->accept);
  if (state_->wake != nullptr)
    ::CloseHandle(state_->wake);
  if (state_->stop != nullptr)
    ::CloseHandle(state_->stop);
}

bool ServiceEvents::install(std::string& error) {
  const std::wstring name = KivoLicenseCore::widePath(stopEventName(::GetCurrentProcessId()));
  state_->stop = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  state_->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state_->accept = ::WSACreateEvent();
  if (state_->stop == nullptr || state_->wake == nullptr || state_->accept == WSA_INVALID_EVENT) {
    KivoLicenseCore::setErrnoFromWindowsError(::GetLastError());
    error = "Cannot create the service's events: " + KivoLicenseCore::lastSystemErrorMessage();
    return false;
  }
  gStopEvent.store(state_->stop);
  ::SetConsoleCtrlHandler(onControlEvent, TRUE);
  state_->installed = true;
  return true;
}

void ServiceEvents::wake() {
  if (state_->wake != nullptr)
    ::SetEvent(state_->wake);
}

ServiceEvents::Event ServiceEvents::wait(KivoLicenseCore::NativeSocket listener, int timeoutMs) {
  HANDLE handles[3] = {state_->stop, state_->wake, nullptr};
  DWORD count = 2;
  if (listener != KivoLicenseCore::kInvalidSocket) {
    // Re-armed on every wait; an accept() since the last one re-enables it.
    if (::WSAEventSelect(listener, state_->accept, FD_ACCEPT) != 0) {
      errno = EIO;
      return Event::Failed;
    }
    handles[count++] = state_->accept;
  }
  const DWORD rc =
      ::WaitForMultipleObjects(count, handles, FALSE, timeoutMs < 0 ? INFINITE : timeoutMs);
  if (rc == WAIT_TIMEOUT)
    return Event::TimedOut;
  if (rc == WAIT_FAILED) {
    KivoLicenseCore::setErrnoFromWindowsError(::GetLastError());
    return Event::Failed;
  }
  // The lowest signalled index comes back; look at the stop event first in
  // any case, then at a waiting client.
  if (::WaitForSingleObject(state_->stop, 0) == WAIT_OBJECT_0)
    return Event::Stop;
  if (count == 3 && ::WaitForSingleObject(state_->accept, 0) == WAIT_OBJECT_0) {
    ::WSAResetEvent(state_->accept);
    return Event::Client;
  }
  return Event::Wake;
}

std::string stopEventName(uint32_t processId) {
  return "Local\\kivolicd-stop-" + std::to_string(processId);
}

// Only a service makes the event, so another process that happens to carry
// a stale process id is never touched.
bool requestStop(uint32_t processId, int waitMs, std::string& error) {
  HANDLE stop = ::OpenEventW(EVENT_MODIFY_STATE, FALSE,
                             KivoLicenseCore::widePath(stopEventName(processId)).c_str());
  // Opened before the request, so that the id cannot pass to another
  // process meanwhile.
  HANDLE process = stop == nullptr ? nullptr : ::OpenProcess(SYNCHRONIZE, FALSE, processId);
  const bool sent = stop != nullptr && ::SetEvent(stop);
  if (!sent) {
    KivoLicenseCore::setErrnoFromWindowsError(::GetLastError());
    error = "Cannot signal the stop event of process " + std::to_string(processId) + ": " +
            KivoLicenseCore::lastSystemErrorMessage();
  }
  if (sent && process != nullptr)
    ::WaitForSingleObject(process, static_cast<DWORD>(waitMs));
  if (process != nullptr)
    ::CloseHandle(process);
  if (stop != nullptr)
    ::CloseHandle(stop);
  return sent;
}

std::string stopWaysText() {
  return "A running service stops on \"kivolicd --stop\", on Ctrl+C or Ctrl+Break in its\n"
         "console, and in on-demand mode after its idle time. \"taskkill /IM kivolicd.exe\"\n"
         "does not reach it (it has no window); \"taskkill /F\" ends it without cleaning up.\n";
}

}  // namespace Kivolicd
