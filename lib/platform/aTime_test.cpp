/*
 * Tests for the time functions. Slicing is checked through osMSSleepSlices without sleeping,
 * including the largest input. Sleep length is measured against the monotonic steady clock, and
 * the tick value is bracketed by two readings of the system clock.
 */
#include "platform/aTime.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

TEST(aTime, SleepSlices_StayBelowOneSecondAndAddUp) {
  struct Case {
    uint32_t ms;
    std::vector<uint32_t> slices;
  };
  // 2500 ms is 2,500,000 µs: two full slices make 1,999,998, leaving 500,002 for the last one.
  const Case cases[] = {
      {0, {}},
      {1, {1000}},
      {999, {999000}},
      {1000, {999999, 1}},
      {2500, {999999, 999999, 500002}},
  };
  for (const auto& c : cases) EXPECT_EQ(osMSSleepSlices(c.ms), c.slices) << c.ms << " ms";
}

TEST(aTime, SleepSlices_LargestValueDoesNotOverflow) {
  // About 4.3 million slices, whose sum must equal UINT32_MAX × 1000 exactly, which shows that no
  // 32-bit wrap occurs.
  const auto slices = osMSSleepSlices(UINT32_MAX);
  uint64_t total = 0;
  for (uint32_t s : slices) total += s;
  EXPECT_EQ(total, uint64_t{UINT32_MAX} * 1000u);
}

TEST(aTime, MSSleep_SleepsAtLeastTheTimeAsked) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aTime_MSSleep(20), aErrNone);
  // The steady clock is used because it cannot jump while the test sleeps.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(aTime, MSTicks_FollowTheWallClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t ticks = aTime_GetMSTicks();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The ticks must lie between the two truncated system-clock readings taken around them.
  EXPECT_GE(ticks, static_cast<uint64_t>(before));
  EXPECT_LE(ticks, static_cast<uint64_t>(after));
}

}  // namespace
