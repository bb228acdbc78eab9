// The inversion of one matrix below the path's blocked order, in the vector
// unit of the path being compiled.
//
// Every element gets exactly the plain loop's operations in its order: for
// pivot i, the pivot row has element i set to 1.0 and then every element x
// replaced by r * x (r = 1 / p); every other row has element i cleared after
// reading it as f, and then every element x replaced by x - f * p_k. The
// vectors only hold several columns of one row at a time, so each lane is
// one element of the plain loop, one rounded product and one rounded
// difference per step. The stop is the plain loop's too: at the first pivot
// whose magnitude is not greater than the threshold (or that is NaN), before
// touching anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "invert.hpp"
#include "kernels/vector.hpp"
#include "schedule/pivot_groups.hpp"

namespace matrix::detail::MATRIX_PATH {

// Up to the row's largest_register_order the whole matrix is held in vector
// registers (a vector per W columns of a row, the last one partly filled).
inline constexpr int largest_fixed_order = path_row.largest_register_order;

// Up to this order every pivot step is unrolled, each a copy of its own;
// beyond it the pivots go in a loop (the row's comment says why).
inline constexpr int largest_unrolled_order = path_row.largest_unrolled_order;

// W for the int arithmetic of column indices.
inline constexpr int lanes_per_vector = static_cast<int>(W);

// Vectors of 2, 4 and 8 doubles, with integer vectors of their size: the
// register schedule holds the smallest orders in vectors narrower than the
// path's where a row fits one (largest_half_width_order).
template <int lanes>
struct vector_of;
template <>
struct vector_of<2> {
  typedef double type __attribute__((vector_size(2 * sizeof(double))));
  typedef long long mask __attribute__((vector_size(2 * sizeof(double))));
  typedef vector_of<1> half;
};
template <>
struct vector_of<4> {
  typedef double type __attribute__((vector_size(4 * sizeof(double))));
  typedef long long mask __attribute__((vector_size(4 * sizeof(double))));
  typedef vector_of<2> half;
};
template <>
struct vector_of<8> {
  typedef double type __attribute__((vector_size(8 * sizeof(double))));
  typedef long long mask __attribute__((vector_size(8 * sizeof(double))));
  typedef vector_of<4> half;
};

template <class V>
inline constexpr int doubles_in = static_cast<int>(sizeof(V) / sizeof(double));

template <class V>
using mask_of = typename vector_of<doubles_in<V>>::mask;

// v with element `lane` replaced by x, as a select between whole vectors:
// written as an element store, GCC may set one lane of a ymm register with
// a register-to-register vmovq that valgrind (3.19) cannot decode, which
// leaves the memory checks blind to these schedules.
// The splat is element by element: vec{} + x would turn -0.0 into +0.0.
template <class V>
inline V with_lane(V v, int lane, double x) {
  using M = mask_of<V>;
  M index;
  V splat;
  for (int l = 0; l < doubles_in<V>; ++l) {
    index[l] = l;
    splat[l] = x;
  }
  const M chosen = index == (M{} + lane);
  return (V)(((M)v & ~chosen) | ((M)splat & chosen));
}

template <class V>
inline V load_vector(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
inline void store_vector(double* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// The leading `count` doubles of a vector, the rest zero: the zero columns
// beyond the order stay finite under the row operations and are never
// stored. Whole halves where they fit, joined by a shuffle (a vinsert),
// down to a single element: a copy of part of a vector goes through the
// stack, and its reload waits for the stores; setting lane by lane costs a
// select a lane.
template <int count, class V>
inline V load_first(const double* p) {
  constexpr int L = doubles_in<V>;
  if constexpr (count == L) {
    return load_vector<V>(p);
  } else if constexpr (L == 2) {
    return V{p[0], 0.0};
  } else {
    using H = typename vector_of<L>::half::type;
    H lo, hi = {};
    if constexpr (count <= L / 2) {
      lo = load_first<count, H>(p);
    } else {
      lo = load_vector<H>(p);
      hi = load_first<count - L / 2, H>(p + L / 2);
    }
    if constexpr (L == 4) {
      return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
    } else {
      return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
    }
  }
}

template <int count, class V>
inline void store_first(double* p, V v) {
  constexpr int L = doubles_in<V>;
  if constexpr (count == L) {
    store_vector(p, v);
  } else if constexpr (L == 2) {
    p[0] = v[0];
  } else {
    using H = typename vector_of<L>::half::type;
    H lo, hi;
    if constexpr (L == 4) {
      lo = __builtin_shufflevector(v, v, 0, 1);
      hi = __builtin_shufflevector(v, v, 2, 3);
    } else {
      lo = __builtin_shufflevector(v, v, 0, 1, 2, 3);
      hi = __builtin_shufflevector(v, v, 4, 5, 6, 7);
    }
    if constexpr (count <= L / 2) {
      store_first<count>(p, lo);
    } else {
      store_vector(p, lo);
      store_first<count - L / 2>(p + L / 2, hi);
    }
  }
}

// Every lane but `lane` kept, that one +0.0.
template <class V>
inline V clear_lane(V v, int lane) {
  using M = mask_of<V>;
  M index;
  for (int l = 0; l < doubles_in<V>; ++l) index[l] = l;
  return (V)((M)v & (index != (M{} + lane)));
}

// The vectors the register schedule holds order N in: half the path's
// width up to the row's largest_half_width_order (a row of 4 in a vector of
// 8 would be half padding, and its loads and stores lane by lane).
template <int N>
using fixed_vector =
    typename vector_of<(N <= path_row.largest_half_width_order ? lanes_per_vector / 2 : lanes_per_vector)>::type;

template <int N, class V = fixed_vector<N>>
struct fixed_matrix {
  static constexpr int L = doubles_in<V>;
  static constexpr int NV = (N + L - 1) / L;     // vectors per row
  static constexpr int tail = N - (NV - 1) * L;  // columns in the last one
  V a[N][NV];

  [[gnu::always_inline]] void load_rows(double* const* m) {
#pragma GCC unroll 64
    for (int i = 0; i < N; ++i) {
#pragma GCC unroll 16
      for (int q = 0; q + 1 < NV; ++q) a[i][q] = load_vector<V>(m[i] + (q * long{L}));
      a[i][NV - 1] = load_first<tail, V>(m[i] + ((NV - 1) * long{L}));
    }
  }

  [[gnu::always_inline]] void store_rows(double* const* m) const {
#pragma GCC unroll 64
    for (int i = 0; i < N; ++i) {
#pragma GCC unroll 16
      for (int q = 0; q + 1 < NV; ++q) store_vector(m[i] + (q * long{L}), a[i][q]);
      store_first<tail>(m[i] + ((NV - 1) * long{L}), a[i][NV - 1]);
    }
  }

  // Pivot I, or false (nothing touched) where it is unusable.
  template <int I>
  [[gnu::always_inline]] bool step() {
    constexpr int qi = I / L, li = I % L;
    const double p = a[I][qi][li];
    if (!(__builtin_fabs(p) > pivot_threshold)) return false;
    const double r = 1.0 / p;
    a[I][qi] = with_lane(a[I][qi], li, 1.0);
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) a[I][q] = r * a[I][q];
#pragma GCC unroll 64
    for (int j = 0; j < N; ++j) {
      if (j == I) continue;
      const double f = a[j][qi][li];
      a[j][qi] = clear_lane(a[j][qi], li);
#pragma GCC unroll 16
      for (int q = 0; q < NV; ++q) a[j][q] = a[j][q] - f * a[I][q];
    }
    return true;
  }

  // Pivots I, I + 1, ...: the usable count.
  template <int I>
  [[gnu::always_inline]] int steps() {
    if constexpr (I == N) {
      return N;
    } else {
      if (!step<I>()) return I;
      return steps<I + 1>();
    }
  }

  // Pivots chosen at run time, past largest_unrolled_order: the matrix is
  // on the stack by then and each pass over it reads and writes every row.
  // Row j's element i is read from memory and broadcast (one instruction;
  // a lane of a vector indexed at run time would go through a copy of the
  // vector on the stack, whose reload waits on its store); clearing it is
  // an AND with a mask per vector, all ones but at element i.
  struct pivot_at {
    int i;
    int q;  // the vector holding element i
    mask_of<V> keep[NV];
  };
  static pivot_at pivot_at_column(int i) {
    using M = mask_of<V>;
    pivot_at x;
    x.i = i;
    x.q = i / L;
    M index;
    for (int l = 0; l < L; ++l) index[l] = l;
    const M lane = M{} + i % L;
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) x.keep[q] = q == x.q ? (M)(index != lane) : M{} - 1;
    return x;
  }
  // Element c.i of a row, in every element (splat element by element:
  // V{} + x would turn -0.0 into +0.0).
  static V element_at(const V* row, const pivot_at& c) {
    double x;
    __builtin_memcpy(&x, reinterpret_cast<const char*>(row) + c.i * sizeof(double), sizeof x);
    V v;
    for (int l = 0; l < L; ++l) v[l] = x;
    return v;
  }
  static V clear_at(V v, const pivot_at& c, int q) {
    return (V)((mask_of<V>)v & c.keep[q]);
  }

  // Row i scaled by pivot p (already checked), its element i set to 1.0
  // first; its vectors are copied to row.
  void scale_row_at(int i, const pivot_at& c, V pivot_value, V* row) {
    const V r = 1.0 / pivot_value;
    a[i][c.q] = (V)(((mask_of<V>)a[i][c.q] & c.keep[c.q]) | ((mask_of<V>)(V{} + 1.0) & ~c.keep[c.q]));
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) row[q] = a[i][q] = r * a[i][q];
  }

