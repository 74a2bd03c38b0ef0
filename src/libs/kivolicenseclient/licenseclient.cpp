/*
 * Forwards each public call to the private object behind it, so this layer keeps no connection
 * state of its own. The request methods differ only in the operation name and arguments they hand
 * to sendRequest(), which connects first when init() has not, and whose outcome connectionFailed()
 * then reports.
 */
#include "kivolicenseclient/licenseclient.h"

#include "kivolicenseclient/licenseclient_p.h"

namespace KivoLicenseClient {

namespace {

// A kind outside the enumeration sends an empty operation, which the
// service refuses.
const char* queryOperation(ServiceQueryKind kind) {
  switch (kind) {
    case ServiceQueryKind::ServiceVersion:
      return "daemon_version";
    case ServiceQueryKind::ServerVersion:
      return "serverversion";
    case ServiceQueryKind::Reservations:
      return "reservation_query";
  }
  return "";
}

}  // namespace

LicenseClient::LicenseClient() : d_(std::make_unique<LicenseClientPrivate>()) {}

// Defined here because LicenseClientPrivate is complete only here; unique_ptr cannot delete the
// type the public header merely declares.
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
                               SettingPersistence persistence, std::string& output) {
  // The enumerator's number goes out unchanged, 1 for Persistent.
  return d_->sendRequest("set_settings", output, key, value, static_cast<int32_t>(persistence));
}

bool LicenseClient::connectionFailed() const {
  return d_->connectFailed;
}

}  // namespace KivoLicenseClient
