#ifndef KIVOLICENSECORE_PLATFORM_WINDOWSAPI_H_
#define KIVOLICENSECORE_PLATFORM_WINDOWSAPI_H_

// <windows.h> as every _windows.cpp file takes it, never the shared code:
// lean (no <winsock.h>, so <winsock2.h> may follow in any order), without
// the min/max macros that break std::min and std::max, and without GDI,
// whose names clash with ours.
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

#endif  // KIVOLICENSECORE_PLATFORM_WINDOWSAPI_H_
