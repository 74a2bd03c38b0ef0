/*
 * Gives the tests their POSIX and Linux helpers: loopback sockets, environment variables, scratch
 * directories, generated shell scripts, process control, file probes and pipes. The script writers
 * build a /bin/sh program and return its path, or an empty string when it cannot be written or
 * made executable. The process helpers take plain pids, and stopping the service first checks
 * /proc, so that a pid now used by something else is left alone. Failures mostly come back as
 * false, -1 or an empty value, while makeTemporaryDirectory throws.
 */
#include "support/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/tempdir.h"

namespace KivoTest {

using KivoLicenseCore::NativeSocket;
using KivoLicenseCore::UniqueSocket;

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // A nonzero result would end the walk, so an entry that cannot be removed does not stop the
  // others.
  return 0;
}

bool isLicenseService(pid_t pid) {
  // The arguments in cmdline are separated by NUL bytes, which std::string keeps, so the search
  // covers them all. The text is empty for a process that is gone or a zombie, which therefore
  // counts as stopped.
  const std::string cmdline = readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find("kivolicd") != std::string::npos;
}

}  // namespace

bool bindLoopbackOnly(UniqueSocket& socket, uint16_t& port) {
  socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so bind picks a free one and getsockname reads back which.
  if (!socket.valid() || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return false;
  }
  port = ntohs(address.sin_port);
  return true;
}

// Kept apart from binding, so that a test can own a port that still refuses connections.
bool startListening(NativeSocket socket, int backlog) {
  return ::listen(socket, backlog) == 0;
}

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) {
  ::unsetenv(name.c_str());
}

