#ifndef KIVOLICENSETOOL_PASSWORDINPUT_H_
#define KIVOLICENSETOOL_PASSWORDINPUT_H_

#include <string>

namespace KivoLicenseTool {

// Prints `prompt` and reads a password without echo. With a terminal on
// standard input: from /dev/tty (from standard input when the process has no
// controlling terminal), echo switched off before the prompt appears, the
// terminal's settings restored on every way out (signals included); CR or LF
// ends it, backspace and DEL remove the last character. Without a terminal:
// the next line of standard input. End of input ends the read.
std::string readPassword(const std::string& prompt);

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_PASSWORDINPUT_H_
