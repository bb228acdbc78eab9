// The threaded inversion's schedule: what the threads share, and each
// worker's part of the blocked inversion, through the chosen path's
// function table. Compiled for the baseline instruction set: the threads and
// everything else from the standard headers live here, and the path's unit
// only ever runs its own phase functions on the ranges given to it.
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
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "fp_environment.hpp"
#include "isa/dispatch.hpp"
#include "isa/path_functions.hpp"
#include "isa/table.hpp"
#include "threads/meeting.hpp"

namespace matrix::detail {

// The part of `units` work units that worker `id` of `workers` takes:
// [begin, end), contiguous, sizes differing by at most one.
struct share {
  std::int32_t begin, end;
};
inline share share_of(std::int32_t units, std::int32_t id, std::int32_t workers) {
  const auto at = [&](std::int32_t w) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(units) * w / workers);
  };
  return {at(id), at(id + 1)};
}

// One worker's claims on the sweep items of its chunks, in a cache line of
// its own. `ready` is the last block whose multipliers pass the worker has done (its
// counters reset before it); `claimed` and `done` count items handed out and
// finished.
struct alignas(largest_cache_line()) lane {
  std::atomic<std::int32_t> ready{-1};
  std::atomic<std::int64_t> claimed{0};
  std::atomic<std::int64_t> done{0};
};

// What the threads share. The caller writes `workers` (and prepares `sync`)
// before it releases them through `go`; worker 0 writes `factors`, which live
// on its stack, before the first meeting, and leaves after the last. The
// block factors and usable counts are written by one thread in phase A and
// read by all after its meeting.
struct schedule {
  meeting sync;
  double** m;
  block_factors* factors = nullptr;
  const path_functions& on;
  std::int32_t kb;  // the path's block pivots
  std::int32_t n;
  std::int32_t workers = 0;
  std::atomic<std::int32_t> go{0};
  std::int32_t usable[2] = {};
  lane* lanes = nullptr;       // one per worker
  std::int32_t processed = 0;  // the usable pivots in all, written by worker 0

  schedule(simd_path path, double** matrix, std::int32_t order)
      : m(matrix), on(functions_of(path)), kb(row_of(path).block_pivots), n(order) {}

  // Worker `id`'s part of the whole inversion.
  void run(std::int32_t id) {
    // A new thread need not start in its creator's environment, nor in the
    // default one.
    const ieee_environment ieee;
    thread_scratch s;
    block_factors own[2];
    go.wait(0, std::memory_order_acquire);
    if (id == 0) factors = own;
    sync.arrive_and_wait();  // `factors` is final from here on
    work(id, s);
    // Worker 0's stack holds the factors until every thread is done.
    sync.arrive_and_wait();
  }

  // The sweep items of worker `owner`'s chunks that are still unclaimed,
  // taken one at a time (the next claimed before the current one runs, so
  // that its rows are asked for meanwhile).
  void take_items(std::int32_t owner, std::int32_t i0, std::int32_t hc, thread_scratch& s) const {
    lane& l = lanes[owner];
    const std::int64_t items = on.update_sweep_items(n, i0, hc, owner, workers);
    std::int64_t item = l.claimed.fetch_add(1, std::memory_order_relaxed);
    while (item < items) {
      const std::int64_t next = l.claimed.fetch_add(1, std::memory_order_relaxed);
      on.update_sweep_item(m, n, i0, hc, owner, workers, item, next < items ? next : -1, &s);
      l.done.fetch_add(1, std::memory_order_release);
      item = next;
    }
  }

  // Phase C's sweep items, the multipliers pass done on this worker's chunks
  // (block k):
  // each worker takes its own chunks' items, then helps any worker whose
  // items are left over, so that a core slowed down by a busy neighbour
  // (or a share of heavier chunks) holds up nobody for long; then, once
  // every item of its chunks is done, by whomever, it runs pass 2 on them.
  void sweep(std::int32_t id, std::int32_t k, std::int32_t i0, std::int32_t hc, const block_factors* f,
             thread_scratch& s) const {
    lanes[id].ready.store(k, std::memory_order_release);
    take_items(id, i0, hc, s);
    for (std::int32_t step = 1; step < workers; ++step) {
      const std::int32_t other = (id + step) % workers;
      // Its multipliers pass (and so its counters' reset) done, in this block.
      if (lanes[other].ready.load(std::memory_order_acquire) == k) take_items(other, i0, hc, s);
    }
    // The helpers finish within an item's time, unless they lost their
    // core: then the wait gives up this one.
    const std::int64_t items = on.update_sweep_items(n, i0, hc, id, workers);
    for (int spins = 0; lanes[id].done.load(std::memory_order_acquire) < items; ++spins) {
      if (spins < 4096) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
    on.update_rows_phase(m, n, i0, hc, row_pass::panel_columns, id, workers, f, &s);
  }

  void work(std::int32_t id, thread_scratch& s) {
    // Worker 1 (if any) takes this block's step 1 while worker 0 finishes
    // the previous one's step 4.
    const std::int32_t eliminator = workers > 1 ? 1 : 0;
    // Columns go in whole strips, so that only the last is ever narrower.
    const std::int32_t strip = on.strip_columns;
    const share cols = share_of((n + strip - 1) / strip, id, workers);
    const std::int32_t c0 = cols.begin * strip;
    const std::int32_t c1 = cols.end * strip < n ? cols.end * strip : n;
    std::int32_t prev_i0 = -1, prev_hc = 0;
    for (std::int32_t i0 = 0, k = 0;; i0 += kb, ++k) {
      block_factors* f = &factors[k % 2];
      block_factors* pf = &factors[(k + 1) % 2];
      const bool more = i0 < n;
      // A.
      if (id == 0 && prev_hc > 0) on.apply_deferred_block_phase(m, n, prev_i0, prev_hc, pf);
      lanes[id].claimed.store(0, std::memory_order_relaxed);
      lanes[id].done.store(0, std::memory_order_relaxed);
      if (id == eliminator && more) usable[k % 2] = on.eliminate_block_phase(m, n, i0, f);
      sync.arrive_and_wait();
      const std::int32_t hc = more ? usable[k % 2] : 0;
      // B.
      if (prev_hc > 0) on.apply_deferred_strips_phase(m, n, prev_i0, prev_hc, c0, c1, pf);
      if (hc > 0) on.eliminate_strips_phase(m, n, i0, hc, c0, c1, f);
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
      on.update_rows_phase(m, n, i0, hc, row_pass::multipliers, id, workers, f, &s);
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

}  // namespace matrix::detail
