// The child's process handle: it becomes signalled when the child ends, and
// holding it keeps the process id from passing to another process.
#include "kivolicensecore/platform/windowsapi.h"

#include <algorithm>
#include <string>

#include "kivolicensecore/childprocess.h"
#include "kivolicensecore/socketio.h"

namespace KivoLicenseCore {

namespace {

HANDLE asHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

ChildProcess::ChildProcess(uint32_t processId) : processId_(processId) {
  // startProcess closed its own handle; the child cannot be gone for good
  // before this one is taken, as nothing here reaps it.
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process != nullptr)
    handle_ = reinterpret_cast<std::intptr_t>(process);
}

ChildProcess::~ChildProcess() {
  if (handle_ != -1)
    ::CloseHandle(asHandle(handle_));
}

bool ChildProcess::reapIfEnded() {
  if (ended_)
    return true;
  if (handle_ == -1) {
    // Already ended and gone before it could be opened.
    endText_ = "an unknown status";
    ended_ = true;
    return true;
  }
  if (::WaitForSingleObject(asHandle(handle_), 0) != WAIT_OBJECT_0)
    return false;
  DWORD code = 0;
  if (::GetExitCodeProcess(asHandle(handle_), &code))
    endText_ = "exit status " + std::to_string(code);
  else
    endText_ = "an unknown status";
  ended_ = true;
  return true;
}

bool ChildProcess::waitForEnd(std::chrono::milliseconds timeout) {
  if (reapIfEnded())
    return true;
  const Deadline deadline(timeout);
  while (!deadline.passed()) {
    const DWORD wait = static_cast<DWORD>(std::max<int64_t>(0, deadline.remainingMs()));
    if (::WaitForSingleObject(asHandle(handle_), wait) == WAIT_FAILED)
      return reapIfEnded();
    if (reapIfEnded())
      return true;
  }
  return reapIfEnded();
}

}  // namespace KivoLicenseCore
