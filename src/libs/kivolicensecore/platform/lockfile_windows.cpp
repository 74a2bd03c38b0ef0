// The lock on Windows is the open file itself: it is opened for writing
// without FILE_SHARE_WRITE, so a second holder cannot open it at all, with
// FILE_FLAG_DELETE_ON_CLOSE, so the system removes it when the holder closes
// it or dies, and LockFileEx on its first byte for good measure. Readers of
// the holder's pid open it with every share mode.
#include "kivolicensecore/platform/windowsapi.h"

#include <cerrno>
#include <utility>

#include "kivolicensecore/lockfile.h"
#include "kivolicensecore/logger.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "lockfile_windows";
// A waiting RewriteLock looks again this often.
constexpr uint32_t kRetryMs = 5;

std::string failure(const char* prefix, const std::string& path, const std::string& reason) {
  return prefix + ("\"" + path + "\": ") + reason;
}

std::string lastErrorText() {
  setErrnoFromWindowsError(::GetLastError());
  return lastSystemErrorMessage();
}

HANDLE toHandle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// Another holder's open handle: a sharing violation, or the access denied of
// a file whose deletion is pending.
bool heldElsewhere(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// heldElsewhere(), unless `path` is a folder, which refuses access as well.
bool heldByAnother(DWORD error, const std::string& path) {
  return heldElsewhere(error) && !isDirectory(path);
}

HANDLE openLockFile(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

bool writeAt0(HANDLE file, const std::string& text) {
  OVERLAPPED at0{};
  DWORD written = 0;
  if (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, &at0) ||
      written != text.size()) {
    return false;
  }
  // A longer text of an earlier holder must not leave its tail.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(text.size());
  return ::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
}

}  // namespace

LockFile::LockFile(std::string path) : path_(std::move(path)) {}

LockFile::~LockFile() {
  if (!unlock()) {
    Logger::instance().error(kLogTag, "Could not unlock lock file %s: %s", path_.c_str(),
                             lastError_.c_str());
    ::CloseHandle(toHandle(handle_));
  }
}

bool LockFile::isHeld(const std::string& path) {
  HANDLE file = ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(file);
    return false;
  }
  return heldElsewhere(::GetLastError());
}

bool LockFile::tryLock(const std::string& content) {
  lastError_.clear();
  heldElsewhere_ = false;
  if (locked_)
    return true;
  const std::string directory = parentDirectory(path_);
  if (directory != path_ && !directory.empty() && !fileExists(directory) &&
      !::CreateDirectoryW(widePath(directory).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    const DWORD code = ::GetLastError();
    const std::string above = parentDirectory(directory);
    // A file where the folder above should be: Windows says "not found".
    const bool fileAbove = code == ERROR_PATH_NOT_FOUND && fileExists(above) && !isDirectory(above);
    setErrnoFromWindowsError(code);
    if (fileAbove)
      errno = ENOTDIR;
    lastError_ = failure("Cannot create directory for lock file ", path_, lastSystemErrorMessage());
    return false;
  }
  HANDLE file = openLockFile(widePath(path_));
  if (file == INVALID_HANDLE_VALUE) {
    // The waiting clients rely on telling a holder from a real failure.
    const DWORD code = ::GetLastError();
    heldElsewhere_ = heldByAnother(code, path_);
    setErrnoFromWindowsError(heldElsewhere_ ? ERROR_SHARING_VIOLATION : code);
    // Windows refuses a folder with "access denied", which reads like a
    // question of rights.
    if (!heldElsewhere_ && code == ERROR_ACCESS_DENIED && isDirectory(path_))
      errno = EISDIR;
    lastError_ = failure("Cannot open lock file ", path_, lastSystemErrorMessage());
    return false;
  }
  OVERLAPPED first{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
    heldElsewhere_ = ::GetLastError() == ERROR_LOCK_VIOLATION;
    lastError_ = failure(heldElsewhere_ ? "Cannot open lock file " : "Cannot apply lock ", path_,
                         lastErrorText());
    ::CloseHandle(file);
    return false;
  }
  const std::string text = content.empty() ? std::to_string(processId()) : content;
  if (!writeAt0(file, text)) {
    lastError_ = failure("Cannot write to lock file ", path_, lastErrorText());
    ::CloseHandle(file);  // deletes it
    return false;
  }
  bytesWritten_ = static_cast<uint32_t>(text.size());
  handle_ = reinterpret_cast<intptr_t>(file);
  locked_ = true;
  return true;
}

bool LockFile::unlock() {
  lastError_.clear();
  if (!locked_)
    return true;
  HANDLE file = toHandle(handle_);
  OVERLAPPED first{};
  ::UnlockFileEx(file, 0, 1, 0, &first);
  // Closing the last handle deletes the file.
  if (!::CloseHandle(file)) {
    lastError_ = failure("Cannot remove lock ", path_, lastErrorText());
    return false;
  }
  handle_ = -1;
  locked_ = false;
  return true;
}

// The share modes make a second opener fail rather than wait, so a waiter
// tries again after a short pause.
bool RewriteLock::acquire(const std::string& path, std::string& error) {
  const std::wstring wide = widePath(path);
  for (;;) {
    HANDLE file = openLockFile(wide);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<intptr_t>(file);
      path_ = path;
      return true;
    }
    const DWORD code = ::GetLastError();
    if (!heldByAnother(code, path)) {
      setErrnoFromWindowsError(code);
      error = lastSystemErrorMessage();
      return false;
    }
    sleepMs(kRetryMs);
  }
}

RewriteLock::~RewriteLock() {
  // Delete-on-close removes the file with the handle.
  if (handle_ != -1)
    ::CloseHandle(toHandle(handle_));
}

}  // namespace KivoLicenseCore
