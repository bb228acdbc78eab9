// Built with -mavx512f; run only where __builtin_cpu_supports("avx512f").
#include <immintrin.h>

#include "peak_kernel.hpp"
#include "peak_units.hpp"

namespace harness {
namespace {

struct avx512_ops {
  using vec = __m512d;
  static vec splat(double x) { return _mm512_set1_pd(x); }
  static vec mul(vec x, vec y) { return _mm512_mul_pd(x, y); }
  static vec sub(vec x, vec y) { return _mm512_sub_pd(x, y); }
  static vec add(vec x, vec y) { return _mm512_add_pd(x, y); }
  // Through memory: GCC 12's lane-extract intrinsics trip -Wuninitialized.
  static double sum(vec x) {
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, x);
    double s = 0;
    for (const double lane : lanes) s += lane;
    return s;
  }
};

}  // namespace

// 32 registers: 12 + 12 chains leave room for the factor.
double probe_rounds_avx512(long rounds, double factor) {
  return run_chains<avx512_ops, 12>(rounds, factor);
}
extern const int probe_pairs_per_round_avx512 = 12 * 8;

}  // namespace harness
