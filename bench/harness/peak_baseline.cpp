// Built with the target's default flags: SSE2 on x86-64, scalar elsewhere.
#include "peak_kernel.hpp"
#include "peak_units.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace harness {
namespace {

#if defined(__SSE2__)
struct baseline_ops {
  using vec = __m128d;
  // Doubles per vec, used for the pair count below.
  static constexpr int lanes = 2;
  static vec splat(double x) { return _mm_set1_pd(x); }
  static vec mul(vec x, vec y) { return _mm_mul_pd(x, y); }
  static vec sub(vec x, vec y) { return _mm_sub_pd(x, y); }
  static vec add(vec x, vec y) { return _mm_add_pd(x, y); }
  // For lanes (3, 4), unpackhi copies the 4 into the low lane, where add_sd makes 7.
  static double sum(vec x) { return _mm_cvtsd_f64(_mm_add_sd(x, _mm_unpackhi_pd(x, x))); }
};
#else
// A vec of one plain double lets the same run_chains template serve targets without SSE2.
struct baseline_ops {
  using vec = double;
  static constexpr int lanes = 1;
  static vec splat(double x) { return x; }
  static vec mul(vec x, vec y) { return x * y; }
  static vec sub(vec x, vec y) { return x - y; }
  static vec add(vec x, vec y) { return x + y; }
  static double sum(vec x) { return x; }
};
#endif

}  // namespace

double probe_rounds_baseline(long rounds, double factor) {
  return run_chains<baseline_ops, 6>(rounds, factor);
}
// 12 with SSE2, 6 with the scalar type. The 6 must equal the chain count given to run_chains.
extern const int probe_pairs_per_round_baseline = 6 * baseline_ops::lanes;
#if defined(__SSE2__)
// Chosen by the same macro as baseline_ops, so the name matches the arithmetic that runs.
extern const char* const probe_unit_baseline = "sse2";
#else
extern const char* const probe_unit_baseline = "scalar";
#endif

}  // namespace harness
