/*
 * Turns an SDDL string into a security descriptor and applies its DACL to a file or folder,
 * leaving owner and group as they are.
 */
#include "support/windowsacl.h"

#include "kivolicensecore/platform/windowsapi.h"

#include <aclapi.h>
#include <sddl.h>

#include "kivolicensecore/platform/windowssupport.h"

namespace KivoTest {

bool setAccessList(const std::string& path, const std::string& dacl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          KivoLicenseCore::widePath(dacl).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  std::wstring name = KivoLicenseCore::widePath(path);
  // `list` points into the descriptor, which therefore may be freed only after the DACL has been
  // applied.
  bool set = ::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) &&
             ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  if (set) {
    // The call takes protection from these flags, not from the list, so the "P" of "D:P(...)" has
    // to be carried over from the control bits.
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
    set = ::SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, what, nullptr, nullptr, list,
                                  nullptr) == ERROR_SUCCESS;
  }
  ::LocalFree(descriptor);
  return set;
}

}  // namespace KivoTest
