#ifndef KIVOLICD_REPORTLIMITER_H_
#define KIVOLICD_REPORTLIMITER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace Kivolicd {

// Decides which of many repeated events get reported, so that a flood of
// them cannot fill a log: at most one report per key within each interval.
//
// Holds one time per key reported within the last interval, so its size is
// bounded by the number of distinct keys that occur in one interval. Not
// thread safe: one thread owns it.
class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportLimiter(Clock::duration interval) : interval_(interval) {}

  // True when `key` has no report within the interval before `now`; the
  // report is then recorded at `now`. `now` must not run backwards.
  bool shouldReport(const std::string& key, Clock::time_point now);

 private:
  void forgetExpired(Clock::time_point now);

  Clock::duration interval_;
  std::map<std::string, Clock::time_point> lastReport_;
};

}  // namespace Kivolicd

#endif  // KIVOLICD_REPORTLIMITER_H_
