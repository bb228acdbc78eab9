// The probe's loop, shared by the per-instruction-set translation units. It
// lives in an anonymous namespace so every unit keeps its own copy compiled
// for its own instruction set: a single shared instantiation could run wider
// instructions than the CPU has.
#pragma once

namespace harness {
namespace {

// Ops supplies a vector type, its lane count, splat/mul/sub/add and a
// horizontal sum. Each round does `chains` multiplies and `chains` subtracts
// on 2 * chains independent dependency chains: enough to cover a 4-cycle
// latency on two pipes, the widest case among the CPUs this runs on, and few
// enough to stay in registers (16 vector registers for AVX2 and SSE2).
//
// The factor is 1.0 passed at run time, so the multiply chains neither fold
// away at compile time nor drift towards denormals; the subtract chains move
// by whole units and stay far from overflow.
template <class Ops, int chains>
double run_chains(long rounds, double factor) {
  using vec = typename Ops::vec;
  const vec c = Ops::splat(factor);
  vec m[chains];
  vec a[chains];
#pragma GCC unroll 16
  for (int k = 0; k < chains; ++k) {
    m[k] = Ops::splat(1.0 + k);
    a[k] = Ops::splat(0.0);
  }
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 16
    for (int k = 0; k < chains; ++k) {
      m[k] = Ops::mul(m[k], c);
      a[k] = Ops::sub(a[k], m[k]);
    }
  }
  vec s = a[0];
#pragma GCC unroll 16
  for (int k = 1; k < chains; ++k) s = Ops::add(s, a[k]);
  return Ops::sum(s);
}

}  // namespace
}  // namespace harness