  // Row j takes pivot c (pivot row p).
  void update_row_at(int j, const pivot_at& c, const V* p) {
    const V f = element_at(a[j], c);
#pragma GCC unroll 16
    for (int q = 0; q < NV; ++q) a[j][q] = clear_at(a[j][q], c, q) - f * p[q];
  }

  // Pivots i and i + 1 where the second is usable, as the rows schedule
  // below takes them (invert_rows): row i + 1 takes pivot i first and is
  // scaled; every other row takes both in one pass, its element i + 1 for
  // pivot i + 1 computed first by pivot i's own operation; then row i takes
  // pivot i + 1.
  [[gnu::always_inline]] int all_steps_at() {
    V first[NV], second[NV];
    int i = 0;
    while (i < N) {
      const pivot_at c1 = pivot_at_column(i);
      const V p1 = element_at(a[i], c1);
      if (!(__builtin_fabs(p1[0]) > pivot_threshold)) return i;
      scale_row_at(i, c1, p1, first);
      if (i + 1 == N) {
        for (int j = 0; j < i; ++j) update_row_at(j, c1, first);
        return N;
      }
      update_row_at(i + 1, c1, first);
      const pivot_at c2 = pivot_at_column(i + 1);
      const V p2 = element_at(a[i + 1], c2);
      if (!(__builtin_fabs(p2[0]) > pivot_threshold)) {
        for (int j = 0; j < N; ++j) {
          if (j != i && j != i + 1) update_row_at(j, c1, first);
        }
        return i + 1;
      }
      scale_row_at(i + 1, c2, p2, second);
      const V first_next = element_at(first, c2);
      for (int j = 0; j < N; ++j) {
        if (j == i || j == i + 1) continue;
        const V f1 = element_at(a[j], c1);
        const V f2 = element_at(a[j], c2) - f1 * first_next;
#pragma GCC unroll 16
        for (int q = 0; q < NV; ++q)
          a[j][q] = clear_at(clear_at(a[j][q], c1, q) - f1 * first[q], c2, q) - f2 * second[q];
      }
      update_row_at(i, c2, second);
      i += 2;
    }
    return N;
  }

