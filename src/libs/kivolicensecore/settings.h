#ifndef KIVOLICENSECORE_SETTINGS_H_
#define KIVOLICENSECORE_SETTINGS_H_

#include <string>
#include <unordered_map>

namespace KivoLicenseCore {

// In-memory store of string settings. Derived classes load the values in
// init(). Not synchronised: use one instance from one thread at a time.
class Settings {
 public:
  Settings() = default;
  virtual ~Settings();

  // The base version loads nothing, marks the store initialised, returns true.
  virtual bool init();
  // Inserts or replaces. No message.
  virtual void setValue(const std::string& key, const std::string& value);
  // A copy of the value; a missing key gives "" and logs WARNING
  // "No settings value found for key \"%s\"" (and is not inserted).
  virtual std::string getValue(const std::string& key) const;

 protected:
  bool initialized = false;
  std::unordered_map<std::string, std::string> values;
};

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_SETTINGS_H_
