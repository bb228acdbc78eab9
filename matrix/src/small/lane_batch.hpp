// Many small matrices of one order, one matrix per vector lane, compiled
// once per instruction set. Included after small_schedule.hpp, inside the
// path's namespace.
//
// Up to W matrices are interleaved into stack scratch, element (i, k) of all
// of them one vector, so each vector operation is the same plain-loop
// operation on every matrix at once: each lane sees exactly its own matrix's
// sequence of rounded products, differences and divisions. A lane whose
// pivot is unusable is written back to its matrix at that step, as the
// plain loop leaves it, and replaced by the identity, which the later steps
// keep as it is (pivot 1, multipliers 0) without a mask on every operation
// and without slow subnormal or NaN arithmetic in a lane no one reads.

// Up to this order the batch takes the lanes; beyond it a matrix's own rows
// give vectors long enough.
inline constexpr int largest_lane_order = 32;

struct lane_scratch {
  alignas(64) double v[largest_lane_order * largest_lane_order * W];
};

// Lane b's element (i, k) sits at ((i * n + k) * W + b).
inline void gather_lane(double* s, int n, int b, double* const* m) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) s[(i * n + k) * W + b] = m[i][k];
  }
}

inline void scatter_lane(const double* s, int n, int b, double* const* m) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) m[i][k] = s[(i * n + k) * W + b];
  }
}

inline void identity_lane(double* s, int n, int b) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) s[(i * n + k) * W + b] = i == k ? 1.0 : 0.0;
  }
}

// N > 0 fixes the order at compile time (n == N), so the small orders get
// their loops unrolled; N == 0 takes n as it comes.
template <int N>
inline void invert_lanes(double* const* const* ms, int count, int n_given, std::int32_t* pivots,
                         lane_scratch& scratch) {
  const int n = N > 0 ? N : n_given;
  double* const s = scratch.v;
  for (int b = 0; b < W; ++b) {
    if (b < count) {
      gather_lane(s, n, b, ms[b]);
    } else {
      identity_lane(s, n, b);
    }
  }
  const vec threshold = vec{} + pivot_threshold;
  const ivec magnitude = ivec{} + 0x7FFFFFFFFFFFFFFFLL;
  unsigned live = (1u << count) - 1u;  // lanes still working on a matrix
  for (int i = 0; i < n; ++i) {
    double* const pivot_row = s + i * n * W;
    const ivec usable = (ivec)((vec)((ivec)load(pivot_row + i * W) & magnitude) > threshold);
    for (int b = 0; b < count; ++b) {
      if ((live >> b & 1u) != 0 && usable[b] == 0) {
        scatter_lane(s, n, b, ms[b]);
        if (pivots != nullptr) pivots[b] = i;
        identity_lane(s, n, b);
        live &= ~(1u << b);
      }
    }
    const vec r = 1.0 / load(pivot_row + i * W);
    store(pivot_row + i * W, vec{} + 1.0);
#pragma GCC unroll 32
    for (int k = 0; k < n; ++k) store(pivot_row + k * W, r * load(pivot_row + k * W));
#pragma GCC unroll 32
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      double* const row = s + j * n * W;
      const vec f = load(row + i * W);
      store(row + i * W, vec{});
#pragma GCC unroll 32
      for (int k = 0; k < n; ++k) store(row + k * W, load(row + k * W) - f * load(pivot_row + k * W));
    }
  }
  for (int b = 0; b < count; ++b) {
    if ((live >> b & 1u) != 0) {
      scatter_lane(s, n, b, ms[b]);
      if (pivots != nullptr) pivots[b] = n;
    }
  }
}

template <int N>
inline void invert_lanes_upto(double* const* const* ms, int count, int n, std::int32_t* pivots, lane_scratch& s) {
  if constexpr (N == 0) {
    invert_lanes<0>(ms, count, n, pivots, s);
  } else {
    if (n == N) return invert_lanes<N>(ms, count, n, pivots, s);
    invert_lanes_upto<N - 1>(ms, count, n, pivots, s);
  }
}

// The orders with their own unrolled lanes schedule.
inline constexpr int largest_unrolled_lane_order = 8;

// count >= 1 matrices of order n >= 1; pivots may be null.
inline void invert_small_batch(double* const* const* ms, int count, int n, std::int32_t* pivots) {
  lane_scratch s;
  for (int first = 0; first < count; first += W) {
    const int lanes = count - first < W ? count - first : static_cast<int>(W);
    std::int32_t* const p = pivots != nullptr ? pivots + first : nullptr;
    invert_lanes_upto<largest_unrolled_lane_order>(ms + first, lanes, n, p, s);
  }
}
