/*
 * Holds an on/off state that turns on when a service version meets the stored requirement, and
 * tells the owner through a callback. checkServiceVersion() compares and hands over to
 * enableCompatibility(), so the requirement must be set first; the callback may come before or
 * after, as a late one runs at once.
 */
#include "kivolicenseclient/clientcompatibilitymanager.h"

#include <utility>

#include "kivolicensecore/logger.h"
#include "kivolicensecore/versionrequirement.h"

namespace KivoLicenseClient {

void ClientCompatibilityManager::setVersionRequirement(const std::string& requirement) {
  versionRequirement_ = requirement;
}

void ClientCompatibilityManager::setCompatibilityCallback(std::function<void()> callback) {
  callback_ = std::move(callback);
  if (enabled_ && callback_) {
    // Run a copy: the callback may install another one while it runs.
    std::function<void()> run = callback_;
    run();
  }
}

void ClientCompatibilityManager::resetCompatibility() {
  // Callback and requirement stay, so the next match logs and runs the callback again.
  enabled_ = false;
}

bool ClientCompatibilityManager::checkServiceVersion(const std::string& version) {
  if (versionRequirement_.empty()) {
    return false;
  }
  if (!KivoLicenseCore::matchesVersionRequirement(version, versionRequirement_)) {
    return false;
  }
  enableCompatibility("Service version is in compatibility enablement range.");
  return true;
}

void ClientCompatibilityManager::enableCompatibility(const std::string& reason) {
  if (enabled_) {
    return;
  }
  // Set before the callback runs: a nested call then returns above instead of recursing.
  enabled_ = true;
  KIVO_LOG_DEBUG("Enabling compatibility features: %s", reason.c_str());
  if (callback_) {
    std::function<void()> run = callback_;
    run();
  }
}

}  // namespace KivoLicenseClient
