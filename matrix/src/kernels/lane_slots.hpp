// Rows of several small matrices packed side by side into one vector, and
// the transpose that turns such vectors into one vector per column with a
// matrix per lane.
//
// A W x W transpose swaps each bit of the lane index with the same bit of
// the vector index, one step per bit, and the steps commute. Where only the
// first S columns of each row are wanted (S a power of two), the steps on
// the bits from S up only move whole S-lane slots between vectors: the
// loads do them by putting matrix l's row into slot l / S of vector l % S,
// and the stores undo them by taking it from there. What is left are the
// steps on the bits below S, on S vectors: for S = 4 of W = 8, 8 shuffles a
// row of 8 matrices rather than 24 for the full transpose of 8 vectors, and
// no vector holds lanes no one reads.
#pragma once

#include <cstddef>
#include <utility>

#include "kernels/vector.hpp"

namespace matrix::detail::MATRIX_PATH {

// The slot of a row of n doubles: the least power of two from 2 that holds
// it, or a whole vector.
constexpr int slot_lanes(int n) {
  int s = 2;
  while (s < n && s < W) s *= 2;
  return s < W ? s : static_cast<int>(W);
}

template <int S>
struct slot_vector {
  typedef double type __attribute__((vector_size(S * sizeof(double))));
};
template <int S>
using slot = typename slot_vector<S>::type;

// The lane indices 0 .. S - 1, for the shuffles below.
template <int S>
using lanes_of = std::make_index_sequence<static_cast<std::size_t>(S)>;

template <int S, std::size_t... k>
[[gnu::always_inline]] inline slot<2 * S> join_slots(slot<S> a, slot<S> b, std::index_sequence<k...> /*lanes*/) {
  return __builtin_shufflevector(a, b, static_cast<int>(k)...);
}

// Lanes [first, first + S) of v.
template <int S, int first, class V, std::size_t... k>
[[gnu::always_inline]] inline slot<S> slot_at(V v, std::index_sequence<k...> /*lanes*/) {
  return __builtin_shufflevector(v, v, static_cast<int>(first + k)...);
}

// The first M doubles from p in S lanes, the rest zero: whole halves where
// they fit, so that a row of 4 is one load and a row of 6 two.
template <int S, int M>
[[gnu::always_inline]] inline slot<S> load_slot(const double* p) {
  if constexpr (M >= S) {
    slot<S> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  } else if constexpr (M <= 0) {
    return slot<S>{};
  } else if constexpr (S == 2) {
    return slot<2>{p[0], 0.0};
  } else {
    return join_slots<S / 2>(load_slot<S / 2, M>(p), load_slot<S / 2, M - S / 2>(p + S / 2),
                             std::make_index_sequence<S>{});
  }
}

// The first M lanes of v to p, nothing past them.
template <int S, int M>
[[gnu::always_inline]] inline void store_slot(double* p, slot<S> v) {
  if constexpr (M >= S) {
    __builtin_memcpy(p, &v, sizeof v);
  } else if constexpr (M <= 0) {
    return;
  } else if constexpr (S == 2) {
    p[0] = v[0];
  } else {
    store_slot<S / 2, M>(p, slot_at<S / 2, 0>(v, std::make_index_sequence<S / 2>{}));
    store_slot<S / 2, M - S / 2>(p + S / 2, slot_at<S / 2, S / 2>(v, std::make_index_sequence<S / 2>{}));
  }
}

// Vector l (l < S) of a packed row: matrix l + S h's row in slot h, M
// doubles from column c, rows[] one pointer per lane.
template <int S, int M>
[[gnu::always_inline]] inline vec load_packed(const double* const* rows, int l, int c) {
  constexpr long slots = W / S;
  if constexpr (slots == 1) {
    return load_slot<S, M>(rows[l] + c);
  } else if constexpr (slots == 2) {
    return join_slots<S>(load_slot<S, M>(rows[l] + c), load_slot<S, M>(rows[l + S] + c), std::make_index_sequence<W>{});
  } else {
    static_assert(slots == 4, "slots of a quarter vector at the least");
    return join_slots<2 * S>(
        join_slots<S>(load_slot<S, M>(rows[l] + c), load_slot<S, M>(rows[l + S] + c), lanes_of<2 * S>{}),
        join_slots<S>(load_slot<S, M>(rows[l + 2 * S] + c), load_slot<S, M>(rows[l + 3 * S] + c), lanes_of<2 * S>{}),
        std::make_index_sequence<W>{});
  }
}

// The slots of vector l back to the rows of the lanes in `lanes`.
template <int S, int M>
[[gnu::always_inline]] inline void store_packed(double* const* rows, int l, int c, vec v, unsigned lanes) {
#pragma GCC unroll 4
  for (int h = 0; h < W / S; ++h) {
    if ((lanes >> (l + S * h) & 1u) == 0) continue;
    slot<S> part;
    if constexpr (S == W) {
      part = v;
    } else {
      // The slot by its lane offset, each a shuffle of constant lanes.
      if (h == 0) part = slot_at<S, 0>(v, std::make_index_sequence<S>{});
      if (h == 1) part = slot_at<S, S>(v, std::make_index_sequence<S>{});
      if constexpr (W / S == 4) {
        if (h == 2) part = slot_at<S, 2 * S>(v, std::make_index_sequence<S>{});
        if (h == 3) part = slot_at<S, 3 * S>(v, std::make_index_sequence<S>{});
      }
    }
    store_slot<S, M>(rows[l + S * h] + c, part);
  }
}

// The transpose's step on lane bit b, on vectors i and i + 2^b.
template <int b, std::size_t... t>
[[gnu::always_inline]] inline void swap_lane_bit(vec& x, vec& y, std::index_sequence<t...> /*lanes*/) {
  constexpr int d = 1 << b;
  const vec a = x, c = y;
  x = __builtin_shufflevector(a, c, ((t >> b & 1) == 0 ? static_cast<int>(t) : static_cast<int>(W + t - d))...);
  y = __builtin_shufflevector(a, c, ((t >> b & 1) == 0 ? static_cast<int>(t + d) : static_cast<int>(W + t))...);
}

// The steps on the lane bits below S, on x[0..S): packed rows to columns,
// and back.
template <int S>
[[gnu::always_inline]] inline void transpose_slots(vec* x) {
  if constexpr (S >= 2) {
#pragma GCC unroll 8
    for (int i = 0; i < S; i += 2) swap_lane_bit<0>(x[i], x[i + 1], std::make_index_sequence<W>{});
  }
  if constexpr (S >= 4) {
#pragma GCC unroll 8
    for (int i = 0; i < S; ++i) {
      if ((i & 2) == 0) swap_lane_bit<1>(x[i], x[i + 2], std::make_index_sequence<W>{});
    }
  }
  if constexpr (S >= 8) {
#pragma GCC unroll 8
    for (int i = 0; i < S; ++i) {
      if ((i & 4) == 0) swap_lane_bit<2>(x[i], x[i + 4], std::make_index_sequence<W>{});
    }
  }
  static_assert(S <= 8, "vectors of up to 8 lanes");
}

// Columns [c, c + width) of the W rows as width vectors in v[0..width),
// element l of vector t from rows[l][c + t]: packed pieces loaded, then
// the transpose steps below the slot width.
template <int width, int S = slot_lanes(width)>
[[gnu::always_inline]] inline void gather_packed_columns(const double* const* rows, int c, vec (&v)[S]) {
#pragma GCC unroll 8
  for (int l = 0; l < S; ++l) v[l] = load_packed<S, width>(rows, l, c);
  transpose_slots<S>(v);
}

}  // namespace matrix::detail::MATRIX_PATH
