#include "kivolicensecore/kivoaccountsetup.h"

#include "kivolicensecore/platform/kivoaccountsetup_p.h"

#include "kivolicensecore/logger.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {
namespace KivoAccountSetup {

namespace {

constexpr char kLogTag[] = "kivoaccountsetup";

}  // namespace

bool isStorableValue(const std::string& value) {
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(value[i]);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
    // U+0080..U+009F in UTF-8: a terminal takes U+009B as ESC [.
    if (byte == 0xC2 && i + 1 < value.size() &&
        (static_cast<unsigned char>(value[i + 1]) & 0xE0) == 0x80) {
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

  // Copies of the token that a writer killed halfway left behind go now.
  removeTemporaryFiles(path);
  std::string error;
  // The file holds a token: only its owner may read it, even if it was not so before.
  if (!replaceFile(path, toNativeLineEnds(content), error)) {
    // The cause names only paths and the system's text, never the token.
    KIVO_LOG_DEBUG("%s", error.c_str());
    reportWriteFailure(path);
    Logger::instance().error(kLogTag, "Failed to create file %s", path.c_str());
    return false;
  }
  return true;
}

bool isTemporaryName(const std::string& entry, const std::string& name) {
  std::string target;
  return temporaryFileTarget(entry, target) && target == name;
}

}  // namespace KivoAccountSetup
}  // namespace KivoLicenseCore
