// The user, the machine and process start behind the helpers of utils.h,
// for Windows.
#include "kivolicensecore/platform/windowsapi.h"

#include <bcrypt.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/platform/knownfolder.h"
#include "kivolicensecore/platform/utils_p.h"
#include "kivolicensecore/platform/utils_windows_p.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "utils";

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && isSeparator(path.back()))
    path.pop_back();
  return path;
}

std::string environmentValue(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr ? narrowText(value) : std::string();
}

// The MS C runtime's argv rules: backslashes are literal unless they precede
// a quote; then each is doubled, and the quote escaped.
std::wstring quotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

// A file the child may write its standard error to, private to the user and
// emptied; null when it cannot be opened.
HANDLE openErrorLog(const std::string& path) {
  const std::wstring wide = widePath(path);
  if (isReparsePoint(wide))
    return nullptr;
  PrivateSecurity security;
  if (!security.valid())
    return nullptr;
  // The child inherits this handle as its standard error.
  security.attributes()->bInheritHandle = TRUE;
  HANDLE handle =
      ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    security.attributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

// APPDATA is the roaming folder on every Windows system; honouring it lets a
// test (and a person) point the programs elsewhere.
std::string appDataDir() {
  const std::string fromEnvironment = environmentValue(L"APPDATA");
  if (isAbsolutePath(fromEnvironment))
    return withoutTrailingSeparators(fromEnvironment);
  return withoutTrailingSeparators(knownFolder(CSIDL_APPDATA));
}

bool userName(std::string& name) {
  const std::string fromEnvironment = environmentValue(L"KIVOLICD_CLIENT_USERNAME");
  if (!fromEnvironment.empty()) {
    name = fromEnvironment;
    return true;
  }
  wchar_t buffer[257] = {};
  DWORD size = 257;
  name = ::GetUserNameW(buffer, &size) ? narrowText(buffer) : std::string();
  return !name.empty();
}

std::string hostName() {
  wchar_t buffer[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size))
    return std::string();
  return narrowText(buffer);
}

std::string osName() {
  return "Windows";
}

std::string architecture() {
  SYSTEM_INFO info;
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case PROCESSOR_ARCHITECTURE_ARM:
      return "arm";
    default:
      break;
  }
  Logger::instance().error(kLogTag, "Unknown architecture");
  return "N/A";
}

uint32_t processId() {
  return static_cast<uint32_t>(::GetCurrentProcessId());
}

void fillRandomBytes(unsigned char* bytes, size_t size) {
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    Logger::instance().error(kLogTag, "Failed to create UUID, errno: %d", EIO);
  }
}

// No shell and no console: the program path and the arguments are quoted by
// the rules its C runtime splits them by. Only the error log's handle is
// inherited, and only when there is one.
bool startProcess(const std::string& program, const std::vector<std::string>& arguments,
                  ChildStart& child) {
  UniqueHandle errorLog;
  if (!child.errorLogPath.empty()) {
    errorLog.reset(openErrorLog(child.errorLogPath));
    if (!errorLog)
      child.errorLogPath.clear();
  }
  const std::wstring application = widePath(program);
  std::wstring commandLine = quotedArgument(application);
  for (const std::string& argument : arguments)
    commandLine += L" " + quotedArgument(widePath(argument));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  // Without a handle list the child would inherit every inheritable handle
  // of ours, the caller's pipes included, and hold them open for its whole
  // life.
  HANDLE inherited[] = {errorLog.get()};
  std::vector<char> attributes;
  if (errorLog) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdError = errorLog.get();
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) ||
        !::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited, sizeof(inherited), nullptr, nullptr)) {
      setErrnoFromWindowsError(::GetLastError());
      Logger::instance().error(kLogTag, "Failed to create process %s: %s", program.c_str(),
                               lastSystemErrorMessage().c_str());
      return false;
    }
  }
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(
      application.c_str(), &commandLine[0], nullptr, nullptr, errorLog ? TRUE : FALSE,
      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
          (errorLog ? EXTENDED_STARTUPINFO_PRESENT : 0),
      nullptr, nullptr, &startup.StartupInfo, &process);
  if (startup.lpAttributeList != nullptr)
    ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) {
    setErrnoFromWindowsError(::GetLastError());
    Logger::instance().error(kLogTag, "Failed to create process %s: %s", program.c_str(),
                             lastSystemErrorMessage().c_str());
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  child.processId = static_cast<uint32_t>(process.dwProcessId);
  return true;
}

bool toLocalTime(std::time_t time, std::tm& local) {
  return ::localtime_s(&local, &time) == 0;
}

}  // namespace KivoLicenseCore
