#ifndef KIVOLICENSETOOL_QUERYCOMMANDS_H_
#define KIVOLICENSETOOL_QUERYCOMMANDS_H_

#include "kivolicenseclient/licenseclient.h"

namespace KivoLicenseTool {

// One question to the service; prints exactly one line (the reply, or the
// connection error).
bool queryService(KivoLicenseClient::ServiceQueryKind kind);
bool clearReservationsCommand();

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_QUERYCOMMANDS_H_
