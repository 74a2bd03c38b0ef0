// Text and error codes behind the helpers of utils.h, for Windows: UTF-16
// for the wide calls, the ANSI code page's text, errno for a Windows error,
// CR LF line ends and the console.
#include "kivolicensecore/platform/windowsapi.h"

#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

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

}  // namespace KivoLicenseCore
