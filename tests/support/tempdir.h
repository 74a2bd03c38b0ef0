#ifndef KIVOTEST_TEMPDIR_H_
#define KIVOTEST_TEMPDIR_H_

#include <string>
#include <vector>

namespace KivoTest {

// A fresh directory below the system's temporary folder ($TMPDIR or /tmp on
// POSIX), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// A temporary home for one test: the home variables of this process (HOME
// and XDG_CONFIG_HOME; USERPROFILE and APPDATA on Windows) point into a
// TempDir while it lives (children inherit them), the
// KIVOLICD_CLIENT_* and proxy variables are unset, and every license service that
// wrote its pid into this home's service lock is stopped on destruction.
class TempHome {
 public:
  // The home is a folder called `name` (UTF-8) inside the TempDir when
  // given, the TempDir itself otherwise.
  explicit TempHome(const std::string& name = "");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return home_; }
  // $XDG_CONFIG_HOME/Kivo/ (%APPDATA%\Kivo\ on Windows; with the trailing
  // separator)
  std::string kivoDir() const;
  // kivoDir() + "kivolicd/" ("kivolicd\" on Windows)
  std::string licdDir() const;
  // Registers `kivolicdPath` in licdDir() + "installations.ini" under
  // `version`; `extraArguments` are not supported by the registry, so an
  // emulated version is passed through a wrapper script written here.
  void registerService(const std::string& kivolicdPath, const std::string& version = "3.4.0",
                       const std::vector<std::string>& extraArguments = {});
  // Writes licdDir() + "kivolicd.ini" from the built-in template with the
  // given key=value lines replaced or added (e.g. "on_demand_shutdown_timeout=5").
  void writeSettings(const std::vector<std::string>& lines);
  // Stops the service whose pid is in this home's service lock (its stop
  // request, then a kill after 5 s). A zombie of our own child counts as stopped.
  void stopServices();

 private:
  TempDir dir_;
  std::string home_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

bool writeTextFile(const std::string& path, const std::string& content);
// "" when the file cannot be read. On Windows the file is opened sharing
// every access, so a file a program holds open (a lock) can still be read.
std::string readTextFile(const std::string& path);
bool pathExists(const std::string& path);
// Mode bits (07777) of an existing path, -1 when it is missing. POSIX only.
int fileMode(const std::string& path);

}  // namespace KivoTest

#endif  // KIVOTEST_TEMPDIR_H_