  // Every pivot in order: the usable count.
  [[gnu::always_inline]] int all_steps() {
    if constexpr (N <= largest_unrolled_order) {
      return steps<0>();
    } else {
      return all_steps_at();
    }
  }
};

template <int N>
inline int invert_fixed(double* const* m) {
  fixed_matrix<N> x;
  x.load_rows(m);
  const int used = x.all_steps();
  x.store_rows(m);
  return used;
}

// Orders 1 .. largest_fixed_order, one unrolled schedule each.
template <int N>
inline int invert_fixed_upto(double* const* m, int n) {
  if (n == N) return invert_fixed<N>(m);
  if constexpr (N > 1) return invert_fixed_upto<N - 1>(m, n);
  return 0;
}

// Orders past largest_fixed_order up to the row's largest_stacked_order:
// the matrix copied to the stack, NV vectors a row (zeros beyond the
// order), and its pivots taken four a pass over the rows. Each element of
// the other rows is loaded and stored once for four pivots, and only the
// vector that holds the four pivots' columns is masked; the rest take the
// products alone. The code is one copy per vector count and position of
// the pivots' vector, not per order (one copy per pivot of every order
// took the compiler minutes).
//
// A pass over pivots i .. i + K - 1 (i a multiple of 4, so that all K are
// in one vector, qi; K < 4 only where the order ends):
//   1. the K x K block of the pass's columns in its own rows, in scalars,
//      by the operations its lanes get: row i + a's multipliers of the
//      pivots before its own, its pivot (checked), its reciprocal, and its
//      elements in the later pivots' columns once scaled; then row i + a's
//      vectors take pivots i .. i + a - 1 and are scaled into P_a, the row
//      as its own pivot leaves it, with nothing to wait for but the earlier
//      P's;
//   2. row i + a takes pivots i + a + 1 .. i + K - 1 from the P's, its
//      multipliers in scalars from P_a's elements;
//   3. every other row takes all K: the multipliers first, in scalars, by
//      the plain loop's operations on the K columns (f_t is column i + t
//      less f_s times P_s's element for s < t, in ascending s); then
//      vector qi a pivot at a time, each pivot's column cleared just
//      before its product; then every other vector the K products in
//      ascending order. Every element so gets the plain loop's operations
//      in its order.
// An unusable pivot i + a stops the pass: the rows but i .. i + a take the
// a usable pivots, rows i .. i + a - 1 the later usable ones, and row
// i + a is left as those before it leave it.
inline constexpr int stacked_pass_pivots = 4;
inline constexpr int largest_stacked_order = path_row.largest_stacked_order;
static_assert(largest_stacked_order <= largest_fixed_order || lanes_per_vector % stacked_pass_pivots == 0,
              "a pass's pivots share a vector");

