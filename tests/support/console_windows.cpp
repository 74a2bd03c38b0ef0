// Runs the command line that follows its own name with the console it was
// started on as the standard input, output and error, waits for it and ends
// with its exit status (127 when it cannot be started). Before it ends, it
// writes the console's lines as they show then, in UTF-8 without trailing
// blanks, each ended by "\n", and then a NUL byte, to its own standard
// output. When this process
// is ended, the one it started ends too; what that one starts in turn does
// not.
//
// A process started on a pseudo console should find the console's handles as
// its standard handles, but Wine 8 hands it none (or its parent's), so a
// test would reach a pipe or nothing instead of a console. Opened by name
// here, they are the console's on every system.
#include "kivolicensecore/platform/windowsapi.h"

#include <shellapi.h>

#include <string>
#include <vector>

#include "support/childstart_windows.h"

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

// The screen buffer's rows up to the cursor's, as the console shows them.
void writeScreen(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (!::GetConsoleScreenBufferInfo(console, &info))
    return;
  std::string text;
  std::vector<wchar_t> cells(static_cast<size_t>(info.dwSize.X));
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    DWORD read = 0;
    if (!::ReadConsoleOutputCharacterW(console, cells.data(), static_cast<DWORD>(cells.size()),
                                       COORD{0, row}, &read))
      return;
    while (read > 0 && cells[read - 1] == L' ')
      --read;
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, cells.data(), static_cast<int>(read),
                                           nullptr, 0, nullptr, nullptr);
    std::string line(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, cells.data(), static_cast<int>(read), &line[0], size, nullptr,
                          nullptr);
    text += line + "\n";
  }
  // The end: the reader need not wait for the pipe's end, which a process
  // that inherited this output by mistake would keep open.
  text += '\0';
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// A job that ends its processes when this process ends, however it ends;
// what they start breaks away silently (a started service lives on).
HANDLE jobEndingWithThisProcess() {
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (job == nullptr ||
      !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
    return nullptr;
  return job;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr || count < 2)
    return 127;
  const HANDLE input = openInheritable(L"CONIN$");
  const HANDLE output = openInheritable(L"CONOUT$");
  const HANDLE job = jobEndingWithThisProcess();
  if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE || job == nullptr)
    return 127;
  KivoTest::ChildStart start;
  start.input = input;
  start.output = output;
  start.error = output;
  start.flags = CREATE_SUSPENDED;
  PROCESS_INFORMATION process = {};
  if (!KivoTest::startChild(arguments[1], commandLineAfterOwnName(), start, process))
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
  writeScreen(output);
  return static_cast<int>(status);
}
