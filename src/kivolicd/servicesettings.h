#ifndef KIVOLICD_SERVICESETTINGS_H_
#define KIVOLICD_SERVICESETTINGS_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kivolicensecore/filechangewatch.h"
#include "kivolicensecore/licdsetup.h"
#include "kivolicensecore/serviceprotocol.h"

namespace Kivolicd {

// The service's settings file and the "get_settings" and "set_settings"
// operations on it. Thread safe: every call takes the store's mutex (which
// also makes the object neither copyable nor movable).
//
// Every call first looks whether the file changed since it was read (a
// stat, FileChangeWatch) and then reads it again, so an answer never lags
// behind a change that another process (a migration, an editor) finished
// before the call. A value set without persistence outlives such reloads
// until the file changes that key itself.
class ServiceSettings {
 public:
  explicit ServiceSettings(std::string settingsFilePath);
  ~ServiceSettings();

  // Reads the file, creating it from its template when missing. Must
  // succeed before the other calls find anything. False with `error`. A
  // later reload that fails keeps the values read before (WARNING line).
  bool load(std::string& error);

  // The value of `key`; false when it is missing or nothing is loaded.
  bool lookup(const std::string& key, std::string& value);
  // Runs `read` on the loaded store under the mutex; false when nothing is
  // loaded. `read` must not call back into this object.
  bool read(const std::function<void(const KivoLicenseCore::LicdSetup&)>& read);

  // "get_settings": the value of the request's key, or a failure reply for
  // a missing or unknown key.
  KivoLicenseCore::ServiceReply get(const KivoLicenseCore::RequestLine& request,
                                    const std::string& version);
  // "set_settings": stores the request's value in memory, and with settings
  // type 1 in the file too. Refuses keys and values the file cannot hold,
  // unknown keys and values checkSettingValue() refuses; nothing is stored then.
  // A secret's value never reaches the log (see LicdSetup::updateSetting).
  KivoLicenseCore::ServiceReply set(const KivoLicenseCore::RequestLine& request,
                                    const std::string& version);

 private:
  class Store;
  // A value set without persistence and the file's value it hides.
  struct MemoryOnlyValue {
    std::string value;
    bool inFile = false;
    std::string fileValue;
  };

  // Both with mutex_ held. reloadLocked reads the file into a new store;
  // false, the store unchanged, when it cannot be loaded.
  bool reloadLocked();
  void refreshLocked();

  std::string path_;
  std::mutex mutex_;
  std::unique_ptr<Store> store_;
  KivoLicenseCore::FileChangeWatch watch_;
  std::map<std::string, MemoryOnlyValue> memoryOnly_;
};

}  // namespace Kivolicd

#endif  // KIVOLICD_SERVICESETTINGS_H_
