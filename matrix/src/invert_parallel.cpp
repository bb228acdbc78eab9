// The blocked inversion shared among threads. Compiled for the baseline
// instruction set: the threads, the barrier and everything else from the
// standard headers live here, and the chosen path's build only ever runs its
// own phase functions on the ranges given to it.
//
// Every element gets the same operations in the same order whichever thread
// applies them, so the bits are those of invert_matrix at any thread count.
// Per block of pivots, three phases end at a barrier each:
//   A. serial, on two threads at once: the previous block's deferred
//      updates within its own columns (which give its later multipliers),
//      and this block's pivot rows within this block's columns (which give
//      its earlier multipliers and reciprocals);
//   B. split by columns: the previous block's deferred updates and this
//      block's pivot-row strips on the rest of their rows;
//   C. split by rows: every other row's update, the bulk of the work; on
//      wide matrices, whose pivot rows are taken a column sweep at a time,
//      the threads help each other with the sweeps.
// Folding the previous block's last step into this block's first two is the
// look-ahead: the deferred updates touch only the previous pivot rows, which
// this block's steps 1 and 2 never read, and it saves two barriers a block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "fp_environment.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "path_shapes.hpp"
#include "paths.hpp"
#include "thread_pool.hpp"

namespace matrix {

namespace {

// The threads meet three times a block, after phases whose lengths differ by
// tens of microseconds between threads. std::barrier (libstdc++ 12) puts a
// waiting thread to sleep almost at once, and on a virtual machine waking a
// halted core costs about as much again: measured on this project's KVM
// guest, 6 threads with 100 or 200 us of work between meetings took 456 us
// a round with it and 234-287 us with this barrier, which spins a while
// before it sleeps. A thread that waits longer than that, or one of more
// threads than the process has cores, sleeps as std::barrier would.
// Aligned, and so padded, to a cache line of its own: apart from what the
// threads only read, which the line's traffic would otherwise slow down.
class alignas(64) meeting {
 public:
  // Before any thread arrives.
  void prepare(std::int32_t count, bool spin) {
    count_ = count;
    spin_ = spin;
  }

  void arrive_and_wait() {
    const std::uint32_t round = round_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      // The last to arrive starts the next round; nobody can arrive for it
      // before seeing the round change, which follows the reset.
      arrived_.store(0, std::memory_order_relaxed);
      round_.store(round + 1, std::memory_order_release);
      round_.notify_all();
      return;
    }
    if (spin_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      do {
        for (int i = 0; i < 16; ++i) {
          if (round_.load(std::memory_order_acquire) != round) return;
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
        }
      } while (std::chrono::steady_clock::now() < until);
    }
    while (round_.load(std::memory_order_acquire) == round) round_.wait(round, std::memory_order_acquire);
  }

 private:
  std::atomic<std::int32_t> arrived_{0};
  std::atomic<std::uint32_t> round_{0};
  std::int32_t count_ = 1;
  bool spin_ = false;
};

// One path's phase functions behind a switch, so the schedule below is
// written once for all of them.
struct phases {
  simd_path path;

#if defined(__x86_64__)
#define MATRIX_ON_PATH(call)       \
  switch (path) {                  \
    case simd_path::avx512:        \
      return detail::avx512::call; \
    case simd_path::avx2:          \
      return detail::avx2::call;   \
    case simd_path::baseline:      \
      break;                       \
  }                                \
  return detail::baseline::call
#else
#define MATRIX_ON_PATH(call) return detail::baseline::call
#endif

  std::int32_t strip_columns() const {
    MATRIX_ON_PATH(strip_columns());
  }
  std::int32_t eliminate_block(double** m, std::int32_t n, std::int32_t i0, detail::block_factors* f) const {
    MATRIX_ON_PATH(eliminate_block_phase(m, n, i0, f));
  }
  void eliminate_strips(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0, std::int32_t c1,
                        const detail::block_factors* f) const {
    MATRIX_ON_PATH(eliminate_strips_phase(m, n, i0, hc, c0, c1, f));
  }
  bool update_rows_by_sweeps(std::int32_t n, std::int32_t i0, std::int32_t hc) const {
    MATRIX_ON_PATH(update_rows_by_sweeps(n, i0, hc));
  }
  void update_rows(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t pass, std::int32_t first,
                   std::int32_t stride, const detail::block_factors* f, detail::thread_scratch* s) const {
    MATRIX_ON_PATH(update_rows_phase(m, n, i0, hc, pass, first, stride, f, s));
  }
  std::int64_t sweep_items(std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first,
                           std::int32_t stride) const {
    MATRIX_ON_PATH(update_sweep_items(n, i0, hc, first, stride));
  }
  void sweep_item(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t first, std::int32_t stride,
                  std::int64_t item, std::int64_t next, detail::thread_scratch* s) const {
    MATRIX_ON_PATH(update_sweep_item(m, n, i0, hc, first, stride, item, next, s));
  }
  void defer_block(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, detail::block_factors* f) const {
    MATRIX_ON_PATH(defer_block_phase(m, n, i0, hc, f));
  }
  void defer_strips(double** m, std::int32_t n, std::int32_t i0, std::int32_t hc, std::int32_t c0, std::int32_t c1,
                    const detail::block_factors* f) const {
    MATRIX_ON_PATH(defer_strips_phase(m, n, i0, hc, c0, c1, f));
  }
#undef MATRIX_ON_PATH
};

// The part of `units` work units that worker `id` of `workers` takes:
// [begin, end), contiguous, sizes differing by at most one.
struct share {
  std::int32_t begin, end;
};
share share_of(std::int32_t units, std::int32_t id, std::int32_t workers) {
  const auto at = [&](std::int32_t w) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(units) * w / workers);
  };
  return {at(id), at(id + 1)};
}

