#include "support/process.h"

#include "kivolicensecore/windowsapi.h"
// After windows.h, whose types it uses.
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <thread>

namespace KivoTest {

namespace {

using Clock = std::chrono::steady_clock;

DWORD remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

std::wstring wide(const std::string& text) {
  if (text.empty())
    return std::wstring();
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
  return result;
}

// One argument as the C runtime's command line parser reads it back: quoted
// when it holds blanks or quotes, backslashes doubled only before a quote.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring result = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    result += c;
  }
  result.append(backslashes * 2, L'\\');
  return result + L"\"";
}

std::wstring commandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring line = quoted(wide(program));
  for (const std::string& argument : arguments)
    line += L" " + quoted(wide(argument));
  return line;
}

// Ours with the overrides applied, as a sorted environment block. Names
// compare without regard to case, as Windows compares them.
std::wstring environmentBlock(const std::vector<std::string>& overrides) {
  std::map<std::wstring, std::wstring> variables;
  const auto key = [](std::wstring name) {
    std::transform(name.begin(), name.end(), name.begin(), ::towupper);
    return name;
  };
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    // Entries such as "=C:=C:\dir" keep their leading "=" in the name.
    const size_t eq = text.find(L'=', 1);
    if (eq != std::wstring::npos)
      variables[key(text.substr(0, eq))] = text;
  }
  ::FreeEnvironmentStringsW(block);
  for (const std::string& override : overrides) {
    const std::wstring text = wide(override);
    const size_t eq = text.find(L'=');
    if (eq == std::wstring::npos) {
      variables.erase(key(text));
    } else {
      variables[key(text.substr(0, eq))] = text;
    }
  }
  std::wstring result;
  for (const auto& variable : variables)
    result += variable.second + L'\0';
  return result + L'\0';
}

// A process started with exactly the given handles inherited, so that
// children started at the same time on other threads do not keep each
// other's pipes open.
struct Child {
  PROCESS_INFORMATION info = {};
  bool start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, HANDLE in, HANDLE out, HANDLE err) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
      return false;
    HANDLE handles[3] = {in, out, err};
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    const BOOL ready = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                   handles, sizeof(handles), nullptr, nullptr);
    startup.lpAttributeList = attributes;
    std::wstring line = commandLine(program, arguments);
    std::wstring block = environmentBlock(environment);
    const BOOL started =
        ready && ::CreateProcessW(wide(program).c_str(), &line[0], nullptr, nullptr, TRUE,
                                  EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                  &block[0], nullptr, &startup.StartupInfo, &info);
    ::DeleteProcThreadAttributeList(attributes);
    return started != FALSE;
  }
  ~Child() {
    if (info.hThread != nullptr)
      ::CloseHandle(info.hThread);
    if (info.hProcess != nullptr)
      ::CloseHandle(info.hProcess);
  }
};

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    if (!::CreatePipe(&read, &write, &inheritable, 0))
      throw std::runtime_error("CreatePipe failed");
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read != nullptr)
      ::CloseHandle(read);
    read = nullptr;
  }
  void closeWrite() {
    if (write != nullptr)
      ::CloseHandle(write);
    write = nullptr;
  }
};

// The output as a text-mode read gives it: CR LF line ends become LF, so the
// tests compare the same text on every platform.
void dropCarriageReturnsBeforeLineFeeds(std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
      result += text[i];
  }
  text.swap(result);
}

void readAll(HANDLE from, std::string& into, std::atomic<bool>& done) {
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(from, buffer, sizeof(buffer), &n, nullptr) && n > 0)
    into.append(buffer, n);
  done = true;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  Pipe in;
  Pipe out;
  Pipe err;
  Child child;
  if (!child.start(program, arguments, options.environment, in.read, out.write, err.write)) {
    ProcessResult failed;
    failed.exitCode = 127;
    return failed;
  }
  // Only the child holds these ends now: end of output means it closed them.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();

  ProcessResult result;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  std::atomic<bool> outDone{false};
  std::atomic<bool> errDone{false};
  std::atomic<bool> inDone{false};
  std::thread outReader(readAll, out.read, std::ref(result.out), std::ref(outDone));
  std::thread errReader(readAll, err.read, std::ref(result.err), std::ref(errDone));
  // The writer owns the sending end: closing it is the child's end of input.
  HANDLE input = in.write;
  in.write = nullptr;
  std::thread writer([&] {
    DWORD n = 0;
    size_t done = 0;
    while (done < options.input.size() &&
           ::WriteFile(input, options.input.data() + done,
                       static_cast<DWORD>(options.input.size() - done), &n, nullptr)) {
      done += n;
    }
    ::CloseHandle(input);
    inDone = true;
  });

  if (::WaitForSingleObject(child.info.hProcess, remainingMs(deadline)) != WAIT_OBJECT_0) {
    result.timedOut = true;
    ::TerminateProcess(child.info.hProcess, 1);
    ::WaitForSingleObject(child.info.hProcess, INFINITE);
  }
  // A process the child started may still hold the pipes: the reads end
  // with the deadline at the latest.
  while (!(outDone && errDone && inDone) && Clock::now() < deadline)
    ::Sleep(5);
  if (!inDone)
    ::CancelIoEx(input, nullptr);
  for (HANDLE pipe : {out.read, err.read})
    ::CancelIoEx(pipe, nullptr);
  writer.join();
  outReader.join();
  errReader.join();

  dropCarriageReturnsBeforeLineFeeds(result.out);
  dropCarriageReturnsBeforeLineFeeds(result.err);
  DWORD code = 0;
  ::GetExitCodeProcess(child.info.hProcess, &code);
  result.exitCode = result.timedOut ? -1 : static_cast<int>(code);
  PROCESS_MEMORY_COUNTERS memory = {};
  if (!result.timedOut && ::GetProcessMemoryInfo(child.info.hProcess, &memory, sizeof(memory)))
    result.peakRssKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
  return result;
}

}  // namespace KivoTest
