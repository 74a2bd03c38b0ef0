#ifndef KIVOLICENSECORE_STANDARDSTREAMS_H_
#define KIVOLICENSECORE_STANDARDSTREAMS_H_

#include <cstdio>
#include <string>

namespace KivoLicenseCore {

// The process's standard streams, through the C library's stdio. The C++
// stream objects are not used on purpose: linking them in costs every run
// of the programs the set-up of the C++ locale, a large share of a short
// command's time.

// Write `text` whole (NUL bytes included) to standard output or standard
// error and flush it, so that a prompt shows before input is read and the
// lines of the tool and of the logger's echo keep their order. A failed
// write to standard output (a closed pipe, a full disk) is remembered for
// exitStatusAfterOutput(). Thread safe: the C library locks the stream for
// each call.
void writeStandardOutput(const std::string& text);
void writeStandardError(const std::string& text);
// The same for any stdio stream; false when the text did not reach it
// whole. `text` is UTF-8. On a Windows console it is written as UTF-16, so
// that the console shows it whatever its code page; to a pipe or a file the
// bytes go out as they are (with CR LF line ends on Windows).
bool writeAndFlush(std::FILE* stream, const std::string& text);

// The status a program that chose `status` ends with: 1 instead of 0 when
// something written to standard output since the start was lost, and then
// "`program`: Cannot write to standard output: <reason>" on standard error,
// since a script must not take missing output for success. Flushes
// standard output first.
int exitStatusAfterOutput(int status, const char* program);

// One line of `in` without its line end ("\n", and a "\r" before it), read
// byte by byte and no further than `limit` + 1 bytes: a longer line comes
// back longer than `limit`, its rest unread. End of input ends the line;
// `in`'s end-of-file and error flags tell it apart from an empty line.
std::string readBoundedLine(std::FILE* in, size_t limit);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_STANDARDSTREAMS_H_
