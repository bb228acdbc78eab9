// The definitions of small_entries.hpp, included by each path's build after
// blocked.hpp and the small schedules, inside its namespace.

std::int32_t invert_small(double** m, std::int32_t n) {
  return invert_small_matrix(m, n);
}

// The matrix's own call below the lanes' orders is the small schedule or the
// blocked one, as dispatch would choose.
void invert_batch(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots) {
  if (n <= largest_lane_order) {
    invert_small_batch(ms, count, n, pivots);
    return;
  }
  for (std::int32_t b = 0; b < count; ++b) {
    const std::int32_t used =
        n < shape.smallest_blocked_order ? invert_small_matrix(ms[b], n) : invert_blocked_matrix(ms[b], n);
    if (pivots != nullptr) pivots[b] = used;
  }
}
