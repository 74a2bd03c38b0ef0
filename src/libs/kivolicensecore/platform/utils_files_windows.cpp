// Operating-system services behind the helpers of utils.h, for Windows.
// Every path goes through the wide (UTF-16) calls, so that a home folder
// whose name is not ASCII works.
#include "kivolicensecore/platform/windowsapi.h"

#include <aclapi.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/platform/utils_p.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "utils";

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
      ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && isSeparator(path.back()))
    path.pop_back();
  return path;
}

std::string environmentValue(const wchar_t* name) {
  const wchar_t* value = ::_wgetenv(name);
  return value != nullptr ? narrowText(value) : std::string();
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  std::string result;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder)))
    result = narrowText(folder);
  ::CoTaskMemFree(folder);
  return result;
}

// SECURITY_ATTRIBUTES for an object only the user (and SYSTEM and the
// Administrators) may use; owns the descriptor.
class PrivateSecurity {
 public:
  PrivateSecurity() {
    const std::wstring sddl = widePath(privateSecurityDescriptor());
    if (!sddl.empty() && ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                             sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
      attributes_.nLength = sizeof(attributes_);
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~PrivateSecurity() { ::LocalFree(descriptor_); }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  bool valid() const { return descriptor_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

bool isPrivateMode(int mode) {
  return mode >= 0 && (mode & 077) == 0;
}

bool writeHandle(HANDLE handle, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, content.data() + done, chunk, &written, nullptr)) {
      setErrnoFromWindowsError(::GetLastError());
      return false;
    }
    done += written;
  }
  return true;
}

std::time_t toTimeT(const FILETIME& time) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  // 100-ns ticks since 1601 to seconds since 1970.
  return static_cast<std::time_t>(value.QuadPart / 10000000ULL - 11644473600ULL);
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

}  // namespace

