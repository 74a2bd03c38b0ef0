// Windows has no unnamed files to link into place: the account file is
// written through writeFileAtomically, whose temporary file is private to the
// user from its creation and replaces the old file in one move.
#include "kivolicensecore/platform/windowsapi.h"

#include "kivolicensecore/kivoaccountsetup.h"
#include "kivolicensecore/platform/kivoaccountsetup_p.h"
#include "kivolicensecore/platform/windowssupport.h"
#include "kivolicensecore/utils.h"

namespace KivoLicenseCore {
namespace KivoAccountSetup {

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
  return writeFileAtomically(path, content, error, kPrivateFileMode, true);
}

int removeTemporaryFiles(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(
      widePath(directory + "\\" + name + kTemporaryFileInfix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return 0;
  int removed = 0;
  do {
    const std::string entry = narrowText(found.cFileName);
    // Only plain files: a folder or a link there is not one of ours.
    const bool plainFile =
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    if (plainFile && isTemporaryName(entry, name) &&
        ::DeleteFileW(widePath(directory + "\\" + entry).c_str())) {
      ++removed;
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return removed;
}

}  // namespace KivoAccountSetup
}  // namespace KivoLicenseCore
