#include "kivolicensecore/filetrust.h"

#include "kivolicensecore/platform/filetrust_p.h"

namespace KivoLicenseCore {

namespace {

// A port file comes and goes with its service; a steady stream of
// replacements beyond this is not a race any more.
constexpr int kMaxLooks = 8;

}  // namespace

bool isTrustedPath(const std::string& path, std::string& error) {
  // An entry that disappears between two steps of a look says nothing about
  // who may change the path: look again at what is there now.
  bool vanished = false;
  for (int look = 1;; ++look) {
    if (checkTrustedPathOnce(path, error, vanished))
      return true;
    if (!vanished || look == kMaxLooks)
      return false;
  }
}

}  // namespace KivoLicenseCore
