#ifndef KIVOLICENSECLIENT_CLIENTCOMPATIBILITYMANAGER_H_
#define KIVOLICENSECLIENT_CLIENTCOMPATIBILITYMANAGER_H_

#include <functional>
#include <string>

namespace KivoLicenseClient {

// Decides from a service version whether to speak the older protocol form and
// switches to it through a callback. One thread.
class ClientCompatibilityManager {
 public:
  ClientCompatibilityManager() = default;

  void setVersionRequirement(const std::string& requirement);
  // Runs the new callback at once when the features are already enabled.
  void setCompatibilityCallback(std::function<void()> callback);
  void resetCompatibility();
  bool isCompatibilityEnabled() const { return enabled_; }
  // True when `version` meets the requirement; enables the features then.
  bool checkServiceVersion(const std::string& version);
  void enableCompatibility(const std::string& reason);

 private:
  std::function<void()> callback_;
  std::string versionRequirement_;
  bool enabled_ = false;
};

}  // namespace KivoLicenseClient

#endif  // KIVOLICENSECLIENT_CLIENTCOMPATIBILITYMANAGER_H_
