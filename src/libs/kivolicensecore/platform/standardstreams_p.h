#ifndef KIVOLICENSECORE_PLATFORM_STANDARDSTREAMS_P_H_
#define KIVOLICENSECORE_PLATFORM_STANDARDSTREAMS_P_H_

#include <cstdio>
#include <string>

namespace KivoLicenseCore {

// The platform's part of writeAndFlush(): writes `text` whole and flushes
// `stream`; false with errno set when it did not reach the stream whole.
bool writeToStream(std::FILE* stream, const std::string& text);
// The bytes of `text` through stdio, flushed; the same contract.
bool writeStreamBytes(std::FILE* stream, const std::string& text);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_STANDARDSTREAMS_P_H_
