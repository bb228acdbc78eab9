// Many small matrices of one order, one matrix per vector lane, in the
// vector unit of the path being compiled.
//
// Up to W matrices are interleaved into stack scratch, element (i, k) of all
// of them one vector, so each vector operation is the same plain-loop
// operation on every matrix at once: each lane sees exactly its own matrix's
// sequence of rounded products, differences and divisions. A lane whose
// pivot is unusable is written back to its matrix at that step, as the
// plain loop leaves it, and replaced by the identity, which the later steps
// keep as it is (pivot 1, multipliers 0) without a mask on every operation
// and without slow subnormal or NaN arithmetic in a lane no one reads.
#pragma once

#include <cstdint>

#include "invert.hpp"
#include "kernels/lane_slots.hpp"
#include "kernels/panel_transpose.hpp"
#include "kernels/vector.hpp"
#include "schedule/small_order.hpp"

namespace matrix::detail::MATRIX_PATH {

// Up to the row's largest_lane_order the batch takes the lanes; beyond it a
// matrix's own rows give vectors long enough.
inline constexpr int largest_lane_order = path_row.largest_lane_order;

// Rows that take a pair of pivots in one pass over the pivot rows, past
// the row's order up to which a row at a time measured faster.
inline constexpr int rows_at_once = 4;
inline constexpr int largest_row_at_a_time_order = path_row.largest_lane_single_order;
// The two or three rows left over take the pair in one pass as well, on
// vectors of two and four doubles (timed with SSE2 and AVX2), below the
// order where it stopped paying: an in-process probe put it at 0.88-0.95 of
// a row at a time's time at 16, 0.99-1.00 at 24 and 1.01-1.05 at 32, where
// the scratch is the whole first-level cache, and alternated harness
// processes at 32 agreed (medians 1.11 to 1.36 in three runs). AVX-512, not
// timed so, keeps a row at a time for them.
inline constexpr bool rest_at_once = W <= 4;
inline constexpr int largest_rest_at_once_order = 23;
// From the row's smallest_lane_step_order each pass takes four pivots
// instead, several rows at once (take_step): two rows by four pivots hold
// 8 multipliers, 4 pivot-row vectors and 2 rows, 14 of 16 registers; with
// 32 registers four rows (24) read each pivot-row vector once for twice
// the rows.
inline constexpr int smallest_lane_step_order = path_row.smallest_lane_step_order;
inline constexpr int step_rows = path_row.vector_registers >= 32 ? 4 : 2;

// The scratch's rows, in vectors: one more than the order where two rows
// of one pass (at most four, next to each other) would be a multiple of
// 4 KiB apart, n = 32 on AVX-512. A row's store and the next row's load of
// the same column then match in the low 12 bits of the address, which the
// processor takes for a dependence: on the AMD EPYC (Zen 4) guest, one
// pinned core, old and new libraries in one process, the padded rows took
// 0.94 of the time at 32 (medians of 61 ratios, general and benchmark
// matrix alike), and no other order of either vector width is padded.
// (Rows one or three apart are a multiple of 4 KiB apart only where rows
// two apart are.) Where no order of the lanes is padded, the order is the
// stride as it stands, with nothing to work out at run time.
constexpr bool lane_row_padded(int n) {
  return 2L * n * W * static_cast<long>(sizeof(double)) % 4096 == 0;
}
constexpr bool lane_rows_padded() {
  for (int n = 1; n <= largest_lane_order; ++n) {
    if (lane_row_padded(n)) return true;
  }
  return false;
}
constexpr int lane_row_vectors(int n) {
  if constexpr (lane_rows_padded()) {
    return lane_row_padded(n) ? n + 1 : n;
  } else {
    return n;
  }
}

// The scratch's vectors for every lane, at the order that needs the most.
constexpr long lane_scratch_vectors() {
  long most = 0;
  for (int n = 1; n <= largest_lane_order; ++n) {
    const long here = static_cast<long>(n) * lane_row_vectors(n);
    most = here > most ? here : most;
  }
  return most;
}

struct lane_scratch {
  alignas(64) double v[lane_scratch_vectors() * W];
};

// Lane b's element (i, k) sits at ((i * lane_row_vectors(n) + k) * W + b).
inline void scatter_lane(const double* s, int n, int b, double* const* m) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) m[i][k] = s[(i * lane_row_vectors(n) + k) * W + b];
  }
}

