#include "querycommands.h"

#include <string>

#include "output.h"
#include "serviceconnection.h"

namespace KivoLicenseTool {

// Each prints exactly one line: the connection error, or the reply whatever
// the request returned.

bool queryService(KivoLicenseClient::ServiceQueryKind kind) {
  return withServiceClient([kind](KivoLicenseClient::LicenseClient& client) {
    std::string reply;
    const bool ok = client.query(kind, reply);
    printLine(reply);
    return ok;
  });
}

bool clearReservationsCommand() {
  return withServiceClient([](KivoLicenseClient::LicenseClient& client) {
    std::string reply;
    const bool ok = client.clearReservations(reply);
    printLine(reply);
    return ok;
  });
}

}  // namespace KivoLicenseTool
