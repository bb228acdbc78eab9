// The threaded inversion's schedule: what the team shares, and the tasks of
// the blocked inversion, through the chosen path's function table. Compiled
// for the baseline instruction set: the threads and everything else from the
// standard headers live here, and the path's unit only ever runs its own
// phase functions on the ranges given to it.
//
// Every element gets the same operations in the same order whichever thread
// applies them, so the bits are those of invert_matrix at any thread count.
// Per block of pivots the work goes in steps, each a set of independent
// tasks that any member of the team takes as it comes free:
//   A. two serial tasks side by side: the previous block's deferred updates
//      within its own columns (which give its later multipliers), and this
//      block's pivot rows within this block's columns (which give its
//      earlier multipliers and reciprocals);
//   B. column ranges: the previous block's deferred updates and this
//      block's pivot-row strips on the rest of their rows;
//   C. the other rows, the bulk of the work, in interleaved sets of chunks;
//      on wide matrices, whose pivot rows are taken a column sweep at a
//      time, C is pass 0 by chunk sets, then small runs of chunks one
//      sweep at a time, then pass 2 by chunk sets.
// A step is released when the last task of the one before it is done: a
// counter, not a meeting of the whole team, so a member that loses its core
// holds up the others by at most the one task it has taken, and a member
// that comes late finds the work done and catches up. Folding the previous
// block's last step into this block's first two is the look-ahead: the
// deferred updates touch only the previous pivot rows, which this block's
// steps 1 and 2 never read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "fp_environment.hpp"
#include "isa/dispatch.hpp"
#include "isa/path_functions.hpp"
#include "isa/table.hpp"
#include "threads/pool.hpp"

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

// Where the team is, in one word that every member reads at once, so that a
// member that comes late never mixes the fields of two steps: the step
// (five a block: A, B, C's pass 0, its sweeps, its pass 2), the usable
// pivots of this block and the previous one, and the next task to take.
struct position {
  std::uint64_t step;
  std::int32_t hc, prev_hc, next;

  static constexpr std::uint64_t finished = (std::uint64_t{1} << 28) - 1;

  static position of(std::uint64_t word) {
    return {word >> 36, static_cast<std::int32_t>((word >> 29) & 127), static_cast<std::int32_t>((word >> 22) & 127),
            static_cast<std::int32_t>(word & ((1u << 22) - 1))};
  }
  std::uint64_t word() const {
    return step << 36 | static_cast<std::uint64_t>(hc) << 29 | static_cast<std::uint64_t>(prev_hc) << 22 |
           static_cast<std::uint64_t>(next);
  }
};

enum step_kind : std::int32_t { pivot_block = 0, pivot_strips = 1, rows_first = 2, rows_sweeps = 3, rows_last = 4 };

struct schedule final : team_work {
  double** m;
  block_factors* factors = nullptr;  // two, on member 0's stack
  const path_functions& on;
  std::int32_t n;
  std::int32_t kb;
  std::int32_t strip;       // columns of a whole strip
  std::int32_t chunk_rows;  // rows of a chunk
  std::int32_t members = 0;
  std::int32_t processed = 0;  // the usable pivots in all, written by the last step's finisher
  alignas(largest_cache_line()) std::atomic<std::uint64_t> at{0};
  alignas(largest_cache_line()) std::atomic<std::int32_t> done{0};  // tasks of the current step finished
  std::int32_t found = 0;  // this block's usable pivots, from step A to its finisher
  alignas(largest_cache_line()) std::atomic<std::uint32_t> moved{0};  // bumped at every step, for parked members

  schedule(simd_path path, double** matrix, std::int32_t order)
      : m(matrix),
        on(functions_of(path)),
        n(order),
        kb(row_of(path).block_pivots),
        strip(on.strip_columns),
        chunk_rows(row_of(path).tile_rows) {}

  void prepare(std::int32_t team) override {
    members = team;
    // Nothing to take until member 0 has put out the factors.
    at.store(position{position::finished - 1, 0, 0, 0}.word(), std::memory_order_relaxed);
  }

