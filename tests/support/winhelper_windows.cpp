/*
 * Starts the helper process with two pipes, reads its output line by line and ends it. The
 * constructor sets the handles only when the start succeeds, so 0 marks a helper that never ran,
 * and the other methods check for it. finish() closes the input before it waits, and kill() is the
 * fallback the destructor uses when that wait fails.
 */
#include "support/winhelper.h"

#include "kivolicensecore/platform/windowsapi.h"

#include <chrono>
#include <thread>
#include <vector>

#include "kivolicensecore/platform/windowssupport.h"
#include "support/childstart_windows.h"

namespace KivoTest {

namespace {

HANDLE toHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Zeroing the handle makes a second call do nothing, as when finish() runs in a test and again in
// the destructor.
void closeHandle(intptr_t& handle) {
  if (handle != 0)
    ::CloseHandle(toHandle(handle));
  handle = 0;
}

}  // namespace

WinHelper::WinHelper(const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE inRead = nullptr;
  HANDLE inWrite = nullptr;
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, &inheritable, 0))
    return;
  if (!::CreatePipe(&outRead, &outWrite, &inheritable, 0)) {
    ::CloseHandle(inRead);
    ::CloseHandle(inWrite);
    return;
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  // The arguments the tests pass hold no blanks or quotes but paths with
  // blanks are quoted whole.
  std::wstring line = L"\"" + KivoLicenseCore::widePath(KIVOTEST_WINHELPER_PATH) + L"\"";
  for (const std::string& argument : arguments)
    line += L" \"" + KivoLicenseCore::widePath(argument) + L"\"";
  // Exactly these two handles are inherited: a socket of the test kept open
  // in the child would change what the test sees.
  ChildStart start;
  start.input = inRead;
  start.output = outWrite;
  // Errors share the output pipe, so readLine() returns them as well.
  start.error = outWrite;
  PROCESS_INFORMATION info = {};
  // Either way this process then closes its copies of the child's ends. With outWrite still open
  // here, the output would not end when the helper exits.
  if (startChild(nullptr, line, start, info)) {
    ::CloseHandle(info.hThread);
    process_ = reinterpret_cast<intptr_t>(info.hProcess);
    processId_ = info.dwProcessId;
    input_ = reinterpret_cast<intptr_t>(inWrite);
    output_ = reinterpret_cast<intptr_t>(outRead);
  } else {
    ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
  }
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
}

WinHelper::~WinHelper() {
  // -1 also comes back for a helper that never started; kill() then returns at once.
  if (finish() == -1)
    kill();
  closeHandle(output_);
  closeHandle(process_);
}

bool WinHelper::readLine(std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Lines already buffered are served first, even with a zero timeout: "ab\r\ncd" gives "ab" and
    // keeps "cd" for the next call.
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      line = buffered_.substr(0, end);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      buffered_.erase(0, end + 1);
      return true;
    }
    // An anonymous pipe cannot be waited on: look, and read what is there.
    DWORD available = 0;
    // The peek fails once the helper's end is closed and the pipe is empty. A last piece without a
    // line feed stays in buffered_ and is not returned.
    if (output_ == 0 ||
        !::PeekNamedPipe(toHandle(output_), nullptr, 0, nullptr, &available, nullptr))
      return false;
    if (available > 0) {
      char buffer[512];
      DWORD n = 0;
      // Asking for no more than is available keeps the read from blocking past the timeout.
      if (!::ReadFile(toHandle(output_), buffer,
                      sizeof(buffer) < available ? sizeof(buffer) : available, &n, nullptr))
        return false;
      // The time is checked only when the pipe is empty, so output that has already arrived is
      // still read after the deadline.
      buffered_.append(buffer, n);
    } else if (std::chrono::steady_clock::now() > deadline) {
      return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

int WinHelper::finish(int timeoutMs) {
  closeHandle(input_);
  if (process_ == 0 ||
      ::WaitForSingleObject(toHandle(process_), static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(toHandle(process_), &code);
  return static_cast<int>(code);
}

// Termination is asynchronous, hence the wait. The process handle stays open, so finish() can
// still fetch the exit code, 9 here.
void WinHelper::kill() {
  if (process_ == 0)
    return;
  ::TerminateProcess(toHandle(process_), 9);
  ::WaitForSingleObject(toHandle(process_), 20000);
}

}  // namespace KivoTest
