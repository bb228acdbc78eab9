#include "peak_probe.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "invert.hpp"

namespace harness {
namespace {

// Kept in memory so the compiler can neither fold the factor into the loop
// nor drop the loop's result.
volatile double factor_source = 1.0;
volatile double result_sink;

}  // namespace

peak_probe::peak_probe(double trial_seconds, matrix::simd_path path) : path_(path), rounds_(1) {
  // Grows the round count until one trial is long enough to time well; this
  // also brings the core out of any low-power state.
  std::int64_t rounds = 1 << 12;
  double elapsed = time_rounds(rounds);
  while (elapsed < trial_seconds / 2) {
    rounds *= 2;
    elapsed = time_rounds(rounds);
  }
  rounds_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(rounds) * trial_seconds / elapsed));
}

double peak_probe::time_rounds(std::int64_t rounds) const {
  const double factor = factor_source;
  const auto start = std::chrono::steady_clock::now();
  result_sink = matrix::run_peak_chains(path_, rounds, factor);
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace harness
