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

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_FILETRUST_H_