inline void identity_lane(double* s, int n, int b) {
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) s[(i * lane_row_vectors(n) + k) * W + b] = i == k ? 1.0 : 0.0;
  }
}

// Row i of every lane into the scratch, W columns at a time (transposed in
// registers), and back;
// `width` columns from c (at most W; the rest of the vectors is zero going
// in and left alone going out).
inline void gather_columns(double* s, int n, int i, int c, int width, const double* const (&rows)[W]) {
  vec v[W];
  for (int l = 0; l < W; ++l) {
    if (width == W) {
      v[l] = load(rows[l] + c);
    } else {
      v[l] = vec{};
      for (int t = 0; t < width; ++t) v[l][t] = rows[l][c + t];
    }
  }
  transpose(v);
  for (int t = 0; t < width; ++t) store(s + (i * lane_row_vectors(n) + c + t) * W, v[t]);
}

inline void scatter_columns(const double* s, int n, int i, int c, int width, double* const (&rows)[W], unsigned lanes) {
  vec v[W];
  for (int t = 0; t < W; ++t) v[t] = t < width ? load(s + (i * lane_row_vectors(n) + c + t) * W) : vec{};
  transpose(v);
  for (int l = 0; l < W; ++l) {
    if ((lanes >> l & 1u) == 0) continue;
    if (width == W) {
      store(rows[l] + c, v[l]);
    } else {
      for (int t = 0; t < width; ++t) rows[l][c + t] = v[l][t];
    }
  }
}

// At an order fixed at compile time, the last columns short of a vector
// go as packed rows (kernels/lane_slots.hpp), whole pieces of each.
template <int N, int c>
inline void gather_fixed_columns(double* s, int i, const double* const (&rows)[W]) {
  constexpr int width = N - c < W ? N - c : static_cast<int>(W);
  vec v[slot_lanes(width)];
  gather_packed_columns<width>(rows, c, v);
#pragma GCC unroll 8
  for (int t = 0; t < width; ++t) store(s + (i * lane_row_vectors(N) + c + t) * W, v[t]);
  if constexpr (c + W < N) gather_fixed_columns<N, c + W>(s, i, rows);
}

template <int N, int c>
inline void scatter_fixed_columns(const double* s, int i, double* const (&rows)[W], unsigned lanes) {
  constexpr int width = N - c < W ? N - c : static_cast<int>(W);
  constexpr int S = slot_lanes(width);
  vec v[S];
#pragma GCC unroll 8
  for (int t = 0; t < S; ++t) v[t] = t < width ? load(s + (i * lane_row_vectors(N) + c + t) * W) : vec{};
  transpose_slots<S>(v);
#pragma GCC unroll 8
  for (int l = 0; l < S; ++l) store_packed<S, width>(rows, l, c, v[l], lanes);
  if constexpr (c + W < N) scatter_fixed_columns<N, c + W>(s, i, rows, lanes);
}

// The lanes past count read matrix 0, and are then made the identity.
template <int N>
inline void gather_lanes(double* s, int n_given, double* const* const* ms, int count) {
  const int n = N > 0 ? N : n_given;
  for (int i = 0; i < n; ++i) {
    const double* rows[W];
    for (int l = 0; l < W; ++l) rows[l] = ms[l < count ? l : 0][i];
    if constexpr (N > 0) {
      gather_fixed_columns<N, 0>(s, i, rows);
    } else {
      for (int c = 0; c < n; c += W) gather_columns(s, n, i, c, n - c < W ? n - c : static_cast<int>(W), rows);
    }
  }
  for (int b = count; b < W; ++b) identity_lane(s, n, b);
}

template <int N>
inline void scatter_lanes(const double* s, int n_given, double* const* const* ms, unsigned lanes) {
  const int n = N > 0 ? N : n_given;
  for (int i = 0; i < n; ++i) {
    double* rows[W];
    for (int l = 0; l < W; ++l) rows[l] = (lanes >> l & 1u) != 0 ? ms[l][i] : nullptr;
    if constexpr (N > 0) {
      scatter_fixed_columns<N, 0>(s, i, rows, lanes);
    } else {
      for (int c = 0; c < n; c += W) {
        scatter_columns(s, n, i, c, n - c < W ? n - c : static_cast<int>(W), rows, lanes);
      }
    }
  }
}

