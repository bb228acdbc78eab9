// The hardware threads this process may run on.
#include <cstdint>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "invert.hpp"

namespace matrix {

std::int32_t usable_hardware_threads() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<std::int32_t>(count) : 1;
}

}  // namespace matrix
