#ifndef KIVOLICENSECORE_WINDOWSAPI_H_
#define KIVOLICENSECORE_WINDOWSAPI_H_

// Moved to platform/windowsapi.h, with the rest of the platform code. This
// old name only forwards there, until the last file that includes it by
// that name is changed; then it goes.
#include "kivolicensecore/platform/windowsapi.h"

#endif  // KIVOLICENSECORE_WINDOWSAPI_H_
