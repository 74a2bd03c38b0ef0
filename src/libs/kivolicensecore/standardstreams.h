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
// lines of the tool and of the logger's echo keep their order. Write errors
// (a closed pipe, a full disk) are not reported: there is no one left to
// tell. Thread safe: the C library locks the stream for each call.
void writeStandardOutput(const std::string& text);
void writeStandardError(const std::string& text);
// The same for any stdio stream.
void writeAndFlush(std::FILE* stream, const std::string& text);

// One line of `in` without its line end ("\n", and a "\r" before it), read
// byte by byte and no further than `limit` + 1 bytes: a longer line comes
// back longer than `limit`, its rest unread. End of input ends the line;
// `in`'s end-of-file and error flags tell it apart from an empty line.
std::string readBoundedLine(std::FILE* in, size_t limit);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_STANDARDSTREAMS_H_
