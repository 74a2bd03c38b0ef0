#ifndef KIVOLICENSECORE_INIFILEPARSER_H_
#define KIVOLICENSECORE_INIFILEPARSER_H_

#include <map>
#include <string>
#include <unordered_map>

namespace KivoLicenseCore {

using IniEntries = std::map<std::string, std::string>;
using IniSections = std::map<std::string, IniEntries>;

// Reader and section writer of the INI dialect shared by the settings file,
// the installation registry and migrations. Holds only the path; every call
// opens the file anew. No locking: concurrent writers of one file are the
// callers' business.
class IniFileParser {
 public:
  explicit IniFileParser(std::string path);

  // Adds the file's sections to `sections`. False (after an ERROR line) when
  // the file cannot be opened; malformed lines are skipped silently.
  bool parse(IniSections& sections) const;
  // Replaces `entries` with the keys of section `name` (empty when the file
  // has no such section). False, `entries` unchanged, when unreadable.
  bool parseSection(const std::string& name,
                    std::unordered_map<std::string, std::string>& entries) const;
  // Rewrites the file so that section `name` holds `entries`, keeping every
  // other line (trimmed). The new content goes to path + ".tmp", which then
  // replaces the file in one atomic rename; on failure the file is untouched.
  bool writeSection(const std::string& name, const IniEntries& entries) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_INIFILEPARSER_H_
