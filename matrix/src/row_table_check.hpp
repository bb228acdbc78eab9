// The debug build's check that an inversion was given distinct rows.
//
// Every path schedules its reads and writes on the assumption that the n
// rows of the leading block are n separate arrays: where two rows share
// elements (a repeated row pointer, or rows less than n elements apart) the
// blocked paths and the plain loop update the shared elements in different
// orders and give different bits, so such a table is outside the contract.
// Without NDEBUG every entry point checks its table first and ends the
// process, as a failed assert does, with a message naming the two rows;
// with NDEBUG the check is empty.
//
// The inversion allocates nothing, so the check sorts nothing: a table whose
// row addresses rise (or fall) by at least n elements from row to row, as a
// matrix from alloc_matrix or the leading block of a larger one does, is
// passed in one linear scan; any other order gets the pairwise scan, n^2 / 2
// comparisons of addresses, which is a rounding error next to the n^3
// multiply-subtract pairs of an unoptimised inversion.
#pragma once

#include <cstdint>

#if !defined(NDEBUG)
#include <cstdio>
#include <cstdlib>
#endif

namespace matrix::detail {

#if defined(NDEBUG)

inline void check_row_table(double** /*m*/, std::int32_t /*n*/, const char* /*entry*/) {}

#else

// Whether the first n elements of rows a and b share an element.
inline bool rows_overlap(const double* a, const double* b, std::int32_t n) {
  // As integers: comparing pointers into different arrays is undefined.
  const auto x = reinterpret_cast<std::uintptr_t>(a);
  const auto y = reinterpret_cast<std::uintptr_t>(b);
  const std::uintptr_t apart = x < y ? y - x : x - y;
  return apart / sizeof(double) < static_cast<std::uintptr_t>(n);
}

// Whether consecutive rows lie at least n elements apart, all in the same
// direction: then no two rows of the table overlap.
inline bool rows_spaced_in_order(double* const* m, std::int32_t n) {
  bool rising = true, falling = true;
  for (std::int32_t i = 1; i < n && (rising || falling); ++i) {
    const auto x = reinterpret_cast<std::uintptr_t>(m[i - 1]);
    const auto y = reinterpret_cast<std::uintptr_t>(m[i]);
    if (rows_overlap(m[i - 1], m[i], n)) return false;
    rising = rising && x < y;
    falling = falling && x > y;
  }
  return rising || falling;
}

[[noreturn]] inline void report_overlapping_rows(const char* entry, std::int32_t n, std::int32_t i, std::int32_t j,
                                                 const double* a, const double* b) {
  std::fprintf(stderr,
               "matrix::%s: rows %d and %d of the leading %d x %d block share elements (row pointers %p and %p); "
               "an inversion needs distinct rows\n",
               entry, static_cast<int>(i), static_cast<int>(j), static_cast<int>(n), static_cast<int>(n),
               static_cast<const void*>(a), static_cast<const void*>(b));
  std::abort();
}

inline void check_row_table(double** m, std::int32_t n, const char* entry) {
  if (n <= 1 || rows_spaced_in_order(m, n)) return;
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = i + 1; j < n; ++j) {
      if (rows_overlap(m[i], m[j], n)) report_overlapping_rows(entry, n, i, j, m[i], m[j]);
    }
  }
}

#endif

}  // namespace matrix::detail
