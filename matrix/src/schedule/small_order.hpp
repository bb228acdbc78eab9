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
  // A path without a range of pivot groups keeps no call to them.
  if constexpr (path_row.smallest_group_order < path_row.smallest_blocked_order) {
    if (n >= path_row.smallest_group_order && n <= largest_group_order) return invert_groups_by_order(m, n);
  }
  return invert_rows(m, n);
}

}  // namespace matrix::detail::MATRIX_PATH