template <int NV>
struct stacked_matrix {
  using V = typename vector_of<lanes_per_vector>::type;
  using M = mask_of<V>;
  static constexpr int L = lanes_per_vector;
  static constexpr int most_pivots = stacked_pass_pivots;

  V a[NV * L][NV];
  V p[most_pivots][NV];                 // the pass's P_t
  double ue[most_pivots][most_pivots];  // ue[s][t]: P_s's element i + t, t > s
  int n;

  double element(int row, int column) const {
    double x;
    __builtin_memcpy(&x, reinterpret_cast<const char*>(a[row]) + (column * sizeof(double)), sizeof x);
    return x;
  }
  // x in every element. Less +0.0, which leaves every x as it is (V{} + x
  // would turn -0.0 into +0.0), and which the compiler folds into a
  // broadcast; element by element, GCC sets the lanes one at a time.
  static V splat(double x) { return x - V{}; }

  // Whole vectors, and a last one short of a vector column by column,
  // rather than a call to copy each row.
  void load_rows(double* const* m) {
    const int tail = n - (NV - 1) * L;
    for (int i = 0; i < n; ++i) {
      const double* x = m[i];
#pragma GCC unroll 8
      for (int q = 0; q + 1 < NV; ++q) a[i][q] = load_vector<V>(x + static_cast<std::ptrdiff_t>(q) * L);
      if (tail == L) {
        a[i][NV - 1] = load_vector<V>(x + static_cast<std::ptrdiff_t>(NV - 1) * L);
      } else {
        double last[L] = {};
        for (int l = 0; l < tail; ++l) last[l] = x[(NV - 1) * L + l];
        a[i][NV - 1] = load_vector<V>(last);
      }
    }
  }
  void store_rows(double* const* m) const {
    const int tail = n - (NV - 1) * L;
    for (int i = 0; i < n; ++i) {
      double* x = m[i];
#pragma GCC unroll 8
      for (int q = 0; q + 1 < NV; ++q) store_vector(x + static_cast<std::ptrdiff_t>(q) * L, a[i][q]);
      for (int l = 0; l < tail; ++l) x[(NV - 1) * L + l] = a[i][NV - 1][l];
    }
  }

