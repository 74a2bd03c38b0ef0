// Operating-system services behind the helpers of utils.h, for Linux.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/platform/utils_p.h"
#include "kivolicensecore/uniquefd.h"
#include "kivolicensecore/utils.h"

// POSIX leaves this declaration to the program; startProcess() passes it on, so a child gets our
// environment.
extern char** environ;

namespace KivoLicenseCore {

namespace {

constexpr char kLogTag[] = "utils";

// The home folder or the login name of the effective user; empty when there is no entry or the
// lookup fails.
std::string passwordDatabaseEntry(bool home) {
  struct passwd entry;
  struct passwd* result = nullptr;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() gives -1 when the system names no size. Either way the size is only a first guess:
  // each ERANGE doubles it, 16384 to 32768 and so on.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  while (::getpwuid_r(::geteuid(), &entry, &buffer[0], buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr)
    return std::string();
  const char* value = home ? result->pw_dir : result->pw_name;
  // The entry's strings point into `buffer`, so they have to be copied out before it goes.
  return value != nullptr ? value : std::string();
}

// "/a//" becomes "/a", but a lone "/" stays, since an empty path would no longer name the root.
std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// Makes the rename of a replaced file durable; failing here loses nothing
// already written.
void syncParentDirectory(const std::string& path) {
  std::string directory = path.find('/') == std::string::npos ? "." : parentDirectory(path);
  if (directory.empty())
    directory = "/";
  // The new name is an entry of the directory, so it is the directory that has to be synced, not
  // only the file.
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    ::fsync(dir.get());
}

// Opens `path` for writing with `flags` added, created private to the user
// when new. Without waiting: opening a FIFO for writing would wait for a
// reader to come. Only a regular file is kept; for anything else, -1 with
// errno ENXIO (what a FIFO without a reader gives on its own).
int openRegularFileForWriting(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | flags,
                     kPrivateFileMode));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0)
    return -1;
  if (!S_ISREG(status.st_mode)) {
    errno = ENXIO;
    return -1;
  }
  // Non-blocking mode was needed for the open alone; the caller gets a descriptor with ordinary
  // blocking writes, and has to close it.
  const int statusFlags = ::fcntl(fd.get(), F_GETFL);
  if (statusFlags == -1 || ::fcntl(fd.get(), F_SETFL, statusFlags & ~O_NONBLOCK) != 0)
    return -1;
  return fd.release();
}

}  // namespace

// With O_APPEND the kernel moves to the end of the file before each write, so several writers do
// not overwrite each other's lines.
int openLogFileForAppend(const std::string& path) {
  return openRegularFileForWriting(path, O_APPEND);
}

// write() may take only a part: if 4 of 10 bytes go out, the next round starts at offset 4 with 6
// left. On false, a part may already have been written.
bool writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

const char kPathSeparator[] = "/";

// The first usable source wins: XDG_CONFIG_HOME, HOME, the password database, then APPDATA. Only
// the HOME and database folders get "/.config" added, as the others name the settings folder
// itself. Empty when none is usable.
std::string appDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules have a relative path ignored; it would also change meaning with the working
  // directory.
  if (xdg != nullptr && xdg[0] == '/')
    return withoutTrailingSeparators(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0')
    return withoutTrailingSeparators(home) + "/.config";
  const std::string databaseHome = passwordDatabaseEntry(true);
  if (!databaseHome.empty())
    return withoutTrailingSeparators(databaseHome) + "/.config";
  const char* appData = std::getenv("APPDATA");
  if (appData != nullptr)
    return withoutTrailingSeparators(appData);
  return std::string();
}

// access() follows symbolic links, so a link whose target is gone counts as missing.
bool fileExists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

bool createDirectories(const std::string& path) {
  std::string prefix;
  for (const std::string& piece : split(path, '/')) {
    prefix += piece;
    prefix += '/';
    // EEXIST is no failure: another process may have made the folder between the check and
    // mkdir(). Mode 0700 applies to new folders only; those already there keep theirs.
    if (!fileExists(prefix) && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

bool removeFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

// `entries` is replaced only once the folder has been opened and read, so a false return leaves
// the caller's list as it was.
bool listDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir)
    return false;
  std::vector<DirectoryEntry> listed;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    DirectoryEntry item;
    item.name = entry->d_name;
    if (item.name == "." || item.name == "..")
      continue;
    struct stat info;
    // lstat() looks at a link itself, so a symbolic link is listed but not as a regular file. An
    // entry removed since readdir() is skipped.
    if (::lstat((directory + "/" + item.name).c_str(), &info) != 0)
      continue;
    item.regularFile = S_ISREG(info.st_mode);
    item.modified = info.st_mtime;
    listed.push_back(std::move(item));
  }
  entries = std::move(listed);
  return true;
}

bool createPrivateFile(const std::string& path) {
  // Creating it first gives the mode without touching the process-wide umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  return fd.valid();
}

std::string toNativeLineEnds(const std::string& text) {
  return text;
}

