#include "processguard.h"

#include <sys/prctl.h>

namespace KivoLicenseTool {

void guardProcessMemory() {
  // Not dumpable: no core file, and /proc/<pid>/mem and ptrace are refused
  // to other processes that do not have CAP_SYS_PTRACE.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace KivoLicenseTool
