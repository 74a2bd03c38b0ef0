/*
 * Replaces a file by filling an unnamed one in the same directory, linking it under a temporary
 * name and renaming that over the target. replaceFile drives writeOnce and acts on its Outcome: a
 * temporary name that vanished before the rename starts a new attempt, and a system that cannot do
 * the unnamed route is handed to writeFileAtomically. removeTemporaryFiles is the separate cleaner
 * that deletes leftover temporary names, and it can race with a writer.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kivolicensecore/kivoaccountsetup.h"
#include "kivolicensecore/platform/kivoaccountsetup_p.h"
#include "kivolicensecore/uniquefd.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {
namespace KivoAccountSetup {

namespace {

// A cleaner may take the link of a concurrent writer between its link and
// its rename; that writer then starts over.
constexpr int kAttempts = 3;

std::string directoryOf(const std::string& path) {
  const std::string directory = parentDirectory(path);
  return directory.empty() || directory == path ? "." : directory;
}

// Gives the unnamed file behind `fd` the name `tempPath`. Without /proc only
// a process allowed to open files by handle could do it.
bool linkUnnamed(int fd, const std::string& tempPath) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file and
  // not the entry itself.
  return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
         ::linkat(fd, "", AT_FDCWD, tempPath.c_str(), AT_EMPTY_PATH) == 0;
}

enum class Outcome { kDone, kFailed, kRetry, kUnsupported };

Outcome writeOnce(const std::string& path, const std::string& content, std::string& error) {
  const std::string directory = directoryOf(path);
  UniqueFd directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd.valid()) {
    error = "Cannot open directory \"" + directory + "\": " + lastSystemErrorMessage();
    return Outcome::kFailed;
  }
  UniqueFd fd(::openat(directoryFd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // Kernels that do not know O_TMPFILE can answer EISDIR, as they see a directory opened for
    // writing.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
      return Outcome::kUnsupported;
    error = "Cannot create a file in \"" + directory + "\": " + lastSystemErrorMessage();
    return Outcome::kFailed;
  }
  // The sync comes before the rename, so that after a crash the name does not lead to content that
  // never reached the disk.
  if (!writeAll(fd.get(), content) || ::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
    error = "Cannot write a new file in \"" + directory + "\": " + lastSystemErrorMessage();
    return Outcome::kFailed;
  }
  const std::string tempPath = temporaryFileNameFor(path);
  // Nothing needs removing here: without a name the file vanishes when fd closes.
  if (!linkUnnamed(fd.get(), tempPath))
    return Outcome::kUnsupported;
  if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    // Kept at once, because the calls below may change errno before it is compared.
    const int cause = errno;
    error = "Cannot replace \"" + path + "\": " + lastSystemErrorMessage();
    ::unlink(tempPath.c_str());
    // ENOENT is taken to mean that a cleaner removed the temporary name.
    return cause == ENOENT ? Outcome::kRetry : Outcome::kFailed;
  }
  ::fsync(directoryFd.get());
  return Outcome::kDone;
}

}  // namespace

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    switch (writeOnce(path, content, error)) {
      case Outcome::kDone:
        return true;
      case Outcome::kFailed:
        return false;
      case Outcome::kUnsupported:
        return writeFileAtomically(path, content, error, kPrivateFileMode, true);
      case Outcome::kRetry:
        break;
    }
  }
  // All attempts lost their link; `error` still holds the message of the last rename.
  return false;
}

int removeTemporaryFiles(const std::string& path) {
  const std::string directory = directoryOf(path);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir)
    return 0;
  int removed = 0;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    if (!isTemporaryName(entry->d_name, name))
      continue;
    const std::string temporary = directory + "/" + entry->d_name;
    struct stat info;
    // lstat does not follow a symbolic link, so one with a matching name fails the S_ISREG test
    // and stays.
    if (::lstat(temporary.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::unlink(temporary.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace KivoAccountSetup
}  // namespace KivoLicenseCore
