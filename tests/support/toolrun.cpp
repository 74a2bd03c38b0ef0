/*
 * Helpers that compose the messages a test expects, read settings and output, and look at the
 * service files in a TempHome. The paths come from licdDir(), so they follow the home under test.
 * registerSlowService() chains the rest of the setup: it writes the starter, registers it in place
 * of the service and then writes the settings.
 */
#include "support/toolrun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kivolicensecore/installationmanager.h"
#include "kivolicensecore/utils.h"
#include "support/platform.h"

namespace KivoTest {

namespace {

std::string trimmed(std::string text) {
  KivoLicenseCore::trim(text);
  return text;
}

}  // namespace

// The quotes make blanks and empty arguments visible: {"a", "b c", ""} gives 'a' 'b c' ''. Quotes
// inside an argument are not escaped, so this is not for a shell.
std::string joinArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const std::string& argument : arguments) {
    if (!joined.empty()) {
      joined += ' ';
    }
    joined += "'" + argument + "'";
  }
  return joined;
}

std::string withoutCarriageReturns(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    // Drops each '\r', also one that stands alone: "a\rb\r\n" becomes "ab\n".
    if (c != '\r') {
      result += c;
    }
  }
  return result;
}

// `value` is left untouched when the result is false.
bool readIniValue(const std::string& path, const std::string& key, std::string& value) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may contain more of them: "key = a=b" gives "a=b". Lines
    // without one, such as section headers, are passed over.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || trimmed(line.substr(0, equals)) != key) {
      continue;
    }
    value = trimmed(line.substr(equals + 1));
    return true;
  }
  return false;
}

std::string settingsFile(const TempHome& home) {
  return home.licdDir() + "kivolicd.ini";
}

std::string noInstallationError(const TempHome& home) {
  return "Could not find license service installation matching the criteria for version "
         "\"3.4.0\". The service version may be too old, or there is no installation "
         "registered in \"" +
         home.licdDir() + "installations.ini\".";
}

std::string noInstallationHint() {
  return std::string("Run \"kivolicd --register\" to register a service for this user, or ") +
         installerWords() + ", which registers its service in \"" +
         KivoLicenseCore::systemInstallationsFilePath() + "\".";
}

std::string toolWithoutService(const std::string& tool, const std::string& directory) {
  const std::filesystem::path source = std::filesystem::u8path(tool);
  const std::filesystem::path copy = std::filesystem::u8path(directory) / source.filename();
  std::error_code error;
  // Without an overwrite option the copy also fails when the target already exists.
  if (!std::filesystem::copy_file(source, copy, error))
    return "";
  return copy.u8string();
}

// An empty lock file gives "" too, just like a missing one.
std::string servicePid(const TempHome& home) {
  const std::string lockPath = home.licdDir() + "kivolicd.lock";
  if (!pathExists(lockPath)) {
    return "";
  }
  return trimmed(readTextFile(lockPath));
}

bool noServiceTraces(const TempHome& home) {
  return !pathExists(home.licdDir() + "kivolicd.port") &&
         !pathExists(home.licdDir() + "kivolicd.lock") && !pathExists(home.licdDir() + "cip.lock");
}

std::string registerSlowService(TempHome& home, const std::string& kivolicdPath, int delaySeconds) {
  const std::string pidFile = home.path() + "/slow-kivolicd.pid";
  const std::string program =
      writeDelayedStarter(home.path() + "/slow-kivolicd", pidFile, delaySeconds, kivolicdPath);
  // A failed expectation does not stop the function; the registration and settings are still
  // written.
  EXPECT_FALSE(program.empty());
  home.registerService(program, "3.4.0");
  home.writeSettings({"on_demand_shutdown_timeout=5"});
  return pidFile;
}

}  // namespace KivoTest