  // Step 3 for K pivots from i in vector QI, on every row outside
  // [i, i + skip).
  template <int K, int QI>
  [[gnu::noinline]] void other_rows(int i, int skip) {
    const int l0 = i % L;
    M keep[K];
    double u[K][K];  // u[s][t]: P_s's element i + t
    M index;
    for (int l = 0; l < L; ++l) index[l] = l;
    // The P's as locals, which the row stores below cannot alias.
    V pv[K][NV];
#pragma GCC unroll 4
    for (int t = 0; t < K; ++t) {
#pragma GCC unroll 8
      for (int q = 0; q < NV; ++q) pv[t][q] = p[t][q];
      keep[t] = index != (M{} + (l0 + t));
#pragma GCC unroll 4
      for (int s = 0; s < t; ++s) u[s][t] = ue[s][t];
    }
    // Two rows at once: a row's multipliers and its vector qi are a chain
    // of dependent operations several times as long as the row's work
    // takes the pipes, and two rows' chains side by side keep them busy.
    const auto take = [&]<int H>(const int* j) {
      V fv[H][K];
#pragma GCC unroll 2
      for (int h = 0; h < H; ++h) {
        double f[K];
#pragma GCC unroll 4
        for (int t = 0; t < K; ++t) {
          double y = element(j[h], i + t);
#pragma GCC unroll 4
          for (int s = 0; s < t; ++s) y = y - f[s] * u[s][t];
          f[t] = y;
          fv[h][t] = splat(y);
        }
      }
#pragma GCC unroll 2
      for (int h = 0; h < H; ++h) {
        V v = a[j[h]][QI];
#pragma GCC unroll 4
        for (int t = 0; t < K; ++t) v = (V)((M)v & keep[t]) - fv[h][t] * pv[t][QI];
        a[j[h]][QI] = v;
      }
#pragma GCC unroll 8
      for (int q = 0; q < NV; ++q) {
        if (q == QI) continue;
#pragma GCC unroll 2
        for (int h = 0; h < H; ++h) {
          V x = a[j[h]][q];
#pragma GCC unroll 4
          for (int t = 0; t < K; ++t) x = x - fv[h][t] * pv[t][q];
          a[j[h]][q] = x;
        }
      }
    };
    // The rows outside [i, i + K) in pairs, an odd one left by itself.
    int rows[NV * L];
    int count = 0;
    for (int j = 0; j < n; ++j) {
      if (j < i || j >= i + skip) rows[count++] = j;
    }
    int c = 0;
    for (; c + 1 < count; c += 2) take.template operator()<2>(rows + c);
    if (c < count) take.template operator()<1>(rows + c);
  }

