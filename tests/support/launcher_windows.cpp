// A program that stands in for a registered license service: batch files
// cannot learn their own process id nor sleep without a console, and a
// started interpreter costs more than this. What it does comes from the
// file beside it named like it, with ".launch" instead of ".exe", in UTF-8
// "key=value" lines:
//   pidfile=PATH  writes its process id there first
//   sleep=N       then waits N seconds
//   stderr=TEXT   then writes the line TEXT to its standard error
//   run=PROGRAM   then runs PROGRAM with every arg=VALUE line and its own
//                 arguments, waits for it and ends with its exit status
//   exit=N        without run=: the exit status (0 when not given)
#include "kivolicensecore/platform/windowsapi.h"

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty())
    return std::wstring();
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
  return result;
}

// As the C runtime splits a command line again.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
    return argument;
  std::wstring result = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      result.append(backslashes * 2, L'\\');
      break;
    }
    result.append(argument[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    result += argument[i];
  }
  return result + L"\"";
}

std::vector<std::pair<std::string, std::string>> readSettings() {
  wchar_t module[MAX_PATH * 2];
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH * 2);
  std::wstring path(module, length);
  path = path.substr(0, path.size() - 4) + L".launch";
  std::vector<std::pair<std::string, std::string>> settings;
  FILE* file = ::_wfopen(path.c_str(), L"rb");
  if (file == nullptr)
    return settings;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    const size_t equals = text.find('=');
    if (equals != std::string::npos)
      settings.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  std::fclose(file);
  return settings;
}

int run(const std::wstring& program, std::wstring commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process))
    return 127;
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int main() {
  std::wstring program;
  std::wstring arguments;
  int status = 0;
  for (const auto& [key, value] : readSettings()) {
    if (key == "pidfile") {
      FILE* pidFile = ::_wfopen(wide(value).c_str(), L"wb");
      if (pidFile == nullptr)
        return 2;
      std::fprintf(pidFile, "%lu\n", static_cast<unsigned long>(::GetCurrentProcessId()));
      std::fclose(pidFile);
    } else if (key == "sleep") {
      ::Sleep(static_cast<DWORD>(std::stoul(value)) * 1000);
    } else if (key == "stderr") {
      std::fprintf(stderr, "%s\n", value.c_str());
      std::fflush(stderr);
    } else if (key == "run") {
      program = wide(value);
    } else if (key == "arg") {
      arguments += L" " + quoted(wide(value));
    } else if (key == "exit") {
      status = std::stoi(value);
    }
  }
  if (program.empty())
    return status;
  int count = 0;
  wchar_t** own = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 1; own != nullptr && i < count; ++i)
    arguments += L" " + quoted(own[i]);
  return run(program, quoted(program) + arguments);
}
