#ifndef KIVOTEST_PLATFORM_H_
#define KIVOTEST_PLATFORM_H_

#include <chrono>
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

// A program at `pathWithoutExtension` plus an extension (a ".sh" script on
// POSIX; on Windows an ".exe" copy of a test launcher with a ".launch" file
// beside it) that runs `program` with `arguments` and then its own
// arguments; "" when it cannot be written. The same holds for the programs
// written by writeDelayedStarter() and writeFailingProgram().
std::string writeWrapperScript(const std::string& pathWithoutExtension, const std::string& program,
                               const std::vector<std::string>& arguments);

// Stops the license service with process id `pid` if it is still running:
// the service's own stop request first, then a kill after 5 s.
void stopLicenseService(long pid);

// A program at `pathWithoutExtension` plus an extension that writes its
// process id into `pidFile`, waits `delaySeconds` and then
// runs `program` with its own arguments; with a negative delay it never runs
// it and waits a minute instead. "" when it cannot be written.
std::string writeDelayedStarter(const std::string& pathWithoutExtension, const std::string& pidFile,
                                int delaySeconds, const std::string& program);
// A program at `pathWithoutExtension` plus an extension that writes
// the line `message` to its standard error and exits with `status`; "" when
// it cannot be written.
std::string writeFailingProgram(const std::string& pathWithoutExtension, const std::string& message,
                                int status);

// Ends the process `pid` at once, without asking it first.
void killProcess(long pid);
// True while a process with id `pid` exists.
bool processExists(long pid);

// Sets the last modification (and access) time of `path`.
bool setModificationTime(const std::string& path, std::chrono::system_clock::time_point time);

// An exclusive lock on the file at `path` (created when missing) held for
// its lifetime, taken as another client of the programs takes it.
class HeldFileLock {
 public:
  explicit HeldFileLock(const std::string& path);
  ~HeldFileLock();
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
  bool held() const { return held_; }

 private:
  intptr_t handle_ = -1;
  bool held_ = false;
};

// The absolute path of the existing file `path` with every link resolved, as
// a program finds its own file; "" when it cannot be resolved.
std::string canonicalPath(const std::string& path);
// What the platform appends to the name of a program file: "" or ".exe".
const char* programSuffix();
// How the tool's hints say that an installation is made for every user:
// "install the kivolicensetool package", "run the kivolicensetool installer".
const char* installerWords();
// True when `path` is a file the system can run as a program.
bool isExecutableFile(const std::string& path);

// The name of the user this process runs as; "" when it has none.
std::string currentUserName();

// Paths that name existing files other than regular ones (a device, a pipe),
// made in `directory` where one must be made; empty when none can be made.
std::vector<std::string> nonRegularFiles(const std::string& directory);
// Creates the file `path` of `bytes` bytes that occupy no disk blocks.
bool writeSparseFile(const std::string& path, int64_t bytes);

// The lines of the text file `path` without their line ends, as the
// programs write them (LF, or CR LF on Windows); empty when it is missing.
std::vector<std::string> textLines(const std::string& path);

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