  // Steps 1 and 2 for K pivots from i in vector QI, then step 3: the
  // usable count.
  template <int K, int QI>
  [[gnu::noinline]] int pass_at(int i) {
    const int l0 = i % L;
    // Set before every read; GCC cannot see it through the stop.
    double f[K][K] = {};  // f[a][t]: row i + a's multiplier of pivot i + t (t < a)
    double recip[K] = {};
    int usable = K;
#pragma GCC unroll 4
    for (int a0 = 0; a0 < K; ++a0) {
      double y[K];
#pragma GCC unroll 4
      for (int t = 0; t < K; ++t) y[t] = element(i + a0, i + t);
#pragma GCC unroll 4
      for (int s = 0; s < a0; ++s) {
        f[a0][s] = y[s];
#pragma GCC unroll 4
        for (int t = s + 1; t < K; ++t) y[t] = y[t] - f[a0][s] * ue[s][t];
      }
      if (!(__builtin_fabs(y[a0]) > pivot_threshold)) {
        usable = a0;
        break;
      }
      recip[a0] = 1.0 / y[a0];
#pragma GCC unroll 4
      for (int t = a0 + 1; t < K; ++t) ue[a0][t] = recip[a0] * y[t];
    }
    // The rows as their own pivots leave them (the one that stopped the
    // group as the pivots before it leave it).
    const int touched = usable < K ? usable + 1 : K;
    V r[K][NV] = {};  // rows past the touched ones are never read
#pragma GCC unroll 4
    for (int a0 = 0; a0 < K; ++a0) {
      if (a0 >= touched) break;
#pragma GCC unroll 8
      for (int q = 0; q < NV; ++q) r[a0][q] = a[i + a0][q];
#pragma GCC unroll 4
      for (int s = 0; s < a0; ++s) {
        const V fs = splat(f[a0][s]);
        r[a0][QI] = clear_lane(r[a0][QI], l0 + s);
#pragma GCC unroll 8
        for (int q = 0; q < NV; ++q) r[a0][q] = r[a0][q] - fs * p[s][q];
      }
      if (a0 == usable) break;
      const V rv = splat(recip[a0]);
      r[a0][QI] = with_lane(r[a0][QI], l0 + a0, 1.0);
#pragma GCC unroll 8
      for (int q = 0; q < NV; ++q) p[a0][q] = r[a0][q] = rv * r[a0][q];
    }
    // Step 2: row i + b takes the later usable pivots, its multipliers in
    // scalars from its P's elements.
#pragma GCC unroll 4
    for (int b = 0; b + 1 < K; ++b) {
      if (b + 1 >= usable) break;
      double y[K];
#pragma GCC unroll 4
      for (int t = b + 1; t < K; ++t) y[t] = ue[b][t];
#pragma GCC unroll 4
      for (int t = b + 1; t < K; ++t) {
        if (t >= usable) break;
        const double g = y[t];
#pragma GCC unroll 4
        for (int s = t + 1; s < K; ++s) y[s] = y[s] - g * ue[t][s];
        const V gv = splat(g);
        r[b][QI] = clear_lane(r[b][QI], l0 + t);
#pragma GCC unroll 8
        for (int q = 0; q < NV; ++q) r[b][q] = r[b][q] - gv * p[t][q];
      }
    }
#pragma GCC unroll 4
    for (int a0 = 0; a0 < K; ++a0) {
      if (a0 >= touched) break;
#pragma GCC unroll 8
      for (int q = 0; q < NV; ++q) a[i + a0][q] = r[a0][q];
    }
    if (usable == K) {
      other_rows<K, QI>(i, K);
    } else if (usable == 3) {
      if constexpr (K > 3) other_rows<3, QI>(i, touched);
    } else if (usable == 2) {
      if constexpr (K > 2) other_rows<2, QI>(i, touched);
    } else if (usable == 1) {
      if constexpr (K > 1) other_rows<1, QI>(i, touched);
    }
    return usable;
  }

  template <int QI = 0>
  int pass(int i) {
    if constexpr (QI + 1 < NV) {
      if (i / L != QI) return pass<QI + 1>(i);
      return pass_at<most_pivots, QI>(i);
    } else {
      // The last vector: where the order leaves fewer than four pivots.
      switch (n - i) {
        case 1:
          return pass_at<1, QI>(i);
        case 2:
          return pass_at<2, QI>(i);
        case 3:
          return pass_at<3, QI>(i);
        default:
          return pass_at<most_pivots, QI>(i);
      }
    }
  }

