#include "processguard.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef NOGDI
#define NOGDI
#endif
#include <windows.h>

namespace KivoLicenseTool {

void guardProcessMemory() {
  // Windows has no switch like Linux's "not dumpable": any process of the
  // same user may open this one and read its memory, since the owner of a
  // process may always rewrite its access list. What can be done is to keep
  // a crash from offering its dump: no fault dialog and no report box.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace KivoLicenseTool
