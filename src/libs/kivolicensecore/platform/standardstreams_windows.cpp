#include "kivolicensecore/platform/windowsapi.h"

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "kivolicensecore/platform/standardstreams_p.h"

namespace KivoLicenseCore {

namespace {

// The console handle behind `stream`, or null when it writes to a pipe, a
// file or nowhere.
HANDLE consoleOf(std::FILE* stream) {
  const int fd = ::_fileno(stream);
  if (fd < 0)
    return nullptr;
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
    return nullptr;
  return handle;
}

// `text` as UTF-16; invalid UTF-8 shows as U+FFFD. A line feed stays one:
// the console starts the next line at its left edge by itself. False when
// it does not convert.
bool consoleText(const std::string& text, std::wstring& wide) {
  if (text.size() > INT_MAX / 2)
    return false;
  wide.assign(text.size(), L'\0');
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           &wide[0], static_cast<int>(wide.size()));
  if (length <= 0 && !text.empty())
    return false;
  wide.resize(static_cast<size_t>(length));
  return true;
}

// A line's text and its line feed are written apart, as the C library
// wrote them: a console that renders its screen for a terminal keeps the
// blanks at a line's end only when the cursor stood after them.
bool writeConsole(HANDLE console, const std::wstring& wide) {
  // Bounded pieces: old consoles refuse one large write. A piece never ends
  // between the two halves of a surrogate pair.
  const size_t kPiece = 8192;
  size_t done = 0;
  while (done < wide.size()) {
    const size_t lineFeed = wide.find(L'\n', done);
    size_t piece = lineFeed == done ? 1 : std::min(kPiece, std::min(lineFeed, wide.size()) - done);
    if (done + piece < wide.size() && wide[done + piece - 1] >= 0xD800 &&
        wide[done + piece - 1] <= 0xDBFF)
      --piece;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(piece), &written,
                         nullptr) ||
        written == 0) {
      errno = EIO;
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace

// A console reads the bytes of a pipe in its code page, which garbles
// every non-ASCII letter of a UTF-8 text; its wide write shows them all.
bool writeToStream(std::FILE* stream, const std::string& text) {
  const HANDLE console = consoleOf(stream);
  std::wstring wide;
  if (console == nullptr || !consoleText(text, wide))
    return writeStreamBytes(stream, text);
  // What the C library still buffers goes first.
  if (std::fflush(stream) != 0)
    return false;
  return writeConsole(console, wide);
}

}  // namespace KivoLicenseCore