  int all_steps() {
    for (int i = 0; i < n; i += most_pivots) {
      const int count = n - i < most_pivots ? n - i : most_pivots;
      const int used = pass(i);
      if (used < count) return i + used;
    }
    return n;
  }
};

template <int NV>
inline int invert_stacked(double* const* m, int n) {
  stacked_matrix<NV> x;
  x.n = n;
  x.load_rows(m);
  const int used = x.all_steps();
  x.store_rows(m);
  return used;
}

// Orders largest_fixed_order + 1 .. largest_stacked_order by vectors a row.
template <int NV = (largest_fixed_order + lanes_per_vector) / lanes_per_vector>
inline int invert_stacked_upto(double* const* m, int n) {
  if constexpr (NV * lanes_per_vector < largest_stacked_order) {
    if (n > NV * lanes_per_vector) return invert_stacked_upto<NV + 1>(m, n);
  }
  return invert_stacked<NV>(m, n);
}

// Element i of a row is set (to 1.0 or 0.0) in the register that holds it
// on its way through the row operation, never by a store of its own: a
// vector load of a line that a narrower store has just written waits for
// that store to retire.

// The pivot row x: x[i] = 1.0, then x[k] = r * x[k] for k < n.
inline void scale_pivot_row(double* x, double r, int n, int i) {
  const int qi = i / lanes_per_vector * lanes_per_vector;  // the vector holding element i
  if (qi + W <= n) {
    int k = 0;
    for (; k < qi; k += W) store(x + k, r * load(x + k));
    vec v = load(x + qi);
    v = with_lane(v, i - qi, 1.0);
    store(x + qi, r * v);
    for (k = qi + lanes_per_vector; k + lanes_per_vector <= n; k += lanes_per_vector) store(x + k, r * load(x + k));
    for (; k < n; ++k) x[k] = r * x[k];
  } else {
    int k = 0;
    for (; k + W <= n; k += W) store(x + k, r * load(x + k));
    for (; k < n; ++k) x[k] = r * (k == i ? 1.0 : x[k]);
  }
}

// Columns [k0, k1) of another row, whole vectors: x[k] = x[k] - f * p[k].
inline void subtract_vectors(double* x, double f, const double* p, int k0, int k1) {
  int k = k0;
  for (; k + 2 * W <= k1; k += 2 * W) {
    const vec x0 = load(x + k) - f * load(p + k);
    const vec x1 = load(x + k + W) - f * load(p + k + W);
    store(x + k, x0);
    store(x + k + W, x1);
  }
  if (k < k1) store(x + k, load(x + k) - f * load(p + k));
}

// Another row x: x[i] = 0.0, then x[k] = x[k] - f * p[k] for k < n.
inline void update_row(double* x, double f, const double* p, int n, int i) {
  const int qi = i / lanes_per_vector * lanes_per_vector;
  const int whole = n / lanes_per_vector * lanes_per_vector;
  if (qi < whole) {
    subtract_vectors(x, f, p, 0, qi);
    store(x + qi, clear_lane(load(x + qi), i - qi) - f * load(p + qi));
    subtract_vectors(x, f, p, qi + lanes_per_vector, whole);
    for (int k = whole; k < n; ++k) x[k] = x[k] - f * p[k];
  } else {
    subtract_vectors(x, f, p, 0, whole);
    for (int k = whole; k < n; ++k) x[k] = (k == i ? 0.0 : x[k]) - f * p[k];
  }
}

