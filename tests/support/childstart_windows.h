// How the Windows test support starts a child: with its standard streams
// given and exactly those handles inherited. Without a handle list a child
// inherits every inheritable handle of the test, the pipes of children
// started at the same time on other threads and the sockets of the test
// included, and keeps them open for its whole life.
#ifndef KIVOTEST_CHILDSTART_WINDOWS_H_
#define KIVOTEST_CHILDSTART_WINDOWS_H_

#include "kivolicensecore/platform/windowsapi.h"

#include <string>

namespace KivoTest {

struct ChildStart {
  // The standard streams; a null one is left unset. Only these are inherited.
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  // A pseudo console (HPCON) for the child to run on, or null.
  void* pseudoConsole = nullptr;
  // A UTF-16 environment block, or null for this process's environment.
  wchar_t* environment = nullptr;
  // Creation flags beyond those the above need, such as CREATE_SUSPENDED.
  DWORD flags = 0;
};

// Starts `program` (null: the first word of `commandLine`) with the command
// line `commandLine` as `start` describes. False with GetLastError() set;
// on success the caller owns the handles in `info`.
bool startChild(const wchar_t* program, std::wstring commandLine, const ChildStart& start,
                PROCESS_INFORMATION& info);

}  // namespace KivoTest

#endif  // KIVOTEST_CHILDSTART_WINDOWS_H_
