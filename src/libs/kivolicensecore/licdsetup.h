#ifndef KIVOLICENSECORE_LICDSETUP_H_
#define KIVOLICENSECORE_LICDSETUP_H_

#include <string>
#include <vector>

#include "kivolicensecore/inifileparser.h"
#include "kivolicensecore/settings.h"

namespace KivoLicenseCore {

// The per-user data directory: appDataDir() + "/Kivo/" ("\Kivo\" on
// Windows: kPathSeparator, also at the end).
std::string userDataDirectory();
// userDataDirectory() + "kivolicd/": the service's settings, registry, port
// file and locks (with the trailing separator).
std::string serviceDataDirectory();
// serviceDataDirectory() + kSettingsFileName.
std::string defaultSettingsFilePath();

extern const char kLicdSection[];  // "KivoLicenseDaemon"

// The service settings file bound to a Settings store. One thread at a time;
// the file is not locked.
class LicdSetup : public Settings {
 public:
  enum UpdateMode { MemoryOnly = 0, Persistent = 1 };

  explicit LicdSetup(std::string settingsFilePath);
  ~LicdSetup() override;

  // Creates the file from its template when missing or blank (nothing but
  // white space), loads the section,
  // adds host_os and a normalised server_addr, ensures a hardware id.
  // Idempotent; a failure leaves the store uninitialised.
  bool init() override;
  bool getServiceInfo();
  // Writes the template atomically, creating missing directories.
  bool writeDefaultSettings();
  // Persistent writes the key through to the file first; a failed write
  // leaves the store unchanged. The INFO (or ERROR) line shows kSecretMask
  // instead of the value of a secret key (isSecretKey). A server_addr is
  // stored without trailing "/", as init() would read it back.
  bool updateSetting(const std::string& key, const std::string& value, UpdateMode mode);
  // Puts `id` on the file's "hw_id=" line (atomic rewrite) and in the store.
  void setHardwareId(const std::string& id);

  // Merges `sourcePath` into `destinationPath` section by section; keys in
  // `forcedKeys` take the source value even when the destination has one.
  // The source is read with IniFileParser::parseLegacyText. A source key or
  // value with a control character (holdsControlCharacter; a tab inside a
  // value is fine) is skipped with a WARNING naming its key; a forced key
  // that the source does not yield so fails the migration (an ERROR line
  // naming the key), and nothing is written.
  // The merge reads and writes the destination in one step under the lock
  // of IniFileParser::writeSection; a failure leaves it untouched.
  static bool migrateSettings(const std::string& sourcePath, const std::string& destinationPath,
                              const std::vector<std::string>& forcedKeys);

  // The template text, exactly as writeDefaultSettings() writes it.
  static std::string defaultSettingsText();

  const std::string& settingsFilePath() const { return settingsFilePath_; }

 private:
  std::string settingsFilePath_;
  IniFileParser iniFile_;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_LICDSETUP_H_
