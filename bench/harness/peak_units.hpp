// The per-instruction-set probe loops; each returns a value that depends on
// every chain, so the work cannot be dropped. The wide ones exist only when
// the build has their translation units (MATRIX_PROBE_X86).
#pragma once

namespace harness {

double probe_rounds_baseline(long rounds, double factor);
extern const int probe_pairs_per_round_baseline;
extern const char* const probe_unit_baseline;

#if defined(MATRIX_PROBE_X86)
double probe_rounds_avx2(long rounds, double factor);
extern const int probe_pairs_per_round_avx2;
double probe_rounds_avx512(long rounds, double factor);
extern const int probe_pairs_per_round_avx512;
#endif

}  // namespace harness
