// How to ask the CPU for each feature of the table's rows.
#include "isa/table.hpp"

namespace matrix::detail {

bool cpu_supports(cpu_feature feature) {
  switch (feature) {
    case cpu_feature::none:
      return true;
#if defined(__x86_64__)
    case cpu_feature::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case cpu_feature::avx512f:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
    case cpu_feature::avx2:
    case cpu_feature::avx512f:
      return false;
#endif
  }
  return false;
}

}  // namespace matrix::detail
