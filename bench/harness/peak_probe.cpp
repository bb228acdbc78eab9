#include "peak_probe.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "peak_units.hpp"

namespace harness {
namespace {

// Kept in memory so the compiler can neither fold the factor into the loop
// nor drop the loop's result.
volatile double factor_source = 1.0;
volatile double result_sink;

}  // namespace

peak_probe::peak_probe(double trial_seconds, const char* unit)
    : unit_(probe_unit_baseline), run_(probe_rounds_baseline), pairs_per_round_(probe_pairs_per_round_baseline) {
  [[maybe_unused]] const std::string wanted = unit;
#if defined(MATRIX_PROBE_X86)
  __builtin_cpu_init();
  if (wanted == "avx512f" && __builtin_cpu_supports("avx512f")) {
    unit_ = "avx512f";
    run_ = probe_rounds_avx512;
    pairs_per_round_ = probe_pairs_per_round_avx512;
  } else if (wanted == "avx2" && __builtin_cpu_supports("avx2")) {
    unit_ = "avx2";
    run_ = probe_rounds_avx2;
    pairs_per_round_ = probe_pairs_per_round_avx2;
  }
#endif
  // Grows the round count until one trial is long enough to time well; this
  // also brings the core out of any low-power state.
  long rounds = 1 << 12;
  double elapsed = time_rounds(rounds);
  while (elapsed < trial_seconds / 2) {
    rounds *= 2;
    elapsed = time_rounds(rounds);
  }
  rounds_ = std::max(1L, static_cast<long>(static_cast<double>(rounds) * trial_seconds / elapsed));
}

double peak_probe::time_rounds(long rounds) const {
  const double factor = factor_source;
  const auto start = std::chrono::steady_clock::now();
  result_sink = run_(rounds, factor);
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace harness
