// Storage requests whose byte count exceeds PTRDIFF_MAX, the largest object
// there can be: the smallest such counts for each block of a vector or a
// matrix, and the largest counts there are. Each is refused by the library
// itself, before the heap is asked. Rows exist only where a count of the
// signed 32-bit arguments can reach the limit: on 64-bit targets only the
// element block of a matrix can, on 32-bit ones the vector and the row table
// too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace matrix_test {

struct huge_count {
  std::string what;
  bool vector;  // alloc_vector(rows) rather than alloc_matrix(rows, cols)
  std::int32_t rows, cols;
};

template <class T>
std::vector<huge_count> huge_counts() {
  constexpr std::int64_t big = std::numeric_limits<std::int32_t>::max();
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
  // The fewest elements (or row pointers) that no longer fit.
  constexpr std::uint64_t elements = most / sizeof(T) + 1;
  constexpr std::uint64_t pointers = most / sizeof(T*) + 1;
  std::vector<huge_count> counts = {{"the largest counts", false, big, big}};
  if (elements <= static_cast<std::uint64_t>(big)) {
    counts.push_back({"a vector one element too long", true, static_cast<std::int32_t>(elements), 0});
  }
  if (pointers <= static_cast<std::uint64_t>(big)) {
    counts.push_back({"a row table one pointer too long", false, static_cast<std::int32_t>(pointers), 0});
  }
  // With the most rows, the fewest columns that overflow (one column fewer
  // fits); and a square block where one is a power of two.
  const std::uint64_t cols = (elements + big - 1) / big;
  if (cols <= static_cast<std::uint64_t>(big)) {
    counts.push_back({"the most rows, the fewest columns too many", false, big, static_cast<std::int32_t>(cols)});
  }
  std::uint64_t side = 1;
  while (side * side < elements) side *= 2;
  if (side * side == elements && side <= static_cast<std::uint64_t>(big)) {
    const auto s = static_cast<std::int32_t>(side);
    counts.push_back({"a square block one byte too large", false, s, s});
  }
  return counts;
}

}  // namespace matrix_test