std::string makeTemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, since its meaning would change with the working directory:
  // "tmp" gives /tmp/kivotest-XXXXXX.
  std::string pattern =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/kivotest-XXXXXX";
  // mkdtemp overwrites the X's in place and creates the directory with mode 0700, so pattern
  // becomes the result.
  if (::mkdtemp(&pattern[0]) == nullptr)
    throw std::runtime_error("Cannot create a temporary directory from " + pattern);
  return pattern;
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS does not
// follow symbolic links, so a link goes and its target stays.
void removeTree(const std::string& path) {
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool makeDirectories(const std::string& path) {
  std::string prefix;
  std::stringstream pieces(path);
  std::string piece;
  while (std::getline(pieces, piece, '/')) {
    // For "/a/b" the pieces are "", "a" and "b", so mkdir is tried on "/", "/a/" and "/a/b/".
    prefix += piece + "/";
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

const std::vector<std::string>& homeVariables() {
  static const std::vector<std::string> names = {"HOME", "XDG_CONFIG_HOME"};
  return names;
}

void pointHomeAt(const std::string& home) {
  setEnvironment("HOME", home);
  // An inherited XDG_CONFIG_HOME would otherwise still point outside the new home.
  setEnvironment("XDG_CONFIG_HOME", home + "/.config");
}

std::string kivoDirIn(const std::string& home) {
  return home + "/.config/Kivo/";
}

std::string writeWrapperScript(const std::string& pathWithoutExtension, const std::string& program,
                               const std::vector<std::string>& arguments) {
  const std::string path = pathWithoutExtension + ".sh";
  // exec keeps the shell's pid, so a signal sent to the script reaches the program. The single
  // quotes keep spaces and $ literal, so no value may itself contain a single quote.
  std::string script = "#!/bin/sh\nexec '" + program + "'";
  for (const std::string& argument : arguments)
    script += " '" + argument + "'";
  script += " \"$@\"\n";
  if (!writeTextFile(path, script) || ::chmod(path.c_str(), 0755) != 0)
    return "";
  return path;
}

void stopLicenseService(long id) {
  const pid_t pid = static_cast<pid_t>(id);
  // kill gives 0 and negative pids a group meaning, and 1 is init.
  if (pid <= 1 || !isLicenseService(pid))
    return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && isLicenseService(pid)) {
    ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our own child
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (isLicenseService(pid)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

int fileMode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return -1;
  // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
  return static_cast<int>(info.st_mode & 07777);
}

std::string writeDelayedStarter(const std::string& pathWithoutExtension, const std::string& pidFile,
                                int delaySeconds, const std::string& program) {
  const std::string path = pathWithoutExtension + ".sh";
  // A negative delay gives a script that records its pid and never starts the program. The
  // recorded $$ stays right after the delay because exec keeps the pid.
  const std::string body = delaySeconds < 0 ? "exec sleep 60\n"
                                            : "sleep " + std::to_string(delaySeconds) + "\nexec '" +
                                                  program + "' \"$@\"\n";
  if (!writeTextFile(path, "#!/bin/sh\necho $$ > '" + pidFile + "'\n" + body) ||
      ::chmod(path.c_str(), 0700) != 0)
    return "";
  return path;
}

std::string writeFailingProgram(const std::string& pathWithoutExtension, const std::string& message,
                                int status) {
  const std::string path = pathWithoutExtension + ".sh";
  if (!writeTextFile(
          path, "#!/bin/sh\necho '" + message + "' >&2\nexit " + std::to_string(status) + "\n") ||
      ::chmod(path.c_str(), 0700) != 0)
    return "";
  return path;
}

void killProcess(long pid) {
  if (pid > 1)
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool processExists(long pid) {
  // Signal 0 delivers nothing and just tests the pid; a zombie still counts as existing.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool setModificationTime(const std::string& path, std::chrono::system_clock::time_point time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time);
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

HeldFileLock::HeldFileLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  // Stored before locking, so the destructor closes the file even when another holder has the
  // lock. Closing also releases the lock.
  handle_ = fd;
  held_ = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

HeldFileLock::~HeldFileLock() {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
}

std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) == nullptr ? "" : resolved;
}

const char* programSuffix() {
  return "";
}

const char* installerWords() {
  return "install the kivolicensetool package";
}

bool isExecutableFile(const std::string& path) {
  const int mode = fileMode(path);
  // All three execute bits are needed: 0755 passes, 0744 does not. Without the first test, the -1
  // of a missing file would pass, having all bits set.
  return mode >= 0 && (mode & 0111) == 0111;
}

std::string currentUserName() {
  const struct passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "";
}

std::vector<std::string> nonRegularFiles(const std::string& directory) {
  const std::string fifo = directory + "/fifo.ini";
  if (::mkfifo(fifo.c_str(), 0600) != 0)
    return {};
  // Reading /dev/zero never reaches an end, and opening the FIFO for reading blocks until a writer
  // comes.
  return {"/dev/zero", fifo};
}

bool writeSparseFile(const std::string& path, int64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  // Growing the file this way writes no data; the new range reads as zeros.
  const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  return sized;
}

std::vector<std::string> textLines(const std::string& path) {
  return lines(readTextFile(path));
}

const char* cRuntimeLibrary() {
  return "libc.so.6";
}

std::string systemHostName() {
  char host[256] = {};
  // The zeroed last byte stays out of the call's reach, so even a cut-off name is terminated.
  return ::gethostname(host, sizeof(host) - 1) == 0 ? host : "";
}

std::string systemOsName() {
  return "Linux";
}

std::string systemOsFamily() {
  return "linux";
}

bool isPrivateToUser(const std::string& path, int mode, std::string& found) {
  const int actual = fileMode(path);
  char text[32];
  std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(actual));
  found = actual < 0 ? "missing" : text;
  return actual == mode;
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  // Copies until the end instead of asking for the size, which /proc files report as 0. A missing
  // file reads as empty.
  content << in.rdbuf();
  return content.str();
}

bool openPipe(int& readEnd, int& writeEnd) {
  int fds[2];
  // Without O_CLOEXEC a child could keep the writing end open, and readToEnd would not see the
  // end.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  return true;
}

void closeDescriptor(int fd) {
  ::close(fd);
}

std::string readToEnd(int fd) {
  std::string bytes;
  char chunk[256];
  ssize_t n;
  // A read interrupted by a signal is retried; another error ends the loop with the bytes so far.
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0)
      bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

std::string nativeLineEnds(const std::string& text) {
  return text;
}

std::vector<std::string> nativeLines(const std::string& text) {
  return lines(text);
}

}  // namespace KivoTest
