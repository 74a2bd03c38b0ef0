/*
 * Turns a deadline into the milliseconds left for a bounded wait.
 */
#include "kivolicensecore/socketio.h"

#include <algorithm>
#include <climits>

namespace KivoLicenseCore {

int Deadline::remainingMs() const {
  const auto left = end_ - Clock::now();
  if (left <= Clock::duration::zero())
    return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Clamped before narrowing, as more than about 24 days overflows int.
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace KivoLicenseCore
