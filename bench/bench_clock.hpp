// The clock the side-by-side figures use: CPU time of the calling thread, so a ratio between
// two loops timed one after the other holds on a loaded machine.
#pragma once

#include <time.h>

namespace nimbolux::bench {

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace nimbolux::bench
