#include "servicesettings.h"

#include "servicerequest.h"
#include "settingvalues.h"

namespace Kivolicd {

using KivoLicenseCore::LicdSetup;
using KivoLicenseCore::RequestLine;
using KivoLicenseCore::ServiceReply;

// The settings store with a lookup that tells a missing key from an empty
// value.
class ServiceSettings::Store : public LicdSetup {
 public:
  using LicdSetup::LicdSetup;
  bool lookup(const std::string& key, std::string& value) const {
    const auto entry = values.find(key);
    if (entry == values.end())
      return false;
    value = entry->second;
    return true;
  }
};

ServiceSettings::ServiceSettings(std::string settingsFilePath)
    : path_(std::move(settingsFilePath)) {}

ServiceSettings::~ServiceSettings() = default;

bool ServiceSettings::load(std::string& error) {
  auto store = std::make_unique<Store>(path_);
  if (!store->init()) {
    error = "Cannot load the settings file " + path_;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  store_ = std::move(store);
  return true;
}

bool ServiceSettings::lookup(const std::string& key, std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_ && store_->lookup(key, value);
}

bool ServiceSettings::read(const std::function<void(const LicdSetup&)>& read) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!store_)
    return false;
  read(*store_);
  return true;
}

ServiceReply ServiceSettings::get(const RequestLine& request, const std::string& version) {
  if (!request.key || request.key->empty())
    return failureReply(version, kStatusMissingSettingKey, "No settings key (-key) given");
  const std::string& key = *request.key;
  std::string value;
  if (!lookup(key, value))
    return failureReply(version, kStatusUnknownSetting, "Unknown setting '" + key + "'");
  return successReply(version, value);
}

ServiceReply ServiceSettings::set(const RequestLine& request, const std::string& version) {
  if (!request.key || request.key->empty())
    return failureReply(version, kStatusMissingSettingKey, "No settings key (-key) given");
  const std::string& key = *request.key;
  const std::string value = request.value ? *request.value : std::string();
  // A line feed or "=" would turn into extra lines or another key once the
  // value is written to the settings file.
  if (!isStorableSettingKey(key))
    return failureReply(version, kStatusInvalidSetting, "Invalid settings key '" + key + "'");
  if (!isStorableSettingValue(value)) {
    return failureReply(version, kStatusInvalidSetting,
                        "Invalid value for setting '" + key + "': control characters");
  }
  std::string refusal;
  if (!checkSettingValue(key, value, refusal)) {
    return failureReply(version,
                        isKnownSettingKey(key) ? kStatusInvalidSetting : kStatusUnknownSetting,
                        refusal);
  }
  const bool persistent = request.settingsType && *request.settingsType == 1;

  std::lock_guard<std::mutex> lock(mutex_);
  if (!store_)
    return failureReply(version, kStatusSettingNotSaved, "Settings are not loaded");
  if (!store_->updateSetting(key, value,
                             persistent ? LicdSetup::Persistent : LicdSetup::MemoryOnly))
    return failureReply(version, kStatusSettingNotSaved,
                        "Setting '" + key + "' could not be saved");
  return successReply(version, "Setting '" + key + "' updated");
}

}  // namespace Kivolicd
