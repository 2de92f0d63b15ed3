// CPU time read from the kernel's clocks, for the benchmarks' floors and
// measurements.
#pragma once

#include <time.h>

namespace veltra::bench {

inline double cpuClockSeconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU time of the calling thread so far, in seconds.
inline double threadCpuSeconds() { return cpuClockSeconds(CLOCK_THREAD_CPUTIME_ID); }

// CPU time of the whole process so far, in seconds.
inline double processCpuSeconds() { return cpuClockSeconds(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace veltra::bench
