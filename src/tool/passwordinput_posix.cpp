#include "passwordinput.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kivolicensecore/standardstreams.h"
#include "kivolicensecore/uniquefd.h"
#include "output.h"

namespace KivoLicenseTool {

namespace {

// Signals that would end the process while echo is off.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Shared with the signal handler, which may only use async-signal-safe calls.
volatile sig_atomic_t gTerminal = -1;
termios gSavedSettings;
struct sigaction gPreviousActions[kSignalCount];
bool gInstalled[kSignalCount];

void restoreAndRaise(int signal) {
  if (gTerminal >= 0)
    tcsetattr(gTerminal, TCSANOW, &gSavedSettings);
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal)
      sigaction(signal, &gPreviousActions[i], nullptr);
  }
  // Delivered with the previous disposition once this handler returns.
  raise(signal);
}

// Switches echo and line editing off for its lifetime. The handlers are in
// place before the settings change, so an interrupt at any point finds
// something to restore.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &gSavedSettings) != 0)
      return;
    gTerminal = fd;
    for (size_t i = 0; i < kSignalCount; ++i) {
      gInstalled[i] = false;
      struct sigaction previous;
      if (sigaction(kSignals[i], nullptr, &previous) != 0)
        continue;
      // An ignored signal cannot interrupt the read; leave it ignored.
      if (previous.sa_handler == SIG_IGN)
        continue;
      struct sigaction action = {};
      action.sa_handler = restoreAndRaise;
      sigemptyset(&action.sa_mask);
      gInstalled[i] = sigaction(kSignals[i], &action, &gPreviousActions[i]) == 0;
    }
    termios quiet = gSavedSettings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }

  ~EchoOff() {
    if (gTerminal < 0)
      return;
    tcsetattr(gTerminal, TCSANOW, &gSavedSettings);
    for (size_t i = 0; i < kSignalCount; ++i) {
      if (gInstalled[i])
        sigaction(kSignals[i], &gPreviousActions[i], nullptr);
    }
    gTerminal = -1;
  }

  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Removes the last whole UTF-8 character: continuation bytes and their lead.
void eraseLastCharacter(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty())
    text.pop_back();
}

std::string readFromTerminal(int fd) {
  std::string password;
  // No reallocation leaves a copy of the first characters behind.
  password.reserve(kMaxCredentialBytes + 1);
  while (true) {
    char c = 0;
    const ssize_t count = read(fd, &c, 1);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0)
      break;
    if (c == '\r' || c == '\n')
      break;
    if (c == 8 || c == 127) {
      eraseLastCharacter(password);
    } else if (password.size() <= kMaxCredentialBytes) {
      password += c;
    }
  }
  return password;
}

}  // namespace

std::string readPassword(const std::string& prompt) {
  const KivoLicenseCore::UniqueFd terminal(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (isatty(STDIN_FILENO)) {
    // A process in a session of its own has no /dev/tty, but the user still
    // types on the terminal of its standard input.
    const int fd = terminal.valid() ? terminal.get() : STDIN_FILENO;
    EchoOff echoOff(fd);
    // Without echo control a password would show on the screen.
    if (!echoOff.active())
      return std::string();
    printPrompt(prompt);
    return readFromTerminal(fd);
  }

  printPrompt(prompt);
  return KivoLicenseCore::readBoundedLine(stdin, kMaxCredentialBytes);
}

}  // namespace KivoLicenseTool