bool isAbsolutePath(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

std::string legacyTextToUtf8(const std::string& text) {
  return text;
}

bool readRegularFile(const std::string& path, std::string& bytes, std::string& error) {
  // A device is not even opened (opening some has effects); fstat below
  // settles what the path named by the time of the open. O_NONBLOCK: opening
  // a FIFO without a writer must not wait for one.
  struct stat info;
  // A failing stat() is not reported here: the open below then fails in its turn and supplies the
  // message, or succeeds if the file has come up since.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    error = lastSystemErrorMessage();
    return false;
  }
  if (::fstat(fd.get(), &info) != 0) {
    error = lastSystemErrorMessage();
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return false;
  }
  const std::string tooLarge = "larger than " + std::to_string(kMaxReadFileSize) + " bytes";
  if (static_cast<uint64_t>(info.st_size) > kMaxReadFileSize) {
    error = tooLarge;
    return false;
  }
  // The file may grow while we read: stop one chunk past the limit at most.
  std::string content;
  content.reserve(static_cast<size_t>(info.st_size));
  char buffer[8192];
  // At exactly the limit the loop reads once more: a file of just that size then meets its end and
  // passes, while one that has grown by a byte fails the check below.
  while (content.size() <= kMaxReadFileSize) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n == 0)
      break;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      error = lastSystemErrorMessage();
      return false;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  if (content.size() > kMaxReadFileSize) {
    error = tooLarge;
    return false;
  }
  // Handed over only after a complete read; every failure above leaves `bytes` untouched.
  bytes = std::move(content);
  return true;
}

// Writes a temporary file and renames it over `path`, so a reader sees the old content or the new,
// never a mixture. rename() cannot cross file systems, so the temporary name has to lie on the
// same one as `path`. Once a step fails, `ok` skips the later ones and `error` keeps the first
// reason.
bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error,
                         int newFileMode, bool forceMode, bool durable) {
  const std::string tempPath = temporaryFileNameFor(path);
  const mode_t createMode = newFileMode >= 0 ? static_cast<mode_t>(newFileMode) : 0666;
  // O_EXCL refuses a name that already exists, even a symbolic link, so no other file is
  // overwritten. The umask still narrows the mode given here.
  UniqueFd fd(
      ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, createMode));
  if (!fd.valid()) {
    error = "Cannot create temporary file \"" + tempPath + "\": " + lastSystemErrorMessage();
    return false;
  }
  bool ok = writeAll(fd.get(), content);
  if (!ok)
    error = "Cannot write \"" + tempPath + "\": " + lastSystemErrorMessage();
  // The mode asked for wins when forced; otherwise an existing file keeps its own.
  struct stat target;
  mode_t mode = 0;
  bool setMode = false;
  if (forceMode && newFileMode >= 0) {
    mode = static_cast<mode_t>(newFileMode);
    setMode = true;
  } else if (!forceMode && ::stat(path.c_str(), &target) == 0) {
    mode = target.st_mode & 07777;
    setMode = true;
  }
  // Unlike open(), fchmod() ignores the umask: a forced 0644 under umask 077 is created as 0600
  // and becomes 0644 here. It comes before the rename, so the file never appears under its final
  // name with the wrong mode.
  if (ok && setMode && ::fchmod(fd.get(), mode) != 0) {
    error = "Cannot set the mode of \"" + tempPath + "\": " + lastSystemErrorMessage();
    ok = false;
  }
  // The data has to be on disk before the rename; otherwise a crash could leave the new name on an
  // incomplete file.
  if (ok && durable && ::fsync(fd.get()) != 0) {
    error = "Cannot sync \"" + tempPath + "\": " + lastSystemErrorMessage();
    ok = false;
  }
  // Some file systems report a failed write only at close, so the result counts while the old file
  // can still be kept. The close also runs after an earlier failure.
  if (!fd.close() && ok) {
    error = "Cannot write \"" + tempPath + "\": " + lastSystemErrorMessage();
    ok = false;
  }
  if (ok && ::rename(tempPath.c_str(), path.c_str()) != 0) {
    error = "Cannot replace \"" + path + "\": " + lastSystemErrorMessage();
    ok = false;
  }
  if (!ok) {
    ::unlink(tempPath.c_str());
    return false;
  }
  // The replacement has already happened, so a failed directory sync does not turn the result into
  // false.
  if (durable)
    syncParentDirectory(path);
  return true;
}

// A non-empty environment variable wins over the login name of the effective user; false when
// neither gives a name.
bool userName(std::string& name) {
  const char* fromEnvironment = std::getenv("KIVOLICD_CLIENT_USERNAME");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
    name = fromEnvironment;
    return true;
  }
  name = passwordDatabaseEntry(false);
  return !name.empty();
}

std::string hostName() {
  char buffer[256] = {};
  // A cut name may come without its end mark. The last byte of the zeroed buffer is held back, so
  // the text ends in any case.
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0)
    return std::string();
  return buffer;
}

std::string osName() {
  return "Linux";
}

