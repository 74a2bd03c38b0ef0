// Runs the command line that follows its own name with the console it was
// started on as the standard input, output and error, waits for it and ends
// with its exit status (127 when it cannot be started). When this process
// is ended, the one it started ends too; what that one starts in turn does
// not.
//
// A process started on a pseudo console should find the console's handles as
// its standard handles, but Wine 8 hands it none (or its parent's), so a
// test would reach a pipe or nothing instead of a console. Opened by name
// here, they are the console's on every system.
#include "kivolicensecore/windowsapi.h"

#include <shellapi.h>

#include <string>

namespace {

// The rest of this process's command line after its own program name,
// which the C runtime reads without escapes: quoted to the next quote, or
// to the first blank.
std::wstring commandLineAfterOwnName() {
  const std::wstring line = ::GetCommandLineW();
  size_t at = 0;
  if (!line.empty() && line[0] == L'"') {
    at = line.find(L'"', 1);
    at = at == std::wstring::npos ? line.size() : at + 1;
  } else {
    at = line.find_first_of(L" \t");
    at = at == std::wstring::npos ? line.size() : at;
  }
  at = line.find_first_not_of(L" \t", at);
  return at == std::wstring::npos ? std::wstring() : line.substr(at);
}

HANDLE openInheritable(const wchar_t* name) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inheritable, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2)
    return 127;
  const HANDLE input = openInheritable(L"CONIN$");
  const HANDLE output = openInheritable(L"CONOUT$");
  if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE)
    return 127;

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = output;
  // Closed with this process, however it ends, and then ends the child;
  // the child's own children (a started service) break away silently.
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (job == nullptr ||
      !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
    return 127;

  std::wstring line = commandLineAfterOwnName();
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(arguments[1], &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &process))
    return 127;
  if (!::AssignProcessToJobObject(job, process.hProcess)) {
    ::TerminateProcess(process.hProcess, 127);
    return 127;
  }
  ::ResumeThread(process.hThread);
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 127;
  ::GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
