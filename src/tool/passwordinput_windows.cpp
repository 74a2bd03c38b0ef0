// The console's own no-echo read: echo and line input off on the console
// input handle, characters read one by one as UTF-16, the mode restored on
// every way out (a console control event included).
#include "kivolicensecore/platform/windowsapi.h"

#include <cstdio>

#include "kivolicensecore/standardstreams.h"
#include "kivolicensecore/utils.h"
#include "output.h"
#include "passwordinput.h"

namespace KivoLicenseTool {

namespace {

HANDLE gConsole = INVALID_HANDLE_VALUE;
DWORD gSavedMode = 0;

BOOL WINAPI restoreOnControlEvent(DWORD /*event*/) {
  if (gConsole != INVALID_HANDLE_VALUE)
    ::SetConsoleMode(gConsole, gSavedMode);
  // Not handled: the default handler ends the process as usual.
  return FALSE;
}

class EchoOff {
 public:
  explicit EchoOff(HANDLE console) {
    if (!::GetConsoleMode(console, &gSavedMode))
      return;
    gConsole = console;
    ::SetConsoleCtrlHandler(restoreOnControlEvent, TRUE);
    const DWORD quiet = gSavedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT);
    active_ = ::SetConsoleMode(console, quiet | ENABLE_PROCESSED_INPUT) != 0;
  }
  ~EchoOff() {
    if (gConsole == INVALID_HANDLE_VALUE)
      return;
    ::SetConsoleMode(gConsole, gSavedMode);
    ::SetConsoleCtrlHandler(restoreOnControlEvent, FALSE);
    gConsole = INVALID_HANDLE_VALUE;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Removes the last whole character: a surrogate pair counts as one.
void eraseLastCharacter(std::u16string& text) {
  if (!text.empty() && text.back() >= 0xDC00 && text.back() <= 0xDFFF)
    text.pop_back();
  if (!text.empty())
    text.pop_back();
}

std::string readFromConsole(HANDLE console) {
  std::u16string password;
  while (true) {
    wchar_t c = 0;
    DWORD count = 0;
    if (!::ReadConsoleW(console, &c, 1, &count, nullptr) || count == 0)
      break;
    if (c == L'\r' || c == L'\n')
      break;
    if (c == 8 || c == 127) {
      eraseLastCharacter(password);
    } else {
      password += static_cast<char16_t>(c);
    }
  }
  return KivoLicenseCore::toUtf8(password);
}

}  // namespace

std::string readPassword(const std::string& prompt) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode)) {
    EchoOff echoOff(input);
    // Without echo control a password would show on the screen.
    if (!echoOff.active())
      return std::string();
    printPrompt(prompt);
    return readFromConsole(input);
  }

  printPrompt(prompt);
  return KivoLicenseCore::readBoundedLine(stdin, kMaxCredentialBytes);
}

}  // namespace KivoLicenseTool
