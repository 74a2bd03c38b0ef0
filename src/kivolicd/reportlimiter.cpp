#include "reportlimiter.h"

namespace Kivolicd {

bool ReportLimiter::shouldReport(const std::string& key, Clock::time_point now) {
  forgetExpired(now);
  if (lastReport_.count(key) != 0)
    return false;
  lastReport_[key] = now;
  return true;
}

void ReportLimiter::forgetExpired(Clock::time_point now) {
  for (auto it = lastReport_.begin(); it != lastReport_.end();) {
    if (now - it->second >= interval_)
      it = lastReport_.erase(it);
    else
      ++it;
  }
}

}  // namespace Kivolicd
