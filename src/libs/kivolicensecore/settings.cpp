/*
 * Keeps string settings in a hash map and logs a warning when a lookup finds no entry.
 */
#include "kivolicensecore/settings.h"

#include "kivolicensecore/logger.h"

namespace KivoLicenseCore {

namespace {
constexpr char kLogTag[] = "settings";
}  // namespace

Settings::~Settings() = default;

bool Settings::init() {
  initialized = true;
  return true;
}

void Settings::setValue(const std::string& key, const std::string& value) {
  values[key] = value;
}

std::string Settings::getValue(const std::string& key) const {
  // Uses find() because operator[] would insert the missing key and cannot be called on a const
  // map.
  auto entry = values.find(key);
  if (entry == values.end()) {
    Logger::instance().warning(kLogTag, "No settings value found for key \"%s\"", key.c_str());
    return std::string();
  }
  return entry->second;
}

}  // namespace KivoLicenseCore
