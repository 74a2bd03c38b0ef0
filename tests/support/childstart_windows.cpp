#include "support/childstart_windows.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace KivoTest {

namespace {

// PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, which the headers declare only for
// newer targets than ours.
const DWORD_PTR kPseudoConsoleAttribute = ProcThreadAttributeValue(22, FALSE, TRUE, FALSE);

const int kStartAttempts = 3;

}  // namespace

bool startChild(const wchar_t* program, std::wstring commandLine, const ChildStart& start,
                PROCESS_INFORMATION& info) {
  // A handle may stand for two streams; the list names each once.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {start.input, start.output, start.error}) {
    if (handle != nullptr &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end())
      inherited.push_back(handle);
  }
  const DWORD count = start.pseudoConsole != nullptr ? 2 : 1;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, count, 0, &size))
    return false;
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = start.input;
  startup.StartupInfo.hStdOutput = start.output;
  startup.StartupInfo.hStdError = start.error;
  startup.lpAttributeList = attributes;
  bool ready = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                           inherited.data(), inherited.size() * sizeof(HANDLE),
                                           nullptr, nullptr) != 0;
  if (ready && start.pseudoConsole != nullptr) {
    ready = ::UpdateProcThreadAttribute(attributes, 0, kPseudoConsoleAttribute, start.pseudoConsole,
                                        sizeof(start.pseudoConsole), nullptr, nullptr) != 0;
  }
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | start.flags |
                      (start.environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
  bool started = false;
  DWORD error = ::GetLastError();
  for (int attempt = 1; ready; ++attempt) {
    started = ::CreateProcessW(program, &commandLine[0], nullptr, nullptr, TRUE, flags,
                               start.environment, nullptr, &startup.StartupInfo, &info) != 0;
    error = ::GetLastError();
    // Wine fails about one start in 16,000 this way, whatever the program,
    // when the new process is lost while it is being set up. Said aloud, so
    // that a start that fails for a reason of ours still shows.
    if (started || error != ERROR_INTERNAL_ERROR || attempt == kStartAttempts)
      break;
    std::fprintf(stderr, "Starting %ls failed with Windows error %lu; trying again\n",
                 commandLine.c_str(), static_cast<unsigned long>(error));
  }
  ::DeleteProcThreadAttributeList(attributes);
  ::SetLastError(error);
  return started;
}

}  // namespace KivoTest
