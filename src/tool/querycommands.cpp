#include "querycommands.h"

#include <string>

#include "output.h"

namespace KivoLicenseTool {

namespace {

// Prints exactly one line: the connection error, or the reply whatever the
// request returned.
template <typename Request>
bool runServiceRequest(Request request) {
  std::string error;
  std::string reply;
  bool ok = false;
  {
    KivoLicenseClient::LicenseClient client;
    if (!client.init(error, 0)) {
      printLine(error);
    } else {
      ok = request(client, reply);
      printLine(reply);
    }
  }
  return ok;
}

}  // namespace

bool queryService(KivoLicenseClient::ServiceQueryKind kind) {
  return runServiceRequest([kind](KivoLicenseClient::LicenseClient& client, std::string& reply) {
    return client.query(kind, reply);
  });
}

bool clearReservationsCommand() {
  return runServiceRequest([](KivoLicenseClient::LicenseClient& client, std::string& reply) {
    return client.clearReservations(reply);
  });
}

}  // namespace KivoLicenseTool
