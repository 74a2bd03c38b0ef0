#ifndef KIVOLICENSETOOL_PASSWORDINPUT_H_
#define KIVOLICENSETOOL_PASSWORDINPUT_H_

#include <cstddef>
#include <string>

namespace KivoLicenseTool {

// The longest email line or password the login takes: a few KiB hold any
// real one, and the bound keeps endless input from filling the memory.
constexpr size_t kMaxCredentialBytes = 4096;

// Prints `prompt` and reads a password without echo. With a terminal on
// standard input: from /dev/tty (from standard input when the process has no
// controlling terminal), echo switched off before the prompt appears, the
// terminal's settings restored on every way out (signals included); CR or LF
// ends it, backspace and DEL remove the last character. Without a terminal:
// the next line of standard input (KivoLicenseCore::readBoundedLine). End of input ends the
// read. A password longer than kMaxCredentialBytes comes back longer than
// that (not whole); the terminal's line is still read to its end, so that no
// typed rest reaches the next program.
std::string readPassword(const std::string& prompt);

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_PASSWORDINPUT_H_