std::string architecture() {
  struct utsname names;
  if (::uname(&names) == 0) {
    const std::string machine = names.machine;
    if (machine == "x86_64" || machine == "amd64")
      return "x86_64";
    if (machine == "aarch64" || machine == "arm64")
      return "arm64";
    // Matches i386 to i686: in "i686" the second character is '6' and the last two are "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
        machine.compare(2, 2, "86") == 0) {
      return "x86";
    }
    // Comes after the 64-bit test, because "arm64" begins with "arm" too; "armv7l" ends up here.
    if (machine.compare(0, 3, "arm") == 0)
      return "arm";
  }
  Logger::instance().error(kLogTag, "Unknown architecture");
  return "N/A";
}

uint32_t processId() {
  return static_cast<uint32_t>(::getpid());
}

// Has to be called right after the failing call, before another one changes errno; empty when
// errno is 0.
std::string lastSystemErrorMessage() {
  const int code = errno;
  if (code == 0)
    return std::string();
  char buffer[256] = {};
  // The GNU variant may return a static text instead of filling the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof(buffer));
  return text != nullptr ? text : std::string();
}

bool isOutputRedirected() {
  return ::isatty(STDOUT_FILENO) == 0;
}

bool isTerminal(int fd) {
  return ::isatty(fd) == 1;
}

bool eraseTerminalLine(int fd) {
  // Back to the line's start, erase to its end.
  return writeAll(fd, "\r\033[K");
}

void fillRandomBytes(unsigned char* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    // getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop
    // goes on from `filled`.
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      Logger::instance().error(kLogTag, "Failed to create UUID, errno: %d", errno);
      break;
    }
    filled += static_cast<size_t>(n);
  }
}

namespace {

// The child's standard error. Opened here rather than by the spawn: a log
// that cannot be opened must not keep the program from starting. None, with
// `child.errorLogPath` cleared, when there is no log.
UniqueFd openStartLog(ChildStart& child) {
  UniqueFd errorLog;
  if (!child.errorLogPath.empty()) {
    // O_TRUNC drops the text of an earlier start, so the log holds this one alone.
    errorLog.reset(openRegularFileForWriting(child.errorLogPath, O_TRUNC));
    if (!errorLog.valid() && errno == ENXIO) {
      Logger::instance().warning(kLogTag,
                                 "Not writing the start log \"%s\": it is not a regular file",
                                 child.errorLogPath.c_str());
    }
    // The mode given at the open counts for new files only; a log left from before is made private
    // here. If that fails, the start goes on without a log.
    if (!errorLog.valid() || ::fchmod(errorLog.get(), kPrivateFileMode) != 0) {
      errorLog.reset();
      child.errorLogPath.clear();
    }
  }
  return errorLog;
}

// Standard input and output on /dev/null, standard error into `errorLog`
// (-1: /dev/null too), no other descriptor inherited; a session of its own.
// The caller destroys both.
void prepareSpawn(int errorLog, posix_spawn_file_actions_t& actions,
                  posix_spawnattr_t& attributes) {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd == STDERR_FILENO && errorLog >= 0) {
      // The copy made by dup2 stays open across the exec, although `errorLog` itself is
      // close-on-exec.
      posix_spawn_file_actions_adddup2(&actions, errorLog, fd);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // File actions run in the order they were added: closing from 3 up any earlier could close
  // `errorLog` before it is copied.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child must not inherit our blocked or ignored signals.
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &allSignals);
  // The signal mask and the default signals set above take effect only with their flags.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

// Returns as soon as the child is spawned, without waiting for it to end. `program` is used as a
// path and not searched for in PATH.
bool startProcess(const std::string& program, const std::vector<std::string>& arguments,
                  ChildStart& child) {
  const UniqueFd errorLog = openStartLog(child);
  std::vector<std::string> argvStorage;
  argvStorage.reserve(arguments.size() + 1);
  argvStorage.push_back(program);
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  // `argv` points into the strings of `argvStorage`, so it is filled only once that vector is
  // complete, and the vector has to outlive the spawn.
  std::vector<char*> argv;
  for (std::string& argument : argvStorage)
    argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  prepareSpawn(errorLog.get(), actions, attributes);
  pid_t pid = 0;
  const int result =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    // posix_spawn() returns its error number instead of setting errno, where
    // lastSystemErrorMessage() looks for it.
    errno = result;
    Logger::instance().error(kLogTag, "Failed to create process %s: %s", program.c_str(),
                             lastSystemErrorMessage().c_str());
    return false;
  }
  child.processId = static_cast<uint32_t>(pid);
  return true;
}

bool toLocalTime(std::time_t time, std::tm& local) {
  return ::localtime_r(&time, &local) != nullptr;
}

std::FILE* openTextFileForWriting(const std::string& path, bool append) {
  // The "e" is glibc's close-on-exec flag, which keeps the stream's descriptor out of programs
  // started later.
  return std::fopen(path.c_str(), append ? "ae" : "we");
}

}  // namespace KivoLicenseCore
