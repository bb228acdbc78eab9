// A batch of matrices shared among threads: each takes a contiguous share
// of whole groups of vector lanes and runs the path's batch on it, so every
// matrix gets exactly the operations of its own call whichever thread has it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "invert.hpp"
#include "isa/table.hpp"
#include "matrix/matrix.hpp"

namespace matrix {

namespace {

// The first matrix of share `id` of `parts`, in whole groups of `unit` (the
// vector lanes) so that only the last share has a partial group.
std::int32_t share_begin(std::int32_t count, std::int32_t unit, std::int32_t id, std::int32_t parts) {
  const std::int64_t groups = (std::int64_t{count} + unit - 1) / unit;
  const std::int64_t begin = groups * id / parts * unit;
  return begin < count ? static_cast<std::int32_t>(begin) : count;
}

void invert_share(simd_path path, double** const* ms, std::int32_t begin, std::int32_t end, std::int32_t n,
                  std::int32_t* pivots_used) {
  if (begin < end)
    invert_matrices_on(path, ms + begin, end - begin, n, pivots_used != nullptr ? pivots_used + begin : nullptr);
}

}  // namespace

// The calling thread takes share 0 itself; a thread the system refuses
// leaves its share and every later one to the calling thread.
void invert_matrices_parallel_on(simd_path path, double** const* ms, std::int32_t count, std::int32_t n,
                                 std::int32_t* pivots_used, std::int32_t threads) {
  if (count <= 0) return;
  if (threads < 1) threads = 1;
  const std::int32_t unit = detail::row_of(path).vector_doubles;
  std::vector<std::thread> started;
  std::int32_t parts = threads;
  try {
    started.reserve(static_cast<std::size_t>(threads - 1));
  } catch (const std::exception&) {
    parts = 1;
  }
  std::int32_t next = 1;  // the first share no thread has taken
  for (; next < parts; ++next) {
    const std::int32_t begin = share_begin(count, unit, next, parts);
    const std::int32_t end = share_begin(count, unit, next + 1, parts);
    try {
      started.emplace_back([=] { invert_share(path, ms, begin, end, n, pivots_used); });
    } catch (const std::exception&) {
      break;
    }
  }
  invert_share(path, ms, 0, share_begin(count, unit, 1, parts), n, pivots_used);
  invert_share(path, ms, share_begin(count, unit, next, parts), count, n, pivots_used);
  for (std::thread& t : started) t.join();
}

void invert_matrices_parallel(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots_used,
                              std::int32_t threads) {
  if (count <= 0) return;
  if (threads <= 0) threads = usable_hardware_threads();
  // A thread costs tens of microseconds to start and join: it gets at least
  // this many pairs of work (n^3 per matrix), about a hundred microseconds.
  constexpr std::int64_t pairs_per_thread = std::int64_t{1} << 19;
  const std::int64_t order = n > 0 ? n : 1;
  const std::int64_t enough = std::int64_t{count} * order * order * order / pairs_per_thread;
  if (threads > enough) threads = enough > 1 ? static_cast<std::int32_t>(enough) : 1;
  if (threads <= 1) {
    invert_matrices(ms, count, n, pivots_used);
    return;
  }
  invert_matrices_parallel_on(best_simd_path(), ms, count, n, pivots_used, threads);
}

}  // namespace matrix
