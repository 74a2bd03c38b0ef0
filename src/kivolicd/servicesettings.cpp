/*
 * Keeps one loaded settings store in memory and answers reads and writes of it under a single
 * mutex. Reads and sets first pass through refreshLocked(), which loads the file again once the
 * watch reports a change, and a new store replaces the old one only after it has loaded. Values
 * set without persistence are also kept in memoryOnly_, from which a reload puts them back. load()
 * has to succeed first, since nothing is reloaded while store_ is null.
 */
#include "servicesettings.h"

#include "kivolicensecore/logger.h"
#include "servicerequest.h"
#include "settingvalues.h"

namespace Kivolicd {

namespace {
constexpr char kLogTag[] = "licenseservice";
}  // namespace

using KivoLicenseCore::LicdSetup;
using KivoLicenseCore::RequestLine;
using KivoLicenseCore::ServiceReply;

// The settings store with a lookup that tells a missing key from an empty
// value.
class ServiceSettings::Store : public LicdSetup {
 public:
  using LicdSetup::LicdSetup;
  // Leaves `value` untouched when the key is missing; reloadLocked() relies on this to compare an
  // empty string for such keys.
  bool lookup(const std::string& key, std::string& value) const {
    const auto entry = values.find(key);
    if (entry == values.end())
      return false;
    value = entry->second;
    return true;
  }
};

// watch_ is built from path_, so path_ must stay declared before it.
ServiceSettings::ServiceSettings(std::string settingsFilePath)
    : path_(std::move(settingsFilePath)), watch_(path_) {}

// Defined here because destroying store_ needs the complete Store type.
ServiceSettings::~ServiceSettings() = default;

bool ServiceSettings::load(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reloadLocked()) {
    error = "Cannot load the settings file " + path_;
    return false;
  }
  return true;
}

bool ServiceSettings::reloadLocked() {
  // Marked before reading: a change made while the file is read is seen
  // by the next check.
  watch_.mark();
  auto store = std::make_unique<Store>(path_);
  if (!store->init())
    return false;
  for (auto entry = memoryOnly_.begin(); entry != memoryOnly_.end();) {
    std::string fileValue;
    const bool inFile = store->lookup(entry->first, fileValue);
    // With 1 in the file and 2 set in memory, a reload that finds 1 again puts 2 back, while one
    // that finds 3 drops the entry. inFile keeps a removed key apart from an empty value.
    if (inFile == entry->second.inFile && fileValue == entry->second.fileValue) {
      store->setValue(entry->first, entry->second.value);
      ++entry;
    } else {
      entry = memoryOnly_.erase(entry);  // the file's newer value wins
    }
  }
  store_ = std::move(store);
  return true;
}

void ServiceSettings::refreshLocked() {
  if (store_ && watch_.changed() && !reloadLocked()) {
    KivoLicenseCore::Logger::instance().warning(
        kLogTag, "Keeping the settings read before: %s cannot be loaded", path_.c_str());
  }
}

bool ServiceSettings::lookup(const std::string& key, std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  return store_ && store_->lookup(key, value);
}

bool ServiceSettings::read(const std::function<void(const LicdSetup&)>& read) {
  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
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
  // lookup() takes the mutex itself, so it must not be held here.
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
  // A missing settings type, or one other than 1, means memory only.
  const bool persistent = request.settingsType && *request.settingsType == 1;

  std::lock_guard<std::mutex> lock(mutex_);
  refreshLocked();
  if (!store_)
    return failureReply(version, kStatusSettingNotSaved, "Settings are not loaded");
  MemoryOnlyValue hidden;
  // Must run before updateSetting() replaces the value. After sets of 2 and then 3 over a file
  // value of 1, this reads 2 the second time, but the existing entry keeps 1.
  hidden.inFile = store_->lookup(key, hidden.fileValue);
  if (!store_->updateSetting(key, value,
                             persistent ? LicdSetup::Persistent : LicdSetup::MemoryOnly))
    return failureReply(version, kStatusSettingNotSaved,
                        "Setting '" + key + "' could not be saved");
  if (persistent) {
    // A leftover entry would bring its old value back if the file later returned to the value it
    // once hid.
    memoryOnly_.erase(key);
  } else {
    // The first such set of a key hid the file's value; later ones keep it.
    memoryOnly_.emplace(key, hidden).first->second.value = value;
  }
  return successReply(version, "Setting '" + key + "' updated");
}

}  // namespace Kivolicd
