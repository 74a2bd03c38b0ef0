#ifndef KIVOLICENSETOOL_PROCESSGUARD_H_
#define KIVOLICENSETOOL_PROCESSGUARD_H_

namespace KivoLicenseTool {

// Keeps this process's memory, which is about to hold a password, from
// others: no core file, and no other process of the same user may trace it
// or read its memory. In force until the process ends; where the system
// does not allow it, nothing changes.
void guardProcessMemory();

}  // namespace KivoLicenseTool

#endif  // KIVOLICENSETOOL_PROCESSGUARD_H_