// Pivots i and i + 1 on another row x in one pass: every element gets
// pivot i's operation, then pivot i + 1's, as in two passes, but is read and
// written once. f1 is x[i]; f2 is x[i + 1] as pivot i leaves it, computed
// first by the same operation. Element i is cleared before pivot i's,
// element i + 1 before pivot i + 1's.
inline void update_row_twice(double* x, const double* p1, const double* p2, int n, int i) {
  const double f1 = x[i];
  const double f2 = x[i + 1] - f1 * p1[i + 1];
  const int whole = n / lanes_per_vector * lanes_per_vector;
  const int qa = i / lanes_per_vector * lanes_per_vector,
            qb = (i + 1) / lanes_per_vector * lanes_per_vector;  // the vectors holding them
  const auto both = [&](int k0, int k1) {
    for (int k = k0; k < k1; k += W) store(x + k, (load(x + k) - f1 * load(p1 + k)) - f2 * load(p2 + k));
  };
  if (qb < whole) {
    both(0, qa);
    vec v = clear_lane(load(x + qa), i - qa) - f1 * load(p1 + qa);
    if (qb == qa) {
      store(x + qa, clear_lane(v, i + 1 - qa) - f2 * load(p2 + qa));
    } else {
      store(x + qa, v - f2 * load(p2 + qa));
      v = load(x + qb) - f1 * load(p1 + qb);
      store(x + qb, clear_lane(v, 0) - f2 * load(p2 + qb));
    }
    both(qb + lanes_per_vector, whole);
    for (int k = whole; k < n; ++k) x[k] = (x[k] - f1 * p1[k]) - f2 * p2[k];
  } else {
    both(0, qa < whole ? qa : whole);
    if (qa < whole) store(x + qa, (clear_lane(load(x + qa), i - qa) - f1 * load(p1 + qa)) - f2 * load(p2 + qa));
    for (int k = whole; k < n; ++k) {
      const double y = (k == i ? 0.0 : x[k]) - f1 * p1[k];
      x[k] = (k == i + 1 ? 0.0 : y) - f2 * p2[k];
    }
  }
}

// Larger orders in place, row by row: the matrix is in the first-level
// cache (or the second) by now, and the work per element is what it was.
// Two pivots a pass over the other rows where the second is usable: row
// i + 1 takes pivot i first, which settles that before any other row has
// taken pivot i, and is scaled; the other rows take both, then row i takes
// pivot i + 1.
inline int invert_rows(double* const* m, int n) {
  int i = 0;
  while (i < n) {
    double* const pivot_row = m[i];
    const double p = pivot_row[i];
    if (!(__builtin_fabs(p) > pivot_threshold)) return i;
    scale_pivot_row(pivot_row, 1.0 / p, n, i);
    if (i + 1 < n) {
      double* const next_row = m[i + 1];
      update_row(next_row, next_row[i], pivot_row, n, i);
      const double q = next_row[i + 1];
      if (__builtin_fabs(q) > pivot_threshold) {
        scale_pivot_row(next_row, 1.0 / q, n, i + 1);
        for (int j = 0; j < n; ++j) {
          if (j != i && j != i + 1) update_row_twice(m[j], pivot_row, next_row, n, i);
        }
        update_row(pivot_row, pivot_row[i + 1], next_row, n, i + 1);
        i += 2;
        continue;
      }
    }
    // The last pivot, or the next one unusable: this one alone on the rows
    // that have not taken it.
    for (int j = i + 2 <= n ? i + 2 : n; j < n; ++j) update_row(m[j], m[j][i], pivot_row, n, i);
    for (int j = 0; j < i; ++j) update_row(m[j], m[j][i], pivot_row, n, i);
    if (i + 1 < n) return i + 1;
    return n;
  }
  return n;
}

inline int invert_small_matrix(double** m, int n) {
  // Rows of one or two elements gain nothing from vectors: the plain loop.
  if (n <= 2) return reference_inversion(m, n);
  if (n <= largest_fixed_order) return invert_fixed_upto<largest_fixed_order>(m, n);
  if constexpr (largest_fixed_order < largest_stacked_order) {
    if (n <= largest_stacked_order) return invert_stacked_upto(m, n);
  }
  // A path without a range of pivot groups keeps no call to them.
  if constexpr (path_row.smallest_group_order < path_row.smallest_blocked_order) {
    if (n >= path_row.smallest_group_order && n <= largest_group_order) return invert_groups_by_order(m, n);
  }
  return invert_rows(m, n);
}

}  // namespace matrix::detail::MATRIX_PATH
