// The login's wait before a try, by the failures counted so far: none, then doubling from
// one unit, never above 30, also for counts that would overflow a shift.
#include "login/login_throttle.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginThrottleTest, WaitDoublesFromOneUnitAndStopsAtThirty) {
  const struct {
    UINT32 Failures;
    UINT32 Units;
  } Cases[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {33, 30}, {0xFFFFFFFF, 30},
  };
  for (const auto &Case : Cases) {
    EXPECT_EQ(ThrottleWaitUnits(Case.Failures), Case.Units) << Case.Failures << " failures";
  }
}

}  // namespace
