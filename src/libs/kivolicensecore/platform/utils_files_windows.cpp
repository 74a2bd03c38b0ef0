// Files and folders behind the helpers of utils.h, for Windows. Every path
// goes through the wide (UTF-16) calls, so that a home folder whose name is
// not ASCII works. Where POSIX gives a file a mode, it gets an ACL here.
#include "kivolicensecore/platform/windowsapi.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "kivolicensecore/platform/utils_p.h"
#include "kivolicensecore/platform/utils_windows_p.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/socketowner.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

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

}  // namespace

PrivateSecurity::PrivateSecurity() {
  const std::wstring sddl = widePath(privateSecurityDescriptor());
  if (!sddl.empty() && ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                           sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
}

PrivateSecurity::~PrivateSecurity() {
  ::LocalFree(descriptor_);
}

bool isReparsePoint(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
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

// A drive ("C:\..."), a UNC path ("\\server\...") or a rooted path.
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

// The replacement is one MoveFileEx with MOVEFILE_REPLACE_EXISTING, atomic on
// NTFS. A private file gets its ACL at creation, so its content is never
// readable by others. The replacement brings its own ACL, so an existing
// file's is given to it, as POSIX keeps the mode; a new file that is not
// private inherits its folder's.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error,
                         int newFileMode, bool forceMode, bool durable) {
  const std::string tempPath = temporaryFileNameFor(path);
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

std::FILE* openTextFileForWriting(const std::string& path, bool append) {
  return _wfopen(widePath(path).c_str(), append ? L"a" : L"w");
}

}  // namespace KivoLicenseCore