  // The shape of one step's tasks, from the position alone.
  std::int32_t block_start(std::uint64_t step) const { return static_cast<std::int32_t>(step / 5) * kb; }
  std::int32_t block_order(std::int32_t i0) const { return n - i0 < kb ? n - i0 : kb; }
  bool sweeping(const position& p) const { return on.update_rows_by_sweeps(n, block_start(p.step), p.hc); }
  std::int32_t chunks(const position& p) const { return (n - p.hc + chunk_rows - 1) / chunk_rows; }
  std::int32_t strip_tasks() const {
    const std::int32_t strips = (n + strip - 1) / strip;
    return strips < members ? strips : members;
  }
  // Chunk sets: one a member where the rows go by sweeps (pass 0 and pass 2
  // are light), two where one pass does all the work, so that the last to
  // finish is half a member's share late at most.
  std::int32_t chunk_sets(const position& p) const {
    const std::int32_t sets = sweeping(p) ? members : 2 * members;
    const std::int32_t c = chunks(p);
    return sets < c ? sets : c;
  }
  std::int32_t tasks(const position& p) const {
    switch (static_cast<step_kind>(p.step % 5)) {
      case pivot_block:
        return 2;
      case pivot_strips:
        return strip_tasks();
      case rows_first:
      case rows_last:
        return chunk_sets(p);
      case rows_sweeps:
        break;
    }
    const std::int64_t items = sweep_items(p);
    const std::int64_t run = sweep_run(items);
    return static_cast<std::int32_t>((items + run - 1) / run);
  }
  std::int64_t sweep_items(const position& p) const {
    return on.update_sweep_items(n, block_start(p.step), p.hc, 0, 1);
  }
  // A sweep task: a run of four chunks of one sweep, tens of microseconds,
  // or longer runs where a step would have more tasks than `position`
  // counts.
  static std::int64_t sweep_run(std::int64_t items) {
    constexpr std::int64_t most = std::int64_t{1} << 21;
    return items / most >= 4 ? items / most + 1 : 4;
  }

  // The step after p's, all its tasks done; the last step's finisher
  // calls it.
  position next_step(const position& p) const {
    const std::uint64_t k = p.step / 5;
    const std::int32_t i0 = block_start(p.step);
    switch (static_cast<step_kind>(p.step % 5)) {
      case pivot_block: {
        const bool more = i0 < n && !stopped_before(p);
        return {p.step + 1, more ? found : 0, p.prev_hc, 0};
      }
      case pivot_strips:
        if (p.hc == 0) return {position::finished, 0, 0, 0};
        return {p.step + 1, p.hc, p.prev_hc, 0};
      case rows_first:
        if (sweeping(p)) return {p.step + 1, p.hc, p.prev_hc, 0};
        return {(k + 1) * 5, 0, p.hc, 0};
      case rows_sweeps:
        return {p.step + 1, p.hc, p.prev_hc, 0};
      case rows_last:
        break;
    }
    return {(k + 1) * 5, 0, p.hc, 0};
  }
  // Whether the previous block stopped at an unusable pivot, leaving only
  // its deferred updates to do.
  bool stopped_before(const position& p) const {
    const std::int32_t i0 = block_start(p.step);
    return i0 > 0 && p.prev_hc < block_order(i0 - kb);
  }

  // The first step after p's that has tasks, all of p's done, or the end,
  // where `pivots` gets the usable pivots in all. Const, so that a driver
  // other than the pool (the harness's OpenMP and oneTBB ones) may walk the
  // same steps, from position{0, 0, 0, 0} until the end, with tasks(p) and
  // perform(p with each `next`) on its own threads; of the tasks' results
  // only step A's `found` shapes the steps after it.
  position next_busy_step(const position& p, std::int32_t& pivots) const {
    position last = p;
    position q = next_step(p);
    // Steps without a task (no other rows: hc = n) pass at once.
    while (q.step != position::finished && tasks(q) == 0) {
      last = q;
      q = next_step(q);
    }
    if (q.step == position::finished) {
      const std::int32_t i0 = block_start(last.step);
      pivots = i0 < n && !stopped_before(last) ? i0 : i0 - kb + last.prev_hc;
    }
    return q;
  }

  void finish_step(const position& p) {
    const position q = next_busy_step(p, processed);
    done.store(0, std::memory_order_relaxed);
    at.store(q.word(), std::memory_order_release);
    moved.fetch_add(1, std::memory_order_release);
    moved.notify_all();
  }

