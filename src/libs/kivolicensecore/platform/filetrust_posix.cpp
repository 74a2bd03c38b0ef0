#include "kivolicensecore/filetrust.h"
#include "kivolicensecore/platform/filetrust_p.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {

namespace {

bool checkFailed(const std::string& path, std::string& error) {
  error = "Cannot check \"" + path + "\": " + lastSystemErrorMessage();
  return false;
}

// For an entry that was there a moment ago.
bool checkFailed(const std::string& path, std::string& error, bool& vanished) {
  vanished = errno == ENOENT || errno == ENOTDIR;
  return checkFailed(path, error);
}

// `path` itself exists or the nearest folder above it that does, with links
// resolved; false with `error` when that cannot be found.
bool nearestExisting(const std::string& path, std::string& existing, std::string& error) {
  std::string current = path;
  for (;;) {
    // An entry gone between the two calls, or a link to nothing, counts as
    // missing: whoever may write the folder above may put it there.
    struct stat status {};
    char resolved[PATH_MAX];
    if (::lstat(current.c_str(), &status) == 0 &&
        ::realpath(current.c_str(), resolved) != nullptr) {
      existing = resolved;
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR)
      return checkFailed(current, error);
    while (current.size() > 1 && current.back() == '/')
      current.pop_back();
    const size_t slash = current.rfind('/');
    if (slash == std::string::npos)
      current = ".";
    else
      current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

bool trustedEntry(const std::string& path, std::string& error, bool& vanished) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return checkFailed(path, error, vanished);
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    error = "\"" + path + "\" is owned by user " + std::to_string(status.st_uid);
    return false;
  }
  // Others may add entries to a sticky folder of root's, but not replace ours.
  const bool sharedSticky =
      S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0 && status.st_uid == 0;
  const bool othersWrite = (status.st_mode & S_IWOTH) != 0;
  const bool groupWrites = (status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid();
  if ((othersWrite || groupWrites) && !sharedSticky) {
    error = "\"" + path + "\" may be written by other users";
    return false;
  }
  return true;
}

}  // namespace

bool checkTrustedPathOnce(const std::string& path, std::string& error, bool& vanished) {
  vanished = false;
  std::string existing;
  if (!nearestExisting(path, existing, error))
    return false;
  // Below something that is not a folder nothing can be put, by anyone; the
  // caller's own use of the path fails with the system's reason.
  struct stat status {};
  const bool missing = ::lstat(path.c_str(), &status) != 0;
  if (missing && ::stat(existing.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
    return true;
  // From the top down, so that the folder that gives others the power is
  // named rather than something below it.
  std::vector<std::string> chain{"/"};
  for (size_t slash = existing.find('/', 1); slash != std::string::npos;
       slash = existing.find('/', slash + 1)) {
    chain.push_back(existing.substr(0, slash));
  }
  if (existing != "/")
    chain.push_back(existing);
  for (const std::string& entry : chain) {
    if (!trustedEntry(entry, error, vanished)) {
      // The last entry gone now leaves the path missing below folders that
      // just passed, which is a pass as well.
      if (vanished && &entry == &chain.back()) {
        vanished = false;
        error.clear();
        return true;
      }
      return false;
    }
  }
  return true;
}

bool onlyAdministratorsMayChange(const std::string& path, std::string& error) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    error = "Cannot check \"" + path + "\": " + lastSystemErrorMessage();
    return false;
  }
  if (status.st_uid != 0) {
    error = "\"" + path + "\" is owned by user " + std::to_string(status.st_uid) + ", not root";
    return false;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = "\"" + path + "\" may be written by users other than root";
    return false;
  }
  return true;
}

}  // namespace KivoLicenseCore