std::wstring widePath(const std::string& utf8) {
  const std::u16string wide = toWide(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::string narrowText(const std::wstring& wide) {
  return toUtf8(std::u16string(wide.begin(), wide.end()));
}

std::string narrowText(const wchar_t* wide) {
  return wide != nullptr ? narrowText(std::wstring(wide)) : std::string();
}

void setErrnoFromWindowsError(unsigned long code) {
  switch (code) {
    case ERROR_SUCCESS:
      errno = 0;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      errno = EACCES;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EWOULDBLOCK;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_INVALID_HANDLE:
      errno = EBADF;
      break;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      errno = EINVAL;
      break;
    default:
      errno = EIO;
      break;
  }
}

std::string privateSecurityDescriptor() {
  const UserId user = currentUser();
  if (user.empty())
    return std::string();
  // Protected (no inherited entries): full access for the user, SYSTEM and
  // the Administrators, nobody else.
  return "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)(A;;FA;;;BA)";
}

bool writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(content.size() - done, 1 << 20));
    const int n = ::_write(fd, content.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

const char kPathSeparator[] = "\\";

// APPDATA is the roaming folder on every Windows system; honouring it lets a
// test (and a person) point the programs elsewhere.
std::string appDataDir() {
  const std::string fromEnvironment = environmentValue(L"APPDATA");
  if (isAbsolutePath(fromEnvironment))
    return withoutTrailingSeparators(fromEnvironment);
  return withoutTrailingSeparators(knownFolder(FOLDERID_RoamingAppData));
}

bool isDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool fileExists(const std::string& path) {
  return ::GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool createDirectories(const std::string& path) {
  std::string prefix;
  std::string piece;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !isSeparator(path[i])) {
      piece += path[i];
      continue;
    }
    if (i == path.size() && piece.empty())
      break;
    trim(piece);
    prefix += piece;
    prefix += '\\';
    piece.clear();
    // "C:\" and the "\\server\share\" start of a UNC path are not created.
    if (prefix.size() <= 3)
      continue;
    if (!fileExists(prefix) && !::CreateDirectoryW(widePath(prefix).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      setErrnoFromWindowsError(::GetLastError());
      return false;
    }
    // A file in a folder's place: Windows would report the next piece as
    // "not found", which sends the user looking for the wrong thing.
    if (!isDirectory(prefix)) {
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

bool removeFile(const std::string& path) {
  if (::DeleteFileW(widePath(path).c_str()))
    return true;
  setErrnoFromWindowsError(::GetLastError());
  return false;
}

bool listDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(widePath(directory + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return ::GetLastError() == ERROR_FILE_NOT_FOUND && (entries.clear(), true);
  std::vector<DirectoryEntry> listed;
  do {
    DirectoryEntry item;
    item.name = narrowText(found.cFileName);
    if (item.name == "." || item.name == "..")
      continue;
    item.regularFile =
        (found.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
    item.modified = toTimeT(found.ftLastWriteTime);
    listed.push_back(std::move(item));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  entries = std::move(listed);
  return true;
}

bool createPrivateFile(const std::string& path) {
  PrivateSecurity security;
  HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security.valid() ? security.attributes() : nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  ::CloseHandle(file);
  return true;
}

std::string toNativeLineEnds(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      out += '\r';
    out += text[i];
  }
  return out;
}

// A drive ("C:\..."), a UNC path ("\\server\...") or a rooted path.
std::string legacyTextToUtf8(const std::string& text) {
  if (text.empty() || isValidUtf8(text) || text.size() > static_cast<size_t>(INT_MAX))
    return text;
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (length <= 0)
    return text;
  std::u16string wide(static_cast<size_t>(length), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text.data(), size, reinterpret_cast<wchar_t*>(&wide[0]),
                          length) != length)
    return text;
  return toUtf8(wide);
}

bool isAbsolutePath(const std::string& path) {
  return (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) ||
         (!path.empty() && isSeparator(path[0]));
}

bool readRegularFile(const std::string& path, std::string& bytes, std::string& error) {
  const std::wstring wide = widePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "not a regular file";
    return false;
  }
  // Others may go on writing, renaming or removing it while we read, as on
  // POSIX.
  UniqueHandle file(::CreateFileW(wide.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    setErrnoFromWindowsError(::GetLastError());
    error = lastSystemErrorMessage();
    return false;
  }
  // A console, a pipe or a device answers here before anything is read.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    error = "not a regular file";
    return false;
  }
  const std::string tooLarge = "larger than " + std::to_string(kMaxReadFileSize) + " bytes";
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.get(), &size)) {
    setErrnoFromWindowsError(::GetLastError());
    error = lastSystemErrorMessage();
    return false;
  }
  if (static_cast<uint64_t>(size.QuadPart) > kMaxReadFileSize) {
    error = tooLarge;
    return false;
  }
  std::string content;
  content.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[8192];
  while (content.size() <= kMaxReadFileSize) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr)) {
      setErrnoFromWindowsError(::GetLastError());
      error = lastSystemErrorMessage();
      return false;
    }
    if (n == 0)
      break;
    content.append(buffer, n);
  }
  if (content.size() > kMaxReadFileSize) {
    error = tooLarge;
    return false;
  }
  bytes = std::move(content);
  return true;
}

// A reader that holds the old file open, even sharing every access, keeps
// its name from being replaced for the moment of its read: a few tries, about
// a second in all, before the failure counts.
bool replaceFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags))
      return true;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100) {
      ::SetLastError(error);
      return false;
    }
    ::Sleep(10);
  }
}

