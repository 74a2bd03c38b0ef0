/*
 * Gives a test its own home directory and service files, and puts the environment back afterwards.
 * TempHome saves and clears the variables, then points the home variables at the new directory;
 * registerService() and writeSettings() fill the folder that stopServices() later reads the lock
 * from. The TempDir member goes last, after the destructor body, so the lock file is still there
 * when the services are stopped.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/utils.h"
#include "support/platform.h"

namespace KivoTest {

namespace {

const char* const kSavedVariables[] = {
    "KIVOLICD_CLIENT_LOG_TO_STDOUT",
    "KIVOLICD_CLIENT_LOG_TO_FILE",
    "KIVOLICD_CLIENT_USERNAME",
    "KIVOLICD_CLIENT_REPLY_TIMEOUT",
    // Requests of a test go to 127.0.0.1 only, never through a proxy.
    "https_proxy",
    "HTTPS_PROXY",
    "http_proxy",
    "HTTP_PROXY",
    "all_proxy",
    "ALL_PROXY",
};

// Constructor and destructor both walk this list, so exactly the variables that were cleared are
// cleared again before the restore.
std::vector<std::string> savedVariables() {
  std::vector<std::string> names = homeVariables();
  names.insert(names.end(), std::begin(kSavedVariables), std::end(kSavedVariables));
  return names;
}

}  // namespace

TempDir::TempDir() : path_(makeTemporaryDirectory()) {}

TempDir::~TempDir() {
  removeTree(path_);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

// dir_ is declared before home_, so its path exists by the time home_ is built from it.
TempHome::TempHome(const std::string& name) : home_(name.empty() ? dir_.path() : dir_.file(name)) {
  if (!makeDirectories(home_))
    throw std::runtime_error("Cannot create the home " + home_);
  for (const std::string& name : savedVariables()) {
    const char* value = std::getenv(name.c_str());
    // Copied before the unset, which may invalidate the pointer. A variable that was not set is
    // not recorded and so ends up unset again.
    if (value != nullptr)
      saved_.emplace_back(name, value);
    unsetEnvironment(name);
  }
  pointHomeAt(home_);
}

TempHome::~TempHome() {
  stopServices();
  for (const std::string& name : savedVariables())
    unsetEnvironment(name);
  for (const auto& entry : saved_)
    setEnvironment(entry.first, entry.second);
}

std::string TempHome::kivoDir() const {
  return kivoDirIn(home_);
}

std::string TempHome::licdDir() const {
  return kivoDir() + "kivolicd" + KivoLicenseCore::kPathSeparator;
}

void TempHome::registerService(const std::string& kivolicdPath, const std::string& version,
                               const std::vector<std::string>& extraArguments) {
  makeDirectories(licdDir());
  std::string program = kivolicdPath;
  if (!extraArguments.empty()) {
    program = writeWrapperScript(licdDir() + "kivolicd-" + version, kivolicdPath, extraArguments);
  }
  // Appending lets several versions be registered in one home.
  std::ofstream registry(std::filesystem::u8path(licdDir() + "installations.ini"), std::ios::app);
  registry << "[kivolicd-" << version << "]\nversion=" << version << "\npath=" << program
           << "\nsource=test\n";
}

void TempHome::writeSettings(const std::vector<std::string>& lines) {
  makeDirectories(licdDir());
  std::string text = KivoLicenseCore::LicdSetup::defaultSettingsText();
  for (const std::string& line : lines) {
    // The key keeps its '=', and the search puts a line feed before it, so "port=5" replaces a
    // line starting "port=" but not "report=" or "port_range=". Each given line must contain a
    // '='.
    const std::string key = line.substr(0, line.find('=') + 1);
    const size_t at = text.find("\n" + key);
    if (at != std::string::npos) {
      // On a last line without a line feed `end` is npos, and replace() then stops at the end of
      // the text.
      const size_t end = text.find('\n', at + 1);
      text.replace(at + 1, end - at - 1, line);
    } else {
      // A new key goes before the closing tag to stay inside the section.
      const size_t closing = text.find("[/KivoLicenseDaemon]");
      text.insert(closing == std::string::npos ? text.size() : closing, line + "\n");
    }
  }
  writeTextFile(licdDir() + "kivolicd.ini", text);
}

void TempHome::stopServices() {
  // Without a lock the content is "", which atol turns into 0.
  const std::string content = readTextFile(licdDir() + "kivolicd.lock");
  stopLicenseService(std::atol(content.c_str()));
}

bool writeTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a write that fails only then is still reported.
  out.close();
  return !out.fail();
}

bool pathExists(const std::string& path) {
  std::error_code error;
  // Links are not followed, so a dangling link counts as existing.
  return std::filesystem::exists(
      std::filesystem::symlink_status(std::filesystem::u8path(path), error));
}

}  // namespace KivoTest
