// The machine's multiply-subtract peak on one core: independent chains of
// separate vector multiplies and subtracts in the vector unit of the path a
// harness process times (the library's own loop for that row of its table),
// so the inversion's rate can be put as a fraction of what the hardware
// could do with the same kind of arithmetic (no fused multiply-add, which
// the inversion may not use).
#pragma once

#include <cstdint>

#include "invert.hpp"

namespace harness {

class peak_probe {
 public:
  // Probes the vector unit of `path`, which must be available, and sizes
  // one trial to take about trial_seconds.
  peak_probe(double trial_seconds, matrix::simd_path path);

  // The probed vector unit: the path's name.
  const char* unit() const { return matrix::simd_path_name(path_); }
  double pairs_per_trial() const { return static_cast<double>(rounds_) * matrix::peak_pairs_per_round(path_); }
  // Runs one trial and returns its seconds.
  double time_trial() const { return time_rounds(rounds_); }

 private:
  double time_rounds(std::int64_t rounds) const;

  matrix::simd_path path_;
  std::int64_t rounds_;
};

}  // namespace harness
