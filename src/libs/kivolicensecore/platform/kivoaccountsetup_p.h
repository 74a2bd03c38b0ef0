#ifndef KIVOLICENSECORE_PLATFORM_KIVOACCOUNTSETUP_P_H_
#define KIVOLICENSECORE_PLATFORM_KIVOACCOUNTSETUP_P_H_

#include <string>

namespace KivoLicenseCore {
namespace KivoAccountSetup {

// Replaces `path` with exactly `content`, mode 0600, in one atomic rename of
// a synced file that had no name while it was written: only between its
// link beside `path` (a name "<path>.tmp-<uuid>") and the rename does a
// second name exist, so a writer killed halfway leaves nothing behind but
// in that instant. Where the file system cannot create unnamed files it
// writes as writeFileAtomically does. On failure the old file is untouched
// and `error` names the step and the path, never the content.
bool replaceFile(const std::string& path, const std::string& content, std::string& error);

// Whether the directory entry `entry` is a temporary name of the file
// `name` (temporaryFileNameFor's names, which writeFileAtomically and
// replaceFile's link both use).
bool isTemporaryName(const std::string& entry, const std::string& name);

}  // namespace KivoAccountSetup
}  // namespace KivoLicenseCore

#endif  // KIVOLICENSECORE_PLATFORM_KIVOACCOUNTSETUP_P_H_
