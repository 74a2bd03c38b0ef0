/*
 * Hands the text to stdio as it is, with no console case.
 */
#include "kivolicensecore/platform/standardstreams_p.h"

namespace KivoLicenseCore {

bool writeToStream(std::FILE* stream, const std::string& text) {
  return writeStreamBytes(stream, text);
}

}  // namespace KivoLicenseCore
