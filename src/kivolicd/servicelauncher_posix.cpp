/*
 * Generates a shell script that hands over to the service program and recognises one by searching
 * for the same exec text, so writeLauncher() and isLauncherOf() must agree on quoting and spacing.
 */
#include "kivolicensecore/utils.h"
#include "servicelauncher.h"

namespace Kivolicd {

namespace {

// `text` as one word for /bin/sh.
std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, \' added and the word
    // reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

std::string launcherFileName(const std::string& version) {
  return "kivolicd-emulate-" + version;
}

bool writeLauncher(const std::string& path, const std::string& executablePath,
                   const std::string& version, std::string& error) {
  // exec keeps the shell's process id, so signals reach the program itself; "$@" forwards the
  // caller's arguments unsplit.
  const std::string script = "#!/bin/sh\nexec " + shellQuoted(executablePath) +
                             " --emulate-version " + shellQuoted(version) + " \"$@\"\n";
  std::string writeError;
  if (!KivoLicenseCore::writeFileAtomically(path, script, writeError, 0755, true)) {
    error = "Cannot write the launcher: " + writeError;
    return false;
  }
  return true;
}

bool isLauncherOf(const std::string& directory, const std::string& path,
                  const std::string& executablePath) {
  std::string launcher;
  // rfind() at position 0 is a prefix test; `directory` must have no trailing slash.
  return path.rfind(directory + "/" + launcherFileName(""), 0) == 0 &&
         KivoLicenseCore::readTextFile(path, launcher) &&
         launcher.find("exec " + shellQuoted(executablePath) + " ") != std::string::npos;
}

std::string versionFromLauncherName(const std::string& /*programPath*/) {
  return std::string();
}

}  // namespace Kivolicd
