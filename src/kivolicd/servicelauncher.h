#ifndef KIVOLICD_SERVICELAUNCHER_H_
#define KIVOLICD_SERVICELAUNCHER_H_

#include <string>

// How a registered emulated installation starts this program as another
// version: on POSIX a shell launcher that passes --emulate-version; on
// Windows, where a program is started without a shell, a copy of the
// program whose file name carries the version. Thread safe.
namespace Kivolicd {

// The launcher's name for `version` ("kivolicd-emulate-" + version, plus
// ".exe" on Windows).
std::string launcherFileName(const std::string& version);

// Writes the launcher `path` that starts `executablePath` as `version`.
// False with `error`.
bool writeLauncher(const std::string& path, const std::string& executablePath,
                   const std::string& version, std::string& error);

// True when `path` is a launcher in `directory` that starts `executablePath`.
bool isLauncherOf(const std::string& directory, const std::string& path,
                  const std::string& executablePath);

// The version the running program was started as through its launcher's
// name; "" when it was not (always on POSIX, whose launcher passes the
// option).
std::string versionFromLauncherName(const std::string& programPath);

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICELAUNCHER_H_
