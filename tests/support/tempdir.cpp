#include "support/tempdir.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kivolicensecore/licdsetup.h"

namespace KivoTest {

namespace {

const char* const kSavedVariables[] = {
    "HOME",
    "XDG_CONFIG_HOME",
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

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

bool makeDirectories(const std::string& path) {
  std::string prefix;
  std::stringstream pieces(path);
  std::string piece;
  while (std::getline(pieces, piece, '/')) {
    prefix += piece + "/";
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}

bool isLicenseService(pid_t pid) {
  const std::string cmdline = readTextFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find("kivolicd") != std::string::npos;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/kivotest-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    throw std::runtime_error("Cannot create a temporary directory from " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::file(const std::string& name) const {
  return path_ + "/" + name;
}

TempHome::TempHome() {
  for (const char* name : kSavedVariables) {
    const char* value = std::getenv(name);
    if (value != nullptr)
      saved_.emplace_back(name, value);
    ::unsetenv(name);
  }
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/.config").c_str(), 1);
}

TempHome::~TempHome() {
  stopServices();
  for (const char* name : kSavedVariables)
    ::unsetenv(name);
  for (const auto& entry : saved_)
    ::setenv(entry.first.c_str(), entry.second.c_str(), 1);
}

std::string TempHome::kivoDir() const {
  return dir_.path() + "/.config/Kivo/";
}

std::string TempHome::licdDir() const {
  return kivoDir() + "kivolicd/";
}

void TempHome::registerService(const std::string& kivolicdPath, const std::string& version,
                               const std::vector<std::string>& extraArguments) {
  makeDirectories(licdDir());
  std::string program = kivolicdPath;
  if (!extraArguments.empty()) {
    program = licdDir() + "kivolicd-" + version + ".sh";
    std::string script = "#!/bin/sh\nexec '" + kivolicdPath + "'";
    for (const std::string& argument : extraArguments)
      script += " '" + argument + "'";
    script += " \"$@\"\n";
    writeTextFile(program, script);
    ::chmod(program.c_str(), 0755);
  }
  std::ofstream registry(licdDir() + "installations.ini", std::ios::app);
  registry << "[kivolicd-" << version << "]\nversion=" << version << "\npath=" << program
           << "\nsource=test\n";
}

void TempHome::writeSettings(const std::vector<std::string>& lines) {
  makeDirectories(licdDir());
  std::string text = KivoLicenseCore::LicdSetup::defaultSettingsText();
  for (const std::string& line : lines) {
    const std::string key = line.substr(0, line.find('=') + 1);
    const size_t at = text.find("\n" + key);
    if (at != std::string::npos) {
      const size_t end = text.find('\n', at + 1);
      text.replace(at + 1, end - at - 1, line);
    } else {
      const size_t closing = text.find("[/KivoLicenseDaemon]");
      text.insert(closing == std::string::npos ? text.size() : closing, line + "\n");
    }
  }
  writeTextFile(licdDir() + "kivolicd.ini", text);
}

void TempHome::stopServices() {
  const std::string lockPath = licdDir() + "kivolicd.lock";
  const std::string content = readTextFile(lockPath);
  const pid_t pid = static_cast<pid_t>(std::atoi(content.c_str()));
  if (pid <= 1 || !isLicenseService(pid))
    return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && isLicenseService(pid)) {
    ::waitpid(pid, nullptr, WNOHANG);  // reaps it when it is our own child
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (isLicenseService(pid)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool writeTextFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return !out.fail();
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool pathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

int fileMode(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0)
    return -1;
  return static_cast<int>(info.st_mode & 07777);
}

}  // namespace KivoTest
