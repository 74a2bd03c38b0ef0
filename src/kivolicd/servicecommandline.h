#ifndef KIVOLICD_SERVICECOMMANDLINE_H_
#define KIVOLICD_SERVICECOMMANDLINE_H_

#include <string>
#include <vector>

// The service's command line and its self-registration. Pure apart from
// registerInstallation(); thread safe.
namespace Kivolicd {

// The version this service is built as.
const char* serviceVersion();

struct ServiceOptions {
  enum class Mode { Foreground, OnDemand };
  Mode mode = Mode::Foreground;
  bool noStdout = false;
  bool registerOnly = false;
  bool unregisterOnly = false;
  bool stop = false;
  bool version = false;
  bool help = false;
  // Empty: the built version.
  std::string emulatedVersion;
};

// Reads the arguments after the program name. False with `error` for an
// unknown argument, a missing or unknown value, or an emulated version that
// is not a version text; `options` may then be partly filled.
bool parseCommandLine(const std::vector<std::string>& arguments, ServiceOptions& options,
                      std::string& error);
std::string usageText();

// The registry section this program writes for itself.
extern const char kRegistrySection[];  // "kivolicd-bundled"

// Adds or replaces this program's section in `registryPath` (created with its
// directories when missing) with version `version`, the path of the program
// to start and source "bundled". Without `emulatedVersion` the program is
// `executablePath` itself. With one, it is a launcher script beside the
// registry (launcherFileName(version)) that starts `executablePath` as that
// version with the arguments it is given, so that a service started on
// demand behaves as that version. `program` receives the registered path.
// False with `error`; the registry is then untouched.
bool registerInstallation(const std::string& registryPath, const std::string& executablePath,
                          const std::string& emulatedVersion, std::string& program,
                          std::string& error);
// `content` (an INI text) without the sections named in `names`: each such
// header, its lines and a closing "[/name]" header go; every other line
// stays as it is. Pure.
std::string withoutSections(const std::string& content, const std::vector<std::string>& names);

// Removes from `registryPath` every section that starts `executablePath`:
// its path is that program or a launcher beside the registry that starts it.
// `removed` receives the removed sections' names (empty when there was
// none; a missing registry is no error). False with `error` when the
// registry cannot be read or rewritten; it is then untouched.
bool unregisterInstallation(const std::string& registryPath, const std::string& executablePath,
                            std::vector<std::string>& removed, std::string& error);

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICECOMMANDLINE_H_