// One worker's claims on the sweep items of its chunks, in a cache line of
// its own. `ready` is the last block whose pass 0 the worker has done (its
// counters reset before it); `claimed` and `done` count items handed out and
// finished.
struct alignas(64) lane {
  std::atomic<std::int32_t> ready{-1};
  std::atomic<std::int64_t> claimed{0};
  std::atomic<std::int64_t> done{0};
};

// What the team shares. prepare() writes `workers` (and prepares `sync`)
// before any member starts; worker 0 writes `factors` and `lanes`, which
// live on its stack, before the first meeting, and leaves after the last.
// The block factors and usable counts are written by one thread in phase A
// and read by all after its meeting.
struct schedule final : detail::team_work {
  meeting sync;
  double** m;
  detail::block_factors* factors = nullptr;
  phases on;
  std::int32_t n;
  std::int32_t workers = 0;
  std::int32_t usable[2] = {};
  lane* lanes = nullptr;       // one per worker
  std::int32_t processed = 0;  // the usable pivots in all, written by worker 0

  schedule(simd_path path, double** matrix, std::int32_t order) : m(matrix), on{path}, n(order) {}

  void prepare(std::int32_t members) override {
    workers = members;
    sync.prepare(members, members <= usable_hardware_threads());
  }

  // Worker `id`'s part of the whole inversion.
  void run(std::int32_t id) override {
    // A worker need not be in its caller's environment, nor in the default
    // one.
    const detail::ieee_environment ieee;
    detail::thread_scratch s;
    if (id == 0) {
      detail::block_factors own[2];
      lane own_lanes[detail::max_pool_workers];
      factors = own;
      lanes = own_lanes;
      sync.arrive_and_wait();  // `factors` and `lanes` are final from here on
      work(id, s);
      // Worker 0's stack holds them until every thread is done.
      sync.arrive_and_wait();
      return;
    }
    sync.arrive_and_wait();
    work(id, s);
    sync.arrive_and_wait();
  }

  // The sweep items of worker `owner`'s chunks that are still unclaimed,
  // taken one at a time (the next claimed before the current one runs, so
  // that its rows are asked for meanwhile).
  void take_items(std::int32_t owner, std::int32_t i0, std::int32_t hc, detail::thread_scratch& s) const {
    lane& l = lanes[owner];
    const std::int64_t items = on.sweep_items(n, i0, hc, owner, workers);
    std::int64_t item = l.claimed.fetch_add(1, std::memory_order_relaxed);
    while (item < items) {
      const std::int64_t next = l.claimed.fetch_add(1, std::memory_order_relaxed);
      on.sweep_item(m, n, i0, hc, owner, workers, item, next < items ? next : -1, &s);
      l.done.fetch_add(1, std::memory_order_release);
      item = next;
    }
  }