// The access list of an existing file, for its replacement; null when it
// cannot be read (the replacement then inherits its folder's).
class KeptSecurity {
 public:
  explicit KeptSecurity(const std::string& path) {
    PACL dacl = nullptr;
    if (::GetNamedSecurityInfoW(widePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &dacl, nullptr, &descriptor_) != ERROR_SUCCESS) {
      descriptor_ = nullptr;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
  }
  ~KeptSecurity() { ::LocalFree(descriptor_); }
  KeptSecurity(const KeptSecurity&) = delete;
  KeptSecurity& operator=(const KeptSecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The replacement is one MoveFileEx with MOVEFILE_REPLACE_EXISTING, atomic on
// NTFS. A private file gets its ACL at creation, so its content is never
// readable by others. The replacement brings its own ACL, so an existing
// file's is given to it, as POSIX keeps the mode; a new file that is not
// private inherits its folder's.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error,
                         int newFileMode, bool forceMode, bool durable) {
  const std::string tempPath = path + ".tmp-" + createUuid();
  const bool exists = fileExists(path);
  const bool makePrivate = isPrivateMode(newFileMode) && (forceMode || !exists);
  PrivateSecurity security;
  if (makePrivate && !security.valid()) {
    error = "Cannot create temporary file \"" + tempPath + "\": cannot read the user's SID";
    return false;
  }
  std::unique_ptr<KeptSecurity> kept;
  if (exists && !makePrivate)
    kept.reset(new KeptSecurity(path));
  const std::wstring wideTemp = widePath(tempPath);
  HANDLE file = ::CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0,
                              makePrivate ? security.attributes()
                              : kept      ? kept->attributes()
                                          : nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    setErrnoFromWindowsError(::GetLastError());
    error = "Cannot create temporary file \"" + tempPath + "\": " + lastSystemErrorMessage();
    return false;
  }
  bool ok = writeHandle(file, content);
  if (!ok)
    error = "Cannot write \"" + tempPath + "\": " + lastSystemErrorMessage();
  if (ok && durable && !::FlushFileBuffers(file)) {
    setErrnoFromWindowsError(::GetLastError());
    error = "Cannot sync \"" + tempPath + "\": " + lastSystemErrorMessage();
    ok = false;
  }
  ::CloseHandle(file);
  const DWORD moveFlags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  if (ok && !replaceFile(wideTemp, widePath(path), moveFlags)) {
    setErrnoFromWindowsError(::GetLastError());
    error = "Cannot replace \"" + path + "\": " + lastSystemErrorMessage();
    ok = false;
  }
  if (!ok)
    ::DeleteFileW(wideTemp.c_str());
  return ok;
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

// The C runtime knows the texts of the classic codes only; the socket codes
// get the texts a POSIX system gives.
std::string lastSystemErrorMessage() {
  const int code = errno;
  if (code == 0)
    return std::string();
  switch (code) {
    case ECONNREFUSED:
      return "Connection refused";
    case ETIMEDOUT:
      return "Connection timed out";
    case ECONNRESET:
      return "Connection reset by peer";
    case ECONNABORTED:
      return "Software caused connection abort";
    case EWOULDBLOCK:
      return "Resource temporarily unavailable";
    case EADDRINUSE:
      return "Address already in use";
    case ENOTCONN:
      return "Transport endpoint is not connected";
    case ENOTSOCK:
      return "Socket operation on non-socket";
    case EHOSTUNREACH:
      return "No route to host";
    case ENETUNREACH:
      return "Network is unreachable";
    default:
      break;
  }
  const char* text = std::strerror(code);
  return text != nullptr ? text : std::string();
}

bool isOutputRedirected() {
  return ::_isatty(::_fileno(stdout)) == 0;
}

bool isTerminal(int fd) {
  return ::_isatty(fd) != 0;
}

bool eraseTerminalLine(int fd) {
  // A console shows an escape sequence as text unless the program turns on
  // its terminal processing, which not every console has: the console's own
  // calls blank the line instead. Other character devices get the sequence.
  const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info))
    return writeAll(fd, "\r\033[K");
  const COORD start = {0, info.dwCursorPosition.Y};
  const DWORD width = static_cast<DWORD>(info.dwSize.X);
  DWORD done = 0;
  if (!::FillConsoleOutputCharacterW(console, L' ', width, start, &done) ||
      !::FillConsoleOutputAttribute(console, info.wAttributes, width, start, &done) ||
      !::SetConsoleCursorPosition(console, start)) {
    setErrnoFromWindowsError(::GetLastError());
    return false;
  }
  return true;
}

void fillRandomBytes(unsigned char* bytes, size_t size) {
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    Logger::instance().error(kLogTag, "Failed to create UUID, errno: %d", EIO);
  }
}

namespace {

// A reparse point (a symbolic link or junction) at `path`.
bool isReparsePoint(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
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

int openLogFileForAppend(const std::string& path) {
  const std::wstring wide = widePath(path);
  if (isReparsePoint(wide)) {
    errno = ELOOP;
    return -1;
  }
  // Created private first; an existing file keeps its ACL. Text mode: every
  // written line ends in CR LF, as in the other files.
  createPrivateFile(path);
  const int fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_TEXT | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  // A device name ("CON", "NUL") or a pipe is no log file.
  if (fd >= 0 && ::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) != FILE_TYPE_DISK) {
    ::_close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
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

std::FILE* openTextFileForWriting(const std::string& path, bool append) {
  return _wfopen(widePath(path).c_str(), append ? L"a" : L"w");
}

}  // namespace KivoLicenseCore
