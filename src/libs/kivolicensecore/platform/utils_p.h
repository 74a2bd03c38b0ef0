#ifndef KIVOLICENSECORE_PLATFORM_UTILS_P_H_
#define KIVOLICENSECORE_PLATFORM_UTILS_P_H_

// What each platform's utils file lends the shared utils.cpp. Private to
// the library.
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

namespace KivoLicenseCore {

// Fills `bytes` from the system's random source. When the source fails, what
// is left stays as it was and ERROR "Failed to create UUID, errno: %d" is
// logged (createUuid is the one caller).
void fillRandomBytes(unsigned char* bytes, size_t size);
// `time` as local calendar time; false when it cannot be converted.
bool toLocalTime(std::time_t time, std::tm& local);
// Opens `path` (UTF-8) for writing in text mode, so line ends become the
// system's; truncated unless `append`. nullptr when it cannot be opened.
// The caller closes the stream.
std::FILE* openTextFileForWriting(const std::string& path, bool append);

}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_UTILS_P_H_
