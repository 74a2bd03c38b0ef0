#ifndef KIVOTEST_TOOLRUN_H_
#define KIVOTEST_TOOLRUN_H_

#include <string>
#include <vector>

#include "support/tempdir.h"

// Helpers for the tests of the tool and the service client against the
// bundled service.
namespace KivoTest {

// One run of the tool: its arguments, the standard output lines it must
// print and its exit status.
struct ToolCase {
  std::vector<std::string> arguments;
  std::vector<std::string> out;
  int status;
};

// The arguments joined with blanks, for failure messages.
std::string joinArguments(const std::vector<std::string>& arguments);

// Drops the "\r" a pseudo-terminal adds before every line feed.
std::string withoutCarriageReturns(const std::string& text);

// Reads `key` from the "key=value" lines of an INI file (blanks around both
// trimmed, the first match wins). False when the file or the key is missing.
bool readIniValue(const std::string& path, const std::string& key, std::string& value);
// home.licdDir() + "kivolicd.ini"
std::string settingsFile(const TempHome& home);

// The connection error of a client that finds no registered service in
// `home`.
std::string noInstallationError(const TempHome& home);
// The line after it that says what to do, naming the system registry.
std::string noInstallationHint();

// Copies the program `tool` into the existing folder `directory` and returns
// the copy's path: a tool with no service beside it, which finds one only
// through the registries. "" when the copy fails.
std::string toolWithoutService(const std::string& tool, const std::string& directory);

// The content of the running service's lock (its pid), "" when no service
// lock exists.
std::string servicePid(const TempHome& home);

// True when nothing in `home` shows that a client looked for or started a
// service: no port file, no service lock, no client lock.
bool noServiceTraces(const TempHome& home);

// Registers in `home` a wrapper that notes its pid in the returned file and
// waits `delaySeconds` before it becomes the built service at
// `kivolicdPath`; a negative delay waits a minute instead of starting it.
// The service ends after 5 idle seconds.
std::string registerSlowService(TempHome& home, const std::string& kivolicdPath, int delaySeconds);

}  // namespace KivoTest

#endif  // KIVOTEST_TOOLRUN_H_
