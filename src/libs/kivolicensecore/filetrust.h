#ifndef KIVOLICENSECORE_FILETRUST_H_
#define KIVOLICENSECORE_FILETRUST_H_

#include <string>

namespace KivoLicenseCore {

// True when no one but this process's effective user and root can change
// `path`: the path (with symbolic links resolved) and every folder above it
// are owned by one of the two, and writable neither by others nor by a
// group other than this process's effective group. A folder writable by
// all passes only when it is root's and has the sticky bit (like /tmp).
// A path that does not exist is judged by the nearest folder above it that
// exists, because whoever may write there may create it; below something
// that is not a folder nothing can be created, so such a path passes.
// False with `error` naming the first path from the top that fails:
// "\"<path>\" is owned by user <uid>", "\"<path>\" may be written by other
// users", or "Cannot check \"<path>\": <reason>". Thread safe.
bool isTrustedPath(const std::string& path, std::string& error);

// True when only the system's administrators can change `path` itself: on
// POSIX it is root's and writable by neither group nor others; on Windows
// its owner is SYSTEM, the Administrators or the system's installer, and no
// DACL entry grants Everyone, Users or Authenticated Users a write right.
// False with `error`: "\"<path>\" is owned by user <id>, not root",
// "\"<path>\" may be written by users other than root" (on Windows naming
// SYSTEM and the Administrators instead of root), or "Cannot check
// \"<path>\": <reason>". Thread safe.
bool onlyAdministratorsMayChange(const std::string& path, std::string& error);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_FILETRUST_H_
