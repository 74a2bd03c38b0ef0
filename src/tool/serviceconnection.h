#ifndef KIVOLICENSETOOL_SERVICECONNECTION_H_
#define KIVOLICENSETOOL_SERVICECONNECTION_H_

#include <string>

#include "kivolicenseclient/licenseclient.h"
#include "output.h"

namespace KivoLicenseTool {

// Connects to the license service (starting it when needed) and runs
// `request(client)`. A failed connection prints its error and gives false
// without a request; otherwise the request's result. The connection is
// closed before this returns.
template <typename Request>
bool withServiceClient(Request request) {
  KivoLicenseClient::LicenseClient client;
  std::string error;
  if (!client.init(error, 0)) {
    printLine(error);
    return false;
  }
  return request(client);
}

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_SERVICECONNECTION_H_