  // Phase C's sweep items, pass 0 done on this worker's chunks (block k):
  // each worker takes its own chunks' items, then helps any worker whose
  // items are left over, so that a core slowed down by a busy neighbour
  // (or a share of heavier chunks) holds up nobody for long; then, once
  // every item of its chunks is done, by whomever, it runs pass 2 on them.
  void sweep(std::int32_t id, std::int32_t k, std::int32_t i0, std::int32_t hc, const detail::block_factors* f,
             detail::thread_scratch& s) const {
    lanes[id].ready.store(k, std::memory_order_release);
    take_items(id, i0, hc, s);
    for (std::int32_t step = 1; step < workers; ++step) {
      const std::int32_t other = (id + step) % workers;
      // Its pass 0 (and so its counters' reset) done, in this block.
      if (lanes[other].ready.load(std::memory_order_acquire) == k) take_items(other, i0, hc, s);
    }
    // The helpers finish within an item's time, unless they lost their
    // core: then the wait gives up this one.
    const std::int64_t items = on.sweep_items(n, i0, hc, id, workers);
    for (int spins = 0; lanes[id].done.load(std::memory_order_acquire) < items; ++spins) {
      if (spins < 4096) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
    on.update_rows(m, n, i0, hc, 2, id, workers, f, &s);
  }

  void work(std::int32_t id, detail::thread_scratch& s) {
    const std::int32_t kb = detail::shape_of(on.path).block_pivots;
    // Worker 1 (if any) takes this block's step 1 while worker 0 finishes
    // the previous one's step 4.
    const std::int32_t eliminator = workers > 1 ? 1 : 0;
    // Columns go in whole strips, so that only the last is ever narrower.
    const std::int32_t strip = on.strip_columns();
    const share cols = share_of((n + strip - 1) / strip, id, workers);
    const std::int32_t c0 = cols.begin * strip;
    const std::int32_t c1 = cols.end * strip < n ? cols.end * strip : n;
    std::int32_t prev_i0 = -1, prev_hc = 0;
    for (std::int32_t i0 = 0, k = 0;; i0 += kb, ++k) {
      detail::block_factors* f = &factors[k % 2];
      detail::block_factors* pf = &factors[(k + 1) % 2];
      const bool more = i0 < n;
      // A.
      if (id == 0 && prev_hc > 0) on.defer_block(m, n, prev_i0, prev_hc, pf);
      lanes[id].claimed.store(0, std::memory_order_relaxed);
      lanes[id].done.store(0, std::memory_order_relaxed);
      if (id == eliminator && more) usable[k % 2] = on.eliminate_block(m, n, i0, f);
      sync.arrive_and_wait();
      const std::int32_t hc = more ? usable[k % 2] : 0;
      // B.
      if (prev_hc > 0) on.defer_strips(m, n, prev_i0, prev_hc, c0, c1, pf);
      if (hc > 0) on.eliminate_strips(m, n, i0, hc, c0, c1, f);
      if (hc == 0) {
        // Nothing is left to do, and every thread knows it.
        if (id == 0) processed = more ? i0 : prev_i0 + prev_hc;
        return;
      }
      sync.arrive_and_wait();
      // C. Chunks go round the threads: where updates are skipped as the
      // identity (far from the diagonal of the benchmark matrix) the work
      // per row falls with the distance from the block, which contiguous
      // shares would leave to the threads nearest it. A thread keeps its
      // chunks from block to block, and so their rows in its own caches.
      on.update_rows(m, n, i0, hc, 0, id, workers, f, &s);
      if (on.update_rows_by_sweeps(n, i0, hc)) sweep(id, k, i0, hc, f, s);
      sync.arrive_and_wait();
      const std::int32_t b = n - i0 < kb ? n - i0 : kb;
      prev_i0 = i0;
      prev_hc = hc;
      // After an unusable pivot only this block's step 4 remains: the next
      // round does it and finds no block to start.
      if (hc < b) i0 = n - kb;
    }
  }
};

}  // namespace

// The caller only hands the work to the pool and waits for it, so that its
// own stack needs no more than a small frame, whatever the order, unless no
// worker can be had: then it inverts alone.
std::int32_t invert_matrix_parallel_on(simd_path path, double** m, std::int32_t n, std::int32_t threads) {
  if (n <= 0) return 0;
  schedule plan(path, m, n);
  if (detail::run_on_team(threads < 1 ? 1 : threads, plan) == 0) return invert_matrix_on(path, m, n);
  return plan.processed;
}

std::int32_t usable_hardware_threads() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  const unsigned count = std::thread::hardware_concurrency();
  return count > 0 ? static_cast<std::int32_t>(count) : 1;
}

std::int32_t try_invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads) {
  const std::int32_t cpus = usable_hardware_threads();
  if (threads <= 0) threads = cpus;
  // Measured on the AVX2 path (this project's 15-vCPU KVM guest, AMD Zen 3,
  // shared with other builds, load about 13; general matrices, medians of
  // 11): with the workers parked rather than started, handing them an
  // order of 128 already gains (0.57 ms alone, 0.47 on 4 to 12 threads),
  // and below it nothing does; 192 rows took 0.77 ms on 8 threads, 0.90 on
  // 4; 256 rows 0.99 ms on 10, 1.16 on 8, 1.35 on 4. So each thread gets at
  // least 24 rows.
  constexpr std::int32_t smallest_parallel_order = 128;
  constexpr std::int32_t rows_per_thread = 24;
  if (threads > n / rows_per_thread) threads = n / rows_per_thread;
  if (threads > cpus) threads = cpus;
  if (n < smallest_parallel_order || threads <= 1) return try_invert_matrix(m, n);
  return invert_matrix_parallel_on(best_simd_path(), m, n, threads);
}

void invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads) {
  static_cast<void>(try_invert_matrix_parallel(m, n, threads));
}

}  // namespace matrix
