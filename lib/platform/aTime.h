// Wall-clock milliseconds and sleeping.
//
// No state is kept; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/aError.h"

// Milliseconds since the epoch from the wall clock (not monotonic: it jumps
// when the clock is set). 0 when the clock cannot be read.
uint64_t aTime_GetMSTicks(void);

// Sleeps for the given number of milliseconds (0 returns at once). Always
// aErrNone.
aErr aTime_MSSleep(uint32_t milliseconds);

// The platform sleep behind aTime_MSSleep. The time is slept in slices of at
// most 999,999 microseconds (the limit of the classic microsecond sleep); a
// slice interrupted by a signal is resumed for its remaining time. Always
// aErrNone.
aErr osMSSleep(uint32_t milliseconds);

// Longest single slice, in microseconds.
constexpr uint32_t aTIME_MAXSLICE_US = 999999;

// The slices, in microseconds, that osMSSleep sleeps for `milliseconds`, in
// order (empty for 0). Pure; lets callers and tests see the slicing without
// sleeping.
std::vector<uint32_t> osMSSleepSlices(uint32_t milliseconds);
