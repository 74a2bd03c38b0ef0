#include "kivolicenseclient/licenseclient.h"

#include "kivolicenseclient/licenseclient_p.h"

namespace KivoLicenseClient {

namespace {

// Kinds without an operation send an empty one; the service then refuses.
const char* queryOperation(ServiceQueryKind kind) {
  switch (kind) {
    case 0:
      return "daemon_version";
    case 1:
      return "serverversion";
    case 2:
      return "reservation_query";
    default:
      return "";
  }
}

}  // namespace

LicenseClient::LicenseClient() : d_(std::make_unique<LicenseClientPrivate>()) {}

LicenseClient::~LicenseClient() = default;

bool LicenseClient::init(std::string& error, int32_t attempts) {
  return d_->connectToService(error, attempts, false);
}

bool LicenseClient::query(ServiceQueryKind kind, std::string& output) {
  return d_->sendRequest(queryOperation(kind), output, std::string(), std::string(), 0);
}

bool LicenseClient::clearReservations(std::string& output) {
  return d_->sendRequest("clear_cache", output, std::string(), std::string(), 0);
}

bool LicenseClient::getSetting(const std::string& key, std::string& output) {
  return d_->sendRequest("get_settings", output, key, std::string(), 0);
}

bool LicenseClient::setSetting(const std::string& key, const std::string& value,
                               int32_t& settingsType, std::string& output) {
  return d_->sendRequest("set_settings", output, key, value, settingsType);
}

}  // namespace KivoLicenseClient
