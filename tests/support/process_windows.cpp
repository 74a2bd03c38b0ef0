#include "support/process.h"

#include "kivolicensecore/platform/windowsapi.h"
// After windows.h, whose types it uses.
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/childstart_windows.h"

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

// A child process whose handles close with it.
struct Child {
  PROCESS_INFORMATION info = {};
  bool start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, HANDLE in, HANDLE out, HANDLE err) {
    std::wstring block = environmentBlock(environment);
    ChildStart start;
    start.input = in;
    start.output = out;
    start.error = err;
    start.environment = &block[0];
    return startChild(wide(program).c_str(), commandLine(program, arguments), start, info);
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

// The pseudo console's calls, found at run time: a test program that uses
// no terminal still starts on a system without them.
using PseudoConsole = void*;
using CreatePseudoConsoleCall = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, PseudoConsole*);
using ClosePseudoConsoleCall = void(WINAPI*)(PseudoConsole);

template <typename Call>
Call kernelCall(const char* name) {
  return reinterpret_cast<Call>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

// The typed bytes as console keys: Enter is a carriage return, the end of
// input at a line's start is Ctrl+Z and Enter.
std::string consoleKeys(const std::string& typed) {
  std::string keys;
  for (const char c : typed) {
    if (c == '\n') {
      keys += '\r';
    } else if (c == '\x04') {
      keys += "\x1a\r";
    } else {
      keys += c;
    }
  }
  return keys;
}

// Moves the text that `rendered` holds up to its last whole control
// sequence into `text`, leaving an unfinished sequence in `rendered`. A
// cursor move forward (CSI n C, which the console sends for blanks) becomes
// n blanks; every other sequence, which only moves the cursor, shows or hides
// it, erases blanks or sets the title, is left out.
void appendShownText(std::string& rendered, std::string& text) {
  size_t at = 0;
  while (at < rendered.size()) {
    if (rendered[at] != '\x1b') {
      text += rendered[at++];
      continue;
    }
    if (at + 1 >= rendered.size())
      break;
    const char kind = rendered[at + 1];
    if (kind == '[') {
      size_t end = at + 2;
      while (end < rendered.size() && (rendered[end] < 0x40 || rendered[end] > 0x7e))
        ++end;
      if (end >= rendered.size())
        break;
      const std::string parameters = rendered.substr(at + 2, end - at - 2);
      if (rendered[end] == 'C' && parameters.find_first_not_of("0123456789") == std::string::npos)
        text.append(parameters.empty() ? 1 : std::stoul(parameters), ' ');
      at = end + 1;
    } else if (kind == ']') {
      // Ends with BEL or with ESC backslash.
      const size_t bell = rendered.find('\a', at + 2);
      const size_t escape = rendered.find("\x1b\\", at + 2);
      const size_t end = std::min(bell, escape == std::string::npos ? escape : escape + 1);
      if (end == std::string::npos)
        break;
      at = end + 1;
    } else {
      at += 2;
    }
  }
  rendered.erase(0, at);
}

// Starts the console starter (see console_windows.cpp) on `console`, with
// `screenOutput` as its standard output, to run `program`.
bool startOnConsole(PseudoConsole console, HANDLE screenOutput, const std::string& program,
                    const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, PROCESS_INFORMATION& info) {
  const std::wstring starter = wide(KIVOTEST_CONSOLE_PATH);
  std::wstring block = environmentBlock(environment);
  ChildStart start;
  start.output = screenOutput;
  start.pseudoConsole = console;
  start.environment = &block[0];
  return startChild(starter.c_str(), quoted(starter) + L" " + commandLine(program, arguments),
                    start, info);
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
  Pipe in;
  Pipe out;
  Pipe err;
  Child child;
  if (!child.start(program, arguments, options.environment, in.read, out.write, err.write)) {
    // Said on the test's own error output too: a test that sees only the
    // exit status would otherwise leave the cause unknown.
    ProcessResult failed;
    failed.exitCode = 127;
    failed.err = "Cannot start " + program + ": Windows error " + std::to_string(::GetLastError());
    std::fprintf(stderr, "%s\n", failed.err.c_str());
    return failed;
  }
  // Only the child holds these ends now: end of output means it closed them.
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  // With no reader left, every write of the child fails (ERROR_NO_DATA).
  if (options.outputRefused)
    out.closeRead();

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

struct PtyProcess::Terminal {
  ClosePseudoConsoleCall close = nullptr;
  PseudoConsole console = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE process = nullptr;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable arrival;
  // Read by the reader, not yet taken by readSome().
  std::string arrived;
  bool ended = false;
  // Taken, but the tail of a control sequence is still to come.
  std::string rendered;
  // The console's lines as the starter read them at the end.
  HANDLE screenPipe = nullptr;
  std::thread screenReader;
  std::string screen;
  std::atomic<bool> screenRead{false};
  std::atomic<bool> outputRead{false};

  // Ends `reader`, which reads `pipe` and sets `done` at its end, giving it
  // about `waitMs` to end by itself: a process that inherited the other end
  // by mistake (a service the program started) may keep it open.
  static void endReader(std::thread& reader, HANDLE pipe, const std::atomic<bool>& done,
                        int waitMs) {
    if (!reader.joinable())
      return;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    while (!done && Clock::now() < deadline)
      ::Sleep(10);
    // A read already waiting is cancelled; one about to start is cancelled
    // on the next round.
    while (!done) {
      ::CancelIoEx(pipe, nullptr);
      ::Sleep(10);
    }
    reader.join();
  }

  void closeConsole() {
    if (console != nullptr)
      close(console);
    console = nullptr;
  }
};

PtyProcess::PtyProcess(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment)
    : terminal_(std::make_unique<Terminal>()) {
  Terminal& terminal = *terminal_;
  const auto create = kernelCall<CreatePseudoConsoleCall>("CreatePseudoConsole");
  terminal.close = kernelCall<ClosePseudoConsoleCall>("ClosePseudoConsole");
  if (create == nullptr || terminal.close == nullptr)
    throw std::runtime_error("This system has no pseudo console");
  HANDLE consoleInput = nullptr;
  HANDLE consoleOutput = nullptr;
  if (!::CreatePipe(&consoleInput, &terminal.input, nullptr, 0) ||
      !::CreatePipe(&terminal.output, &consoleOutput, nullptr, 0))
    throw std::runtime_error("CreatePipe failed");
  // As wide as no line of the tests is long: a wrapped line would come
  // back in two.
  const HRESULT created =
      create(COORD{1000, 100}, consoleInput, consoleOutput, 0, &terminal.console);
  // The console holds its own copies.
  ::CloseHandle(consoleInput);
  ::CloseHandle(consoleOutput);
  if (FAILED(created))
    throw std::runtime_error("CreatePseudoConsole failed");

  Pipe screen;
  ::SetHandleInformation(screen.read, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION info = {};
  const bool started =
      startOnConsole(terminal.console, screen.write, program, arguments, environment, info);
  // Only the starter holds the writing end now.
  screen.closeWrite();
  if (!started) {
    terminal.closeConsole();
    throw std::runtime_error("Cannot start a program on the pseudo console");
  }
  ::CloseHandle(info.hThread);
  terminal.process = info.hProcess;
  pid_ = static_cast<pid_t>(info.dwProcessId);

  terminal.screenPipe = screen.read;
  screen.read = nullptr;
  terminal.screenReader = std::thread([&terminal] {
    char buffer[4096];
    DWORD n = 0;
    while ((terminal.screen.empty() || terminal.screen.back() != '\0') &&
           ::ReadFile(terminal.screenPipe, buffer, sizeof(buffer), &n, nullptr) && n > 0)
      terminal.screen.append(buffer, n);
    terminal.screenRead = true;
  });
  terminal.reader = std::thread([&terminal] {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(terminal.output, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
      std::lock_guard<std::mutex> lock(terminal.mutex);
      terminal.arrived.append(buffer, n);
      terminal.arrival.notify_all();
    }
    std::lock_guard<std::mutex> lock(terminal.mutex);
    terminal.ended = true;
    terminal.outputRead = true;
    terminal.arrival.notify_all();
  });
}

PtyProcess::~PtyProcess() {
  Terminal& terminal = *terminal_;
  if (terminal.process != nullptr) {
    // The starter's end ends the program too.
    ::TerminateProcess(terminal.process, 1);
    ::WaitForSingleObject(terminal.process, INFINITE);
    ::CloseHandle(terminal.process);
  }
  // Its end closes the output: the reader ends.
  terminal.closeConsole();
  Terminal::endReader(terminal.reader, terminal.output, terminal.outputRead, 2000);
  Terminal::endReader(terminal.screenReader, terminal.screenPipe, terminal.screenRead, 0);
  ::CloseHandle(terminal.screenPipe);
  ::CloseHandle(terminal.input);
  ::CloseHandle(terminal.output);
}

bool PtyProcess::readSome(int timeoutMs) {
  Terminal& terminal = *terminal_;
  std::unique_lock<std::mutex> lock(terminal.mutex);
  terminal.arrival.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&terminal] { return !terminal.arrived.empty() || terminal.ended; });
  const bool ended = terminal.ended;
  if (terminal.arrived.empty())
    return !ended;
  terminal.rendered += terminal.arrived;
  terminal.arrived.clear();
  lock.unlock();
  appendShownText(terminal.rendered, output_);
  return true;
}

void PtyProcess::write(const std::string& bytes) {
  const std::string keys = consoleKeys(bytes);
  size_t done = 0;
  DWORD n = 0;
  while (done < keys.size() && ::WriteFile(terminal_->input, keys.data() + done,
                                           static_cast<DWORD>(keys.size() - done), &n, nullptr))
    done += n;
}

int PtyProcess::wait(int timeoutMs) {
  Terminal& terminal = *terminal_;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (terminal.process == nullptr)
    return -1;
  const bool ended =
      ::WaitForSingleObject(terminal.process, remainingMs(deadline)) == WAIT_OBJECT_0;
  if (!ended) {
    ::TerminateProcess(terminal.process, 1);
    ::WaitForSingleObject(terminal.process, INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(terminal.process, &code);
  ::CloseHandle(terminal.process);
  terminal.process = nullptr;
  // The starter has written its last byte by now: what is not read yet is in
  // the pipe.
  Terminal::endReader(terminal.screenReader, terminal.screenPipe, terminal.screenRead, 5000);
  if (!terminal.screen.empty() && terminal.screen.back() == '\0')
    terminal.screen.pop_back();
  screen_ = lines(terminal.screen);
  while (!screen_.empty() && screen_.back().empty())
    screen_.pop_back();
  // The console sends what it still shows, then ends its output; unless a
  // process still holds the console, so a pause of 2 s ends the reading too.
  terminal.closeConsole();
  Clock::time_point quietUntil = Clock::now() + std::chrono::seconds(2);
  for (size_t seen = output_.size(); Clock::now() < deadline && Clock::now() < quietUntil;) {
    if (!readSome(100))
      break;
    if (output_.size() != seen) {
      seen = output_.size();
      quietUntil = Clock::now() + std::chrono::seconds(2);
    }
  }
  return ended ? static_cast<int>(code) : -1;
}

}  // namespace KivoTest
