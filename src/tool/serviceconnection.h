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

// The same for a request that the client may refuse before it connects (a
// settings request over the service's size limit): the client connects only
// as the request goes out, so a request that cannot be sent starts nothing.
// A failed connection is printed as above and leaves `out` empty; otherwise
// the request's result, with its text in `out`.
template <typename Request>
bool withServiceClientConnectingOnSend(std::string& out, Request request) {
  KivoLicenseClient::LicenseClient client;
  if (request(client)) {
    return true;
  }
  if (client.connectionFailed()) {
    printLine(out);
    out.clear();
  }
  return false;
}

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_SERVICECONNECTION_H_
