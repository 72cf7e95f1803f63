/*
 * Millisecond wall-clock reads and sleeping. osMSSleep converts milliseconds to microseconds and
 * sleeps them in slices of at most aTIME_MAXSLICE_US, each through nanosleep. osMSSleepSlices runs
 * the same slicing loop without sleeping, so the two loops must stay identical for the list to
 * describe the real sleep.
 */
#include "platform/aTime.h"

#include <cerrno>
#include <ctime>
#include <sys/time.h>

namespace {

// For example, 1,000,000 microseconds left gives a slice of 999999, then 1.
uint32_t sNextSlice(uint64_t remainingUs) {
  return remainingUs > aTIME_MAXSLICE_US ? aTIME_MAXSLICE_US : static_cast<uint32_t>(remainingUs);
}

void sSleepUs(uint32_t us) {
  // Since a slice is at most 999999 microseconds, tv_sec is always 0 and tv_nsec stays below one
  // second.
  timespec want{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  // nanosleep writes the unslept time into left when a signal interrupts it, so the loop resumes
  // with only that remainder; any other error ends the slice early.
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

}  // namespace

uint64_t aTime_GetMSTicks(void) {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  // Seconds times 1000 plus the microseconds truncated to whole milliseconds, all in 64 bits.
  return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

aErr aTime_MSSleep(uint32_t milliseconds) { return osMSSleep(milliseconds); }

aErr osMSSleep(uint32_t milliseconds) {
  // The 64-bit product avoids overflow: UINT32_MAX milliseconds is about 4.29e12 microseconds, far
  // past 32 bits.
  uint64_t remaining = static_cast<uint64_t>(milliseconds) * 1000u;
  while (remaining > 0) {
    const uint32_t slice = sNextSlice(remaining);
    sSleepUs(slice);
    remaining -= slice;
  }
  return aErrNone;
}

// Same loop as osMSSleep, but it collects the slices instead of sleeping them.
std::vector<uint32_t> osMSSleepSlices(uint32_t milliseconds) {
  std::vector<uint32_t> slices;
  uint64_t remaining = static_cast<uint64_t>(milliseconds) * 1000u;
  while (remaining > 0) {
    const uint32_t slice = sNextSlice(remaining);
    slices.push_back(slice);
    remaining -= slice;
  }
  return slices;
}
