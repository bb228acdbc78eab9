#include "peak_probe.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "peak_units.hpp"

namespace harness {
namespace {

struct probe_unit {
  const char* name;
  double (*rounds)(long, double);
  int pairs_per_round;
};

probe_unit widest_unit() {
#if defined(MATRIX_PROBE_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {"avx512f", probe_rounds_avx512, probe_pairs_per_round_avx512};
  if (__builtin_cpu_supports("avx2")) return {"avx2", probe_rounds_avx2, probe_pairs_per_round_avx2};
#endif
  return {probe_unit_baseline, probe_rounds_baseline, probe_pairs_per_round_baseline};
}

// Kept in memory so the compiler can neither fold the factor into the loop
// nor drop the loop's result.
volatile double factor_source = 1.0;
volatile double result_sink;

double seconds_for(const probe_unit& unit, long rounds) {
  const double factor = factor_source;
  const auto start = std::chrono::steady_clock::now();
  result_sink = unit.rounds(rounds, factor);
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

peak_measurement measure_peak(int trials, double trial_seconds) {
  const probe_unit unit = widest_unit();
  // Grows the round count until one trial is long enough to time well; this
  // also brings the core out of any low-power state before the trials.
  long rounds = 1 << 14;
  double elapsed = seconds_for(unit, rounds);
  while (elapsed < trial_seconds / 2) {
    rounds *= 2;
    elapsed = seconds_for(unit, rounds);
  }
  rounds = std::max(1L, static_cast<long>(static_cast<double>(rounds) * trial_seconds / elapsed));

  std::vector<double> rates;
  trials = std::max(trials, 1);
  for (int t = 0; t < trials; ++t) {
    const double pairs = static_cast<double>(rounds) * unit.pairs_per_round;
    rates.push_back(pairs / seconds_for(unit, rounds));
  }
  std::sort(rates.begin(), rates.end());
  const std::size_t mid = rates.size() / 2;
  const double median = rates.size() % 2 != 0 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2;
  return {unit.name, median, rates.front(), rates.back(), trials};
}

}  // namespace harness
