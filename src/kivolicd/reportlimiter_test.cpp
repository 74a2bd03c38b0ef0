#include "reportlimiter.h"

#include <gtest/gtest.h>

namespace Kivolicd {
namespace {

using std::chrono::seconds;

TEST(ReportLimiterTest, ReportsEachKeyOncePerInterval) {
  ReportLimiter limiter(seconds(60));
  const ReportLimiter::Clock::time_point start{};
  EXPECT_TRUE(limiter.shouldReport("7", start));
  // A flood of the same key stays silent for the whole interval...
  EXPECT_FALSE(limiter.shouldReport("7", start));
  EXPECT_FALSE(limiter.shouldReport("7", start + seconds(59)));
  // ...without silencing another key.
  EXPECT_TRUE(limiter.shouldReport("8", start + seconds(30)));
  // The interval counts from the report, not from the last silenced event.
  EXPECT_TRUE(limiter.shouldReport("7", start + seconds(60)));
  EXPECT_FALSE(limiter.shouldReport("8", start + seconds(89)));
  EXPECT_TRUE(limiter.shouldReport("8", start + seconds(90)));
}

}  // namespace
}  // namespace Kivolicd