// The lanes' matrices of order n in the scratch, a pivot at a time or two:
// element (i, k) of every lane at s + (i * lane_row_vectors(n) + k) * W.
template <int N>
struct lanes_state {
  double* s;
  int n_given;
  int count;
  unsigned live;  // lanes still working on a matrix
  double* const* const* ms;
  std::int32_t* pivots;

  // N > 0 fixes the order at compile time, so that its loops unroll.
  int order() const { return N > 0 ? N : n_given; }
  double* row(int i) const { return s + static_cast<long>(i) * lane_row_vectors(order()) * W; }

  // The live lanes whose pivot i, as it stands, is unusable.
  unsigned unusable(int i) const { return unusable_pivot(load(row(i) + i * W)); }

  // The live lanes where pivot d is unusable.
  unsigned unusable_pivot(vec d) const {
    const vec threshold = vec{} + pivot_threshold;
    const ivec magnitude = ivec{} + 0x7FFFFFFFFFFFFFFFLL;
    const ivec usable = (ivec)((vec)((ivec)d & magnitude) > threshold);
    // The identity lanes (stopped, or past count) have pivot 1: with no
    // unusable lane at all, which is the common case, no lane is read out.
    if (!any_lane(~usable)) return 0;
    long long flags[W];
    __builtin_memcpy(flags, &usable, sizeof flags);
    unsigned lanes = 0;
    for (int b = 0; b < W; ++b) lanes |= (flags[b] == 0 ? 1u : 0u) << b;
    return lanes & live;  // live has no lane past count
  }

  // Lanes whose pivot i is unusable go back to their matrices, as the plain
  // loop leaves them at that step, and become the identity.
  void stop_unusable(int i) {
    const unsigned stopped = unusable(i);
    for (int b = 0; b < count; ++b) {
      if ((stopped >> b & 1u) != 0) {
        scatter_lane(s, order(), b, ms[b]);
        if (pivots != nullptr) pivots[b] = i;
        identity_lane(s, order(), b);
        live &= ~(1u << b);
      }
    }
  }

  // Pivot i on its own row: element i set to 1.0, then all scaled by r.
  void scale_pivot_row(int i) const {
    double* const p = row(i);
    const vec r = 1.0 / load(p + i * W);
    store(p + i * W, vec{} + 1.0);
    for (int k = 0; k < order(); ++k) store(p + k * W, r * load(p + k * W));
  }

  // Pivot i on row j: element i read as f and cleared, then x - f * p.
  void update_row(int i, int j) const {
    const double* const p = row(i);
    double* const x = row(j);
    const vec f = load(x + i * W);
    store(x + i * W, vec{});
    for (int k = 0; k < order(); ++k) store(x + k * W, load(x + k * W) - f * load(p + k * W));
  }

  // Pivots i and i + 1 on row j in one pass: each element gets pivot i's
  // operation and then pivot i + 1's, as in two passes, but is read and
  // written once. f1 is element i; f2 is element i + 1 as pivot i leaves it.
  void update_row_twice(int i, int j) const {
    const double* const p1 = row(i);
    const double* const p2 = row(i + 1);
    double* const x = row(j);
    const vec f1 = load(x + i * W);
    const vec f2 = load(x + (i + 1) * W) - f1 * load(p1 + (i + 1) * W);
    store(x + i * W, vec{});
    store(x + (i + 1) * W, f2);
    int k = 0;
    for (; k < i; ++k) store(x + k * W, (load(x + k * W) - f1 * load(p1 + k * W)) - f2 * load(p2 + k * W));
    // Column i: cleared by pivot i; column i + 1: f2, cleared by pivot i + 1.
    store(x + i * W, (vec{} - f1 * load(p1 + i * W)) - f2 * load(p2 + i * W));
    store(x + (i + 1) * W, vec{} - f2 * load(p2 + (i + 1) * W));
    for (k = i + 2; k < order(); ++k)
      store(x + k * W, (load(x + k * W) - f1 * load(p1 + k * W)) - f2 * load(p2 + k * W));
  }