  void run(std::int32_t id) override {
    // A worker need not be in its caller's environment, nor in the default
    // one.
    const ieee_environment ieee;
    thread_scratch s;
    if (id == 0) {
      block_factors own[2];
      factors = own;
      at.store(position{0, 0, 0, 0}.word(), std::memory_order_release);
      moved.fetch_add(1, std::memory_order_release);
      moved.notify_all();
      work(s);
      // Member 0's stack holds the factors: it leaves last but for those
      // that have nothing more to take.
      return;
    }
    work(s);
  }

  void work(thread_scratch& s) {
    std::uint64_t prepared = position::finished;  // the block whose pass 0 state s holds
    for (;;) {
      std::uint64_t word = at.load(std::memory_order_acquire);
      const position p = position::of(word);
      if (p.step == position::finished) return;
      if (p.step != position::finished - 1 && p.next < tasks(p)) {
        if (!at.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        perform(p, s, prepared);
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks(p)) finish_step(p);
        continue;
      }
      wait_for_step(word);
    }
  }

  // Parks once nothing has come for a while: the step's last tasks take tens
  // of microseconds, waking a halted core about as long again.
  void wait_for_step(std::uint64_t word) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    do {
      for (int i = 0; i < 32; ++i) {
        if (at.load(std::memory_order_acquire) != word) return;
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
    } while (std::chrono::steady_clock::now() < until);
    const std::uint32_t seen = moved.load(std::memory_order_acquire);
    if (at.load(std::memory_order_acquire) != word) return;
    moved.wait(seen, std::memory_order_acquire);
  }

  void perform(const position& p, thread_scratch& s, std::uint64_t& prepared) {
    const std::uint64_t k = p.step / 5;
    const std::int32_t i0 = block_start(p.step);
    const std::int32_t prev_i0 = i0 - kb;
    block_factors* f = &factors[k % 2];
    block_factors* pf = &factors[(k + 1) % 2];
    const std::int32_t task = p.next;
    switch (static_cast<step_kind>(p.step % 5)) {
      case pivot_block:
        if (task == 0) {
          if (p.prev_hc > 0) on.apply_deferred_block_phase(m, n, prev_i0, p.prev_hc, pf);
        } else if (i0 < n && !stopped_before(p)) {
          found = on.eliminate_block_phase(m, n, i0, f);
        }
        return;
      case pivot_strips: {
        // Columns go in whole strips, so that only the last is ever
        // narrower.
        const share cols = share_of((n + strip - 1) / strip, task, strip_tasks());
        const std::int32_t c0 = cols.begin * strip;
        const std::int32_t c1 = cols.end * strip < n ? cols.end * strip : n;
        if (p.prev_hc > 0) on.apply_deferred_strips_phase(m, n, prev_i0, p.prev_hc, c0, c1, pf);
        if (p.hc > 0) on.eliminate_strips_phase(m, n, i0, p.hc, c0, c1, f);
        return;
      }
      case rows_first:
        // Chunks go round the sets: where updates are skipped as the
        // identity (far from the diagonal of the benchmark matrix) the work
        // per row falls with the distance from the block, which contiguous
        // sets would leave to the first.
        // A member's second set of a block reuses the pivot rows' bounds
        // and packed copy that its first made: made again, from rows that
        // other cores wrote, they were half of a set's time at n = 256.
        on.update_rows_phase(m, n, i0, p.hc, prepared == k ? row_pass::more_multipliers : row_pass::multipliers, task,
                             chunk_sets(p), f, &s);
        prepared = k;
        return;
      case rows_sweeps:
      case rows_last:
        break;
    }
    if (prepared != k) {
      // The block's state in s, from a pass 0 over no chunk.
      on.update_rows_phase(m, n, i0, p.hc, row_pass::multipliers, n, 1, f, &s);
      prepared = k;
    }
    if (p.step % 5 == rows_last) {
      on.update_rows_phase(m, n, i0, p.hc, row_pass::panel_columns, task, chunk_sets(p), f, &s);
      return;
    }
    // Sweep-major items of every chunk: a run of them shares its sweep's
    // packed pivot rows.
    const std::int64_t items = sweep_items(p);
    const std::int64_t run = sweep_run(items);
    const std::int64_t first = task * run;
    const std::int64_t last = first + run < items ? first + run : items;
    for (std::int64_t item = first; item < last; ++item) {
      on.update_sweep_item(m, n, i0, p.hc, 0, 1, item, item + 1 < last ? item + 1 : -1, &s);
    }
  }
};

}  // namespace matrix::detail
