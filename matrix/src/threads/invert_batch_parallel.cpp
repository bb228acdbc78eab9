// A batch of matrices shared among a team of the pool's workers
// (threads/pool.hpp): the members take runs of whole groups of vector lanes
// from a shared counter as they come free and run the path's batch on each,
// so every matrix gets exactly the operations of its own call whichever
// thread has it.
#include <atomic>
#include <cstdint>

#include "invert.hpp"
#include "isa/table.hpp"
#include "matrix/matrix.hpp"
#include "threads/pool.hpp"

namespace matrix {

namespace {

// The batch in one contiguous range of whole lane groups per member, each
// taken from its front in runs; a member done with its own takes runs from
// the others' ranges in turn. So a member that shares its core with another
// process, or starts late, does less rather than holding the others up by a
// fixed share (measured at n = 16 on 10 threads beside other builds: fixed
// shares ran at 1.4 times one thread's rate), while otherwise every member
// keeps to its own matrices: on a batch that the same team inverts call
// after call, each member finds its range where it left it, in its own
// caches, where runs handed out in turn from one counter moved most of the
// batch to another core at every call. The calling thread, the last member,
// has the last range: the part of a batch it has just written in order that
// is still in its own caches.
struct batch_runs final : detail::team_work {
  simd_path path;
  double** const* ms;
  std::int32_t count, n;
  std::int32_t* pivots_used;
  std::int32_t unit;  // matrices of a lane group
  std::int32_t members = 1;
  std::int64_t groups = 0;
  std::int32_t run_matrices = 1;
  // The first matrix of each member's next run. 64 bits, so that the
  // overshoots past a count near the int32 limit cannot wrap. Side by side:
  // each is taken once a run, some microseconds of work.
  std::atomic<std::int64_t> next[detail::max_pool_workers + 1];

  batch_runs(simd_path p, double** const* matrices, std::int32_t c, std::int32_t order, std::int32_t* pivots)
      : path(p), ms(matrices), count(c), n(order), pivots_used(pivots), unit(detail::row_of(p).vector_doubles) {}

  // The first matrix of member t's range (t = members: the count).
  std::int64_t range_begin(std::int32_t t) const {
    const std::int64_t first = groups * t / members * unit;
    return first < count ? first : count;
  }

  // A run is some microseconds of work (2^17 pairs), and each range has four
  // at least, so that a member's last run, or one taken from it, leaves the
  // others late by a fraction of a share.
  void prepare(std::int32_t team) override {
    constexpr std::int64_t run_pairs = std::int64_t{1} << 17;
    members = team;
    const std::int64_t order = n > 0 ? n : 1;
    const std::int64_t group_pairs = order * order * order * unit;
    groups = (std::int64_t{count} + unit - 1) / unit;
    std::int64_t run = (run_pairs + group_pairs - 1) / group_pairs;
    const std::int64_t most = groups / (std::int64_t{4} * members);
    if (run > most) run = most;
    if (run < 1) run = 1;
    run_matrices = static_cast<std::int32_t>(run * unit);
    for (std::int32_t t = 0; t < members; ++t) next[t].store(range_begin(t), std::memory_order_relaxed);
  }

  // Runs from member t's range until it has none left.
  void take_runs(std::int32_t t) {
    const std::int64_t end = range_begin(t + 1);
    for (;;) {
      const std::int64_t first = next[t].fetch_add(run_matrices, std::memory_order_relaxed);
      if (first >= end) return;
      const auto begin = static_cast<std::int32_t>(first);
      const auto last = static_cast<std::int32_t>(end - first > run_matrices ? first + run_matrices : end);
      invert_matrices_on(path, ms + begin, last - begin, n, pivots_used != nullptr ? pivots_used + begin : nullptr);
    }
  }

  void run(std::int32_t id) override {
    for (std::int32_t k = 0; k < members; ++k) take_runs((id + k) % members);
  }
};

// The batch on a team with the caller as its last member; false, having
// run nothing, where no worker can be had. Its own frame holds the
// members' counters (2 KiB), so that a caller left to invert the batch
// alone does it on no more stack than invert_matrices needs.
[[gnu::noinline]] bool invert_on_team(simd_path path, double** const* ms, std::int32_t count, std::int32_t n,
                                      std::int32_t* pivots_used, std::int32_t threads) {
  batch_runs work(path, ms, count, n, pivots_used);
  return detail::run_on_team(threads, work, true) != 0;
}

}  // namespace

// The caller is one of the team: it wakes threads - 1 workers and takes runs
// at once, so the batch is under way while they wake (a worker parked on an
// idle CPU of this project's KVM guest started 30 to 110 us after the call)
// and the caller's own cache, where a batch it has just written still
// partly is, does work. Where no worker can be had it inverts the whole
// batch itself.
void invert_matrices_parallel_on(simd_path path, double** const* ms, std::int32_t count, std::int32_t n,
                                 std::int32_t* pivots_used, std::int32_t threads) {
  if (count <= 0) return;
  if (threads < 2 || !invert_on_team(path, ms, count, n, pivots_used, threads)) {
    invert_matrices_on(path, ms, count, n, pivots_used);
  }
}

std::int32_t pick_batch_threads(std::int32_t count, std::int32_t n, std::int32_t threads) {
  if (count <= 0) return 1;
  const std::int32_t cpus = usable_hardware_threads();
  if (threads <= 0 || threads > cpus) threads = cpus;
  // Waking a parked worker and waiting for it costs some microseconds: each
  // gets at least this many pairs of work (n^3 per matrix), some tens of
  // microseconds.
  constexpr std::int64_t pairs_per_thread = std::int64_t{1} << 19;
  const std::int64_t order = n > 0 ? n : 1;
  const std::int64_t enough = std::int64_t{count} * order * order * order / pairs_per_thread;
  if (threads > enough) threads = enough > 1 ? static_cast<std::int32_t>(enough) : 1;
  return threads;
}

void invert_matrices_parallel(double** const* ms, std::int32_t count, std::int32_t n, std::int32_t* pivots_used,
                              std::int32_t threads) {
  if (count <= 0) return;
  threads = pick_batch_threads(count, n, threads);
  if (threads <= 1) {
    invert_matrices(ms, count, n, pivots_used);
    return;
  }
  invert_matrices_parallel_on(best_simd_path(), ms, count, n, pivots_used, threads);
}

}  // namespace matrix