  // The same on R rows at once: each element of the pivot rows is read once
  // for all R, where a row at a time reads two pivot elements for each one
  // it writes, and the loads rather than the arithmetic set the pace.
  template <int R>
  void update_rows_twice(int i, const int* js) const {
    const double* const p1 = row(i);
    const double* const p2 = row(i + 1);
    double* x[R];
    vec f1[R], f2[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      x[r] = row(js[r]);
      f1[r] = load(x[r] + i * W);
      f2[r] = load(x[r] + (i + 1) * W) - f1[r] * load(p1 + (i + 1) * W);
    }
    const auto both = [&](int k0, int k1) {
      for (int k = k0; k < k1; ++k) {
        const vec a = load(p1 + k * W), b = load(p2 + k * W);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) store(x[r] + k * W, (load(x[r] + k * W) - f1[r] * a) - f2[r] * b);
      }
    };
    both(0, i);
    // Column i: cleared by pivot i; column i + 1: f2, cleared by pivot i + 1.
    const vec ai = load(p1 + i * W), bi = load(p2 + i * W), bj = load(p2 + (i + 1) * W);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      store(x[r] + i * W, (vec{} - f1[r] * ai) - f2[r] * bi);
      store(x[r] + (i + 1) * W, vec{} - f2[r] * bj);
    }
    both(i + 2, order());
  }

  // Rows js take pivots q to q + P - 1 in one pass, each element read and
  // written once for all P: pivot t's operation after pivot t - 1's on
  // every element, as in P passes. Pivot row q + t is read as pivot q + t
  // left it; column q + t of a row is its multiplier for pivot t (as the
  // pivots before left it), cleared, then takes the later pivots. Two rows
  // by four pivots hold 8 multipliers, 4 pivot-row vectors and 2 rows in
  // AVX2's 16 registers, and store each element once per four pivots where
  // the pair passes store it once per two.
  template <int R, int P>
  void take_pivots(int q, const int* js) const {
    const double* p[P];
#pragma GCC unroll 4
    for (int t = 0; t < P; ++t) p[t] = row(q + t);
    double* x[R];
    vec f[R][P];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      x[r] = row(js[r]);
#pragma GCC unroll 4
      for (int t = 0; t < P; ++t) {
        vec v = load(x[r] + (q + t) * W);
#pragma GCC unroll 4
        for (int u = 0; u < t; ++u) v = v - f[r][u] * load(p[u] + (q + t) * W);
        f[r][t] = v;
      }
    }
    const auto span = [&](int k0, int k1) {
      for (int k = k0; k < k1; ++k) {
        vec a[P];
#pragma GCC unroll 4
        for (int t = 0; t < P; ++t) a[t] = load(p[t] + k * W);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
          vec v = load(x[r] + k * W);
#pragma GCC unroll 4
          for (int t = 0; t < P; ++t) v = v - f[r][t] * a[t];
          store(x[r] + k * W, v);
        }
      }
    };
    span(0, q);
#pragma GCC unroll 4
    for (int c = 0; c < P; ++c) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        vec v = vec{} - f[r][c] * load(p[c] + (q + c) * W);
