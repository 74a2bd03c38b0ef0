#ifndef KIVOTEST_WINDOWSACL_H_
#define KIVOTEST_WINDOWSACL_H_

#include <string>

// For the Windows tests only: access lists set where a POSIX test would
// chmod.
namespace KivoTest {

// Replaces the DACL of the file or folder `path` with `dacl`, written in
// SDDL ("D:P(A;;FA;;;WD)"); a "P" makes it protected from inheritance.
bool setAccessList(const std::string& path, const std::string& dacl);

}  // namespace KivoTest

#endif  // KIVOTEST_WINDOWSACL_H_
