// The machine's multiply-subtract peak on one core: independent chains of
// separate vector multiplies and subtracts in a given vector unit (the one of
// the path a harness process times), so the inversion's rate can be put as a fraction of what the hardware
// could do with the same kind of arithmetic (no fused multiply-add, which the
// inversion may not use).
#pragma once

namespace harness {

class peak_probe {
 public:
  // Probes `unit` ("avx512f", "avx2", or the baseline's "sse2" or "scalar";
  // a unit this CPU lacks falls back to the baseline) and sizes one trial to
  // take about trial_seconds.
  peak_probe(double trial_seconds, const char* unit);

  // Instruction set of the probe: "avx512f", "avx2", "sse2" or "scalar".
  const char* unit() const { return unit_; }
  double pairs_per_trial() const { return static_cast<double>(rounds_) * pairs_per_round_; }
  // Runs one trial and returns its seconds.
  double time_trial() const { return time_rounds(rounds_); }

 private:
  double time_rounds(long rounds) const;

  const char* unit_;
  double (*run_)(long, double);
  int pairs_per_round_;
  long rounds_;
};

}  // namespace harness