#pragma GCC unroll 4
        for (int t = c + 1; t < P; ++t) v = v - f[r][t] * load(p[t] + (q + c) * W);
        store(x[r] + (q + c) * W, v);
      }
    }
    span(q + P, order());
  }

  // Row j = q + P takes pivots q to q + P - 1 as take_pivots does and,
  // where its own pivot then is usable in every live lane, is scaled in the
  // same pass (each element's product by the reciprocal after its
  // differences, as scale_pivot_row would do next), so that the chain from
  // one pivot of a step to the next is one pass, not two. Otherwise the row
  // is left taken and unscaled, and false returned.
  template <int P>
  bool take_pivots_scaled(int q) const {
    const int j = q + P;
    const double* p[P];
#pragma GCC unroll 4
    for (int t = 0; t < P; ++t) p[t] = row(q + t);
    double* const x = row(j);
    vec f[P];
#pragma GCC unroll 4
    for (int t = 0; t < P; ++t) {
      vec v = load(x + (q + t) * W);
#pragma GCC unroll 4
      for (int u = 0; u < t; ++u) v = v - f[u] * load(p[u] + (q + t) * W);
      f[t] = v;
    }
    vec d = load(x + j * W);
#pragma GCC unroll 4
    for (int t = 0; t < P; ++t) d = d - f[t] * load(p[t] + j * W);
    if (unusable_pivot(d) != 0) {
      take_pivots<1, P>(q, &j);
      return false;
    }
    const vec r = 1.0 / d;
    const auto span = [&](int k0, int k1) {
      for (int k = k0; k < k1; ++k) {
        vec v = load(x + k * W);
#pragma GCC unroll 4
        for (int t = 0; t < P; ++t) v = v - f[t] * load(p[t] + k * W);
        store(x + k * W, r * v);
      }
    };
    span(0, q);
#pragma GCC unroll 4
    for (int c = 0; c < P; ++c) {
      vec v = vec{} - f[c] * load(p[c] + (q + c) * W);
#pragma GCC unroll 4
      for (int t = c + 1; t < P; ++t) v = v - f[t] * load(p[t] + (q + c) * W);
      store(x + (q + c) * W, r * v);
    }
    store(x + j * W, r);
    span(j + 1, order());
    return true;
  }

  // take_pivots with the count of pivots known only at run time.
  template <int R>
  void take_pivots(int q, int count_pivots, const int* js) const {
    switch (count_pivots) {
      case 1:
        return take_pivots<R, 1>(q, js);
      case 2:
        return take_pivots<R, 2>(q, js);
      case 3:
        return take_pivots<R, 3>(q, js);
      default:
        return take_pivots<R, 4>(q, js);
    }
  }

  // Pivots i to i + 3 (fewer at the end) as one step of four: each pivot
  // row in turn takes the pivots before its own within the step, is checked
  // and scaled (prepare_step); then every other row takes the step's pivots
  // in one pass, and last the pivot rows take those after their own, in the
  // order the plain loop gives them (take_step). Where a live lane's pivot
  // i + t is unusable, the step ends before it: every other row takes pivots
  // i to i + t - 1 (row i + t has them already) and the next step, at i + t,
  // stops that lane.
  int step_at(int i) const {
    return order() - i < 4 ? order() - i : 4;
  }

  // Returns the pivots of the step at i that are ready.
  int prepare_step(int i) {
    const int step = step_at(i);
    stop_unusable(i);
    return prepare_step_rows(i, step);
  }

  // The same where pivot i is known usable in every live lane.
  int prepare_step_rows(int i, int step) const {
    scale_pivot_row(i);
    if (step < 2 || !take_pivots_scaled<1>(i)) return 1;
    if (step < 3 || !take_pivots_scaled<2>(i)) return 2;
    if (step < 4 || !take_pivots_scaled<3>(i)) return 3;
    return 4;
  }

  // The other rows and the pivot rows take the t ready pivots of the step
  // at i. The next step's pivot rows go first, and where this step is
  // whole and the next one's first pivot usable in every live lane, the
  // next step is prepared right after them, before the rest of this step's
  // rows: its chain of checks, divisions and scalings, one pivot waiting on
  // the last, then overlaps this step's independent passes. It reads and
  // writes only its own rows, which this step has finished with, and this
  // step's remaining passes read only this step's pivot rows. Returns the
  // next step's ready pivots, 0 where it was not prepared.
  int take_step(int i, int t) {
    const int n = order();
    const int step = step_at(i);
    // Row i + t, where the step broke before it, has taken the t pivots.
    const int skip_to = t < step ? i + t + 1 : i + t;
    int others[largest_lane_order];
    int count_others = 0;
    for (int j = skip_to; j < n; ++j) others[count_others++] = j;
    for (int j = 0; j < i; ++j) others[count_others++] = j;
    const int next = i + t;
    const int next_step = t == step && next < n ? step_at(next) : 0;
    int next_ready = 0;
    int o = 0;
    for (; o + step_rows <= count_others; o += step_rows) {
      take_pivots<step_rows>(i, t, others + o);
      if (next_step > 0 && next_ready == 0 && o + step_rows >= next_step && unusable(next) == 0) {
        next_ready = prepare_step_rows(next, next_step);
      }
    }
    if constexpr (step_rows > 2) {
      if (o + 2 <= count_others) {
        take_pivots<2>(i, t, others + o);
        o += 2;
      }
    }
    if (o < count_others) take_pivots<1>(i, t, others + o);
    if (next_step > 0 && next_ready == 0 && unusable(next) == 0) next_ready = prepare_step_rows(next, next_step);
    for (int u = 0; u + 1 < t; ++u) {
      const int j = i + u;
      take_pivots<1>(j + 1, t - 1 - u, &j);
    }
    return next_ready;
  }
};

