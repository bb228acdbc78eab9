// Built with -mavx2; run only where __builtin_cpu_supports("avx2").
#include <immintrin.h>

#include "peak_kernel.hpp"
#include "peak_units.hpp"

namespace harness {
namespace {

struct avx2_ops {
  using vec = __m256d;
  static vec splat(double x) { return _mm256_set1_pd(x); }
  static vec mul(vec x, vec y) { return _mm256_mul_pd(x, y); }
  static vec sub(vec x, vec y) { return _mm256_sub_pd(x, y); }
  static vec add(vec x, vec y) { return _mm256_add_pd(x, y); }
  static double sum(vec x) {
    // Adds the upper two lanes to the lower two, then the halves of that: lanes 1, 2, 3, 4 give h
    // = (4, 6), and 4 + 6 = 10.
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(x), _mm256_extractf128_pd(x, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
  }
};

}  // namespace

// 16 registers: 6 + 6 chains, the factor and spare.
double probe_rounds_avx2(long rounds, double factor) {
  return run_chains<avx2_ops, 6>(rounds, factor);
}
// Six chains of four doubles, 24 pairs a round; the 6 must match the template argument above.
extern const int probe_pairs_per_round_avx2 = 6 * 4;

}  // namespace harness
