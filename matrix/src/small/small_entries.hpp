// The small-order entries of one path's build, declared inside its namespace
// by paths.hpp and defined by small_entries_impl.hpp in that build.

// One matrix of order 1 <= n below the path's blocked order: the usable
// pivots, as the plain loop's.
std::int32_t invert_small(double** m, std::int32_t n);
// count >= 1 matrices of order n >= 1, each as its own call would leave it;
// pivots, unless null, receives each one's usable pivots.
void invert_batch(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots);