// Up to W matrices of order n in the scratch. Two pivots a pass over the
// other rows where both are usable in every live lane: row i + 1 takes
// pivot i first, which settles whether pivot i + 1 is usable before any
// other row has taken pivot i, and is scaled; the other rows take both, and
// row i then takes pivot i + 1.
template <int N>
inline void invert_lanes(double* const* const* ms, int count, int n_given, std::int32_t* pivots,
                         lane_scratch& scratch) {
  const int n = N > 0 ? N : n_given;
  lanes_state<N> x{scratch.v, n, count, (1u << count) - 1u, ms, pivots};
  gather_lanes<N>(x.s, n, ms, count);
  int i = 0;
  if constexpr (smallest_lane_step_order <= largest_lane_order && (N == 0 || N >= smallest_lane_step_order)) {
    // The steps of four take the order at run time whatever N: their
    // passes start at a pivot known only at run time, so a fixed order
    // gains them nothing, and a copy of them for each order was some 40 %
    // of the batch unit's code and its compile time.
    lanes_state<0> y{x.s, n, count, x.live, ms, pivots};
    int ready = 0;
    while (n >= smallest_lane_step_order && i < n) {
      const int t = ready > 0 ? ready : y.prepare_step(i);
      ready = y.take_step(i, t);
      i += t;
    }
    x.live = y.live;
  }
  while (i < n) {
    x.stop_unusable(i);
    x.scale_pivot_row(i);
    if (i + 1 < n) {
      // Pivot i + 1 as pivot i leaves it: usable in every live lane?
      x.update_row(i, i + 1);
      if (x.unusable(i + 1) == 0) {
        x.scale_pivot_row(i + 1);
        // The other rows read row i as pivot i left it: it takes pivot
        // i + 1 after them.
        if constexpr (N == 0 || N > largest_row_at_a_time_order) {
          int others[largest_lane_order];
          int count_others = 0;
          for (int j = 0; j < n; ++j) {
            if (j != i && j != i + 1) others[count_others++] = j;
          }
          int o = 0;
          for (; o + rows_at_once <= count_others; o += rows_at_once) {
            x.template update_rows_twice<rows_at_once>(i, others + o);
          }
          // The rest in one pass too: two rows at orders divisible by 4.
          const bool rest_together = rest_at_once && n <= largest_rest_at_once_order;
          if (rest_together && count_others - o == 3) {
            x.template update_rows_twice<3>(i, others + o);
            o += 3;
          } else if (rest_together && count_others - o == 2) {
            x.template update_rows_twice<2>(i, others + o);
            o += 2;
          }
          for (; o < count_others; ++o) x.update_row_twice(i, others[o]);
        } else {
          for (int j = 0; j < n; ++j) {
            if (j != i && j != i + 1) x.update_row_twice(i, j);
          }
        }
        x.update_row(i + 1, i);
        i += 2;
        continue;
      }
      // A lane stops at i + 1, which must find every row past pivot i: the
      // others take it alone (row i + 1 has it already), and the next
      // round stops that lane.
      for (int j = 0; j < n; ++j) {
        if (j != i && j != i + 1) x.update_row(i, j);
      }
      i += 1;
      x.stop_unusable(i);
      x.scale_pivot_row(i);
      for (int j = 0; j < n; ++j) {
        if (j != i) x.update_row(i, j);
      }
      i += 1;
      continue;
    }
    for (int j = 0; j < n; ++j) {
      if (j != i) x.update_row(i, j);
    }
    i += 1;
  }
  scatter_lanes<N>(x.s, n, ms, x.live);
  for (int b = 0; b < count; ++b) {
    if ((x.live >> b & 1u) != 0 && pivots != nullptr) pivots[b] = n;
  }
}

// Orders past it take the schedule with the order known only at run time:
// their passes are long enough for the loop's own bounds, and an unrolled
// copy for each order up to 48 would double the code.
inline constexpr int largest_fixed_lane_order = 32;

// Orders from N down to lo with their own unrolled schedule, any other n
// as it comes.
template <int N, int lo>
inline void invert_lanes_upto(double* const* const* ms, int count, int n, std::int32_t* pivots, lane_scratch& s) {
  if constexpr (N > largest_fixed_lane_order) {
    invert_lanes_upto<largest_fixed_lane_order, lo>(ms, count, n, pivots, s);
  } else if constexpr (N < lo) {
    invert_lanes<0>(ms, count, n, pivots, s);
  } else {
    if (n == N) return invert_lanes<N>(ms, count, n, pivots, s);
    invert_lanes_upto<N - 1, lo>(ms, count, n, pivots, s);
  }
}

}  // namespace matrix::detail::MATRIX_PATH
