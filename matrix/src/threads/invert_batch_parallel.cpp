// A batch of matrices shared among a team of the pool's workers
// (threads/pool.hpp): each member takes a contiguous share of whole groups
// of vector lanes and runs the path's batch on it, so every matrix gets
// exactly the operations of its own call whichever thread has it.
#include <cstdint>

#include "invert.hpp"
#include "isa/table.hpp"
#include "matrix/matrix.hpp"
#include "threads/pool.hpp"

namespace matrix {

namespace {

// The first matrix of share `id` of `parts`, in whole groups of `unit` (the
// vector lanes) so that only the last share has a partial group.
std::int32_t share_begin(std::int32_t count, std::int32_t unit, std::int32_t id, std::int32_t parts) {
  const std::int64_t groups = (std::int64_t{count} + unit - 1) / unit;
  const std::int64_t begin = groups * id / parts * unit;
  return begin < count ? static_cast<std::int32_t>(begin) : count;
}

// The batch cut into as many shares as the team has members, which may be
// fewer than were asked for.
struct batch_shares final : detail::team_work {
  simd_path path;
  double** const* ms;
  std::int32_t count, n;
  std::int32_t* pivots_used;
  std::int32_t unit;
  std::int32_t parts = 1;

  batch_shares(simd_path p, double** const* matrices, std::int32_t c, std::int32_t order, std::int32_t* pivots)
      : path(p), ms(matrices), count(c), n(order), pivots_used(pivots), unit(detail::row_of(p).vector_doubles) {}

  void prepare(std::int32_t members) override { parts = members; }
  void run(std::int32_t id) override {
    const std::int32_t begin = share_begin(count, unit, id, parts);
    const std::int32_t end = share_begin(count, unit, id + 1, parts);
    if (begin < end)
      invert_matrices_on(path, ms + begin, end - begin, n, pivots_used != nullptr ? pivots_used + begin : nullptr);
  }
};

}  // namespace

// The caller hands the shares to the pool and waits; where no worker can be
// had it inverts the whole batch itself.
void invert_matrices_parallel_on(simd_path path, double** const* ms, std::int32_t count, std::int32_t n,
                                 std::int32_t* pivots_used, std::int32_t threads) {
  if (count <= 0) return;
  batch_shares work(path, ms, count, n, pivots_used);
  if (detail::run_on_team(threads < 1 ? 1 : threads, work) == 0) invert_matrices_on(path, ms, count, n, pivots_used);
}

void invert_matrices_parallel(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots_used,
                              std::int32_t threads) {
  if (count <= 0) return;
  const std::int32_t cpus = usable_hardware_threads();
  if (threads <= 0 || threads > cpus) threads = cpus;
  // Waking a parked worker and waiting for it costs some microseconds: each
  // gets at least this many pairs of work (n^3 per matrix), some tens of
  // microseconds.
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
