// The "Authorization" and "Proxy-Authorization" header lines of a trace.
#include <string>

#include "kivolicenseservice/logmask_p.h"

namespace KivoLicenseService {
namespace LogMaskParts {

// The state lives in the object, so a header line cut between two pieces is still recognised. A
// line end resets it here, whatever step() was reading, and is written out.
std::string AuthorizationLines::mask(const std::string& piece) {
  std::string out;
  out.reserve(piece.size() + 16);
  for (char c : piece) {
    if (c == '\n') {
      part_ = kLineStart;
    } else if (!step(c, out)) {
      continue;
    }
    out += c;
  }
  return out;
}

bool AuthorizationLines::step(char c, std::string& out) {
  switch (part_) {
    case kLineStart:
      if (c == ' ' || c == '\t')
        return true;
      // The first letter picks the one name to compare, so matching goes on from index 1.
      name_ = lower(c) == 'a' ? "authorization" : lower(c) == 'p' ? "proxy-authorization" : "";
      matched_ = 1;
      part_ = *name_ != '\0' ? kName : kOtherLine;
      return true;
    case kName:
      if (lower(c) != name_[matched_]) {
        part_ = kOtherLine;
      } else if (name_[++matched_] == '\0') {
        part_ = kAwaitColon;
      }
      return true;
    case kAwaitColon:
      // The mask is written at the colon, before any value arrives. It brings its own colon, so
      // false keeps mask() from adding a second one.
      if (c == ':') {
        out += ": ";
        out += kSecretMask;
        part_ = kValue;
        return false;
      }
      if (c != ' ' && c != '\t')
        part_ = kOtherLine;
      return true;
    case kValue:
      // The line end stays, so the log keeps its lines.
      return c == '\r';
    case kOtherLine:
      return true;
  }
  return true;
}

}  // namespace LogMaskParts
}  // namespace KivoLicenseService
