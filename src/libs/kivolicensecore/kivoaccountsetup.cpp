#include "kivolicensecore/kivoaccountsetup.h"

#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {
namespace KivoAccountSetup {

namespace {

constexpr char kLogTag[] = "kivoaccountsetup";

}  // namespace

bool isStorableValue(const std::string& value) {
  for (const char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

bool write(const std::string& path, const std::string& email, const std::string& jwt) {
  if (!isStorableValue(email) || !isStorableValue(jwt)) {
    Logger::instance().error(kLogTag, "Refusing to write a value with control characters to %s",
                             path.c_str());
    return false;
  }
  const std::string content = "[KivoAccount]\nemail=" + email + "\njwt=" + jwt + "\nu=\n\n";

  const std::string directory = parentDirectory(path);
  // A bare file name has no directory of its own to create.
  if (directory != path && !directory.empty() && !fileExists(directory) &&
      !createDirectories(directory)) {
    Logger::instance().error(kLogTag, "Failed to create settings directory %s", directory.c_str());
    return false;
  }

  std::string error;
  // The file holds a token: only its owner may read it, even if it was not so before.
  if (!writeFileAtomically(path, toNativeLineEnds(content), error, kPrivateFileMode, true)) {
    // The cause names only paths and the system's text, never the token.
    KIVO_LOG_DEBUG("%s", error.c_str());
    Logger::instance().error(kLogTag, "Failed to write data in file %s", path.c_str());
    Logger::instance().error(kLogTag, "Failed to create file %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace KivoAccountSetup
}  // namespace KivoLicenseCore
