#include "processguard.h"

#include "kivolicensecore/platform/windowsapi.h"

namespace KivoLicenseTool {

void guardProcessMemory() {
  // Windows has no switch like Linux's "not dumpable": any process of the
  // same user may open this one and read its memory, since the owner of a
  // process may always rewrite its access list. What can be done is to keep
  // a crash from offering its dump: no fault dialog and no report box.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace KivoLicenseTool
