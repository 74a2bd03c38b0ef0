#ifndef KIVOTEST_PLATFORM_H_
#define KIVOTEST_PLATFORM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kivolicensecore/uniquesocket.h"

// What the test support needs from the system and does differently on each
// platform. Paths are UTF-8. Failures are reported through the return value
// only; callers turn them into test failures.
namespace KivoTest {

// A socket bound to 127.0.0.1 on a free port that does not listen yet.
bool bindLoopbackOnly(KivoLicenseCore::UniqueSocket& socket, uint16_t& port);
// Starts listening on a socket from bindLoopbackOnly().
bool startListening(KivoLicenseCore::NativeSocket socket, int backlog);

// The variable for this process and the children it starts afterwards.
void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

// A new private directory below the system's temporary folder; throws
// std::runtime_error when none can be made.
std::string makeTemporaryDirectory();
// Removes `path` and everything below it, following no link.
void removeTree(const std::string& path);
// Creates `path` and its missing parents, private to the user.
bool makeDirectories(const std::string& path);

// The variables that point programs at a user's home and settings folders.
const std::vector<std::string>& homeVariables();
// Points homeVariables() into `home` for this process and its children.
void pointHomeAt(const std::string& home);
// The folder the programs keep the user's Kivo files in for a home set by
// pointHomeAt(), written as the programs write it, ending in a separator.
std::string kivoDirIn(const std::string& home);

// A program at `pathWithoutExtension` plus the platform's script extension
// that runs `program` with `arguments` and then its own arguments; "" when
// it cannot be written.
std::string writeWrapperScript(const std::string& pathWithoutExtension, const std::string& program,
                               const std::vector<std::string>& arguments);

// Stops the license service with process id `pid` if it is still running:
// the service's own stop request first, then a kill after 5 s.
void stopLicenseService(long pid);

// The file name of a shared library of the C runtime, which exports strlen.
const char* cRuntimeLibrary();

// The machine's name as the system reports it; "" when it cannot be read.
std::string systemHostName();
// The platform as the login names it: its name ("Linux", "Windows") and its
// family in lower case ("linux", "windows").
std::string systemOsName();
std::string systemOsFamily();

// Whether only the user may use `path`: on POSIX its mode bits are exactly
// `mode`; on Windows (`mode` unused) its access list allows no one but the
// user, SYSTEM and the Administrators. `found` tells what was seen.
bool isPrivateToUser(const std::string& path, int mode, std::string& found);

// An anonymous pipe as two C runtime descriptors; false when none can be made.
bool openPipe(int& readEnd, int& writeEnd);
void closeDescriptor(int fd);
// Everything read from `fd` until its write end is closed.
std::string readToEnd(int fd);

// `text` with each line feed as the programs write it in text files: CR LF
// on Windows, unchanged elsewhere.
std::string nativeLineEnds(const std::string& text);
// The lines of a text file the programs wrote, without their line ends. On
// Windows a lone LF ends no line, so it stays in the text and shows.
std::vector<std::string> nativeLines(const std::string& text);

}  // namespace KivoTest

#endif  // KIVOTEST_PLATFORM_H_
