// The machine's multiply-subtract peak on one core: independent chains of
// separate vector multiplies and subtracts in the widest vector unit the CPU
// runs, so the inversion's rate can be put as a fraction of what the hardware
// could do with the same kind of arithmetic (no fused multiply-add, which the
// inversion may not use).
#pragma once

namespace harness {

struct peak_measurement {
  const char* unit;  // instruction set of the probe that ran: "avx512f", "avx2", "sse2" or "scalar"
  double median_pairs_per_s;
  double min_pairs_per_s;
  double max_pairs_per_s;
  int trials;
};

// Runs `trials` timed trials of roughly trial_seconds each after a warm-up.
peak_measurement measure_peak(int trials, double trial_seconds);

}  // namespace harness
