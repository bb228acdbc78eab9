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
//      sweep at a time, then pass 2 by chunk sets. On the pool each set
//      stays with one member from block to block, its sweep runs too, and
//      others take them only once idle (`owned`).
// A step is released when the last task of the one before it is done: a
// counter, not a meeting of the whole team, so a member that loses its core
// holds up the others by at most the one task it has taken, and a member
// that comes late finds the work done and catches up. Folding the previous
// block's last step into this block's first two keeps the deferred updates
// from being a step of their own: they touch only the previous pivot rows,
// which this block's steps 1 and 2 never read.
//
// Look-ahead (the steps above are still what tasks / perform / next_step
// give with look_ahead false): while block k's rows step runs, the next
// block's pivot rows go first (their chunks are tasks of their own, one
// set a member but one), beside them block k's deferred chain, and as
// soon as those rows are done the next block's chain and then its strips
// run beside the rest of block k's rows, on whichever members come free.
// What each reads and writes:
//   - the next pivot rows, once block k's rows step has passed over them,
//     are touched by nothing else of block k (which reads only its own
//     pivot rows and writes each chunk's rows), so the next block's chain
//     and strips may work on them and on the other factors (those of block
//     k - 1, whose last readers were block k's steps A and B);
//   - block k's deferred chain reads only its factors' finished rows
//     (which the rows step reads too, and neither writes) and writes the
//     factors' later multipliers (which nothing of the rows step reads) and
//     the pivot rows' block columns, which every rows task reads (their
//     bounds): those it keeps aside, and the next block's strips step puts
//     them in, when all of block k's rows, these chunks' included, are
//     done;
//   - block k's deferred strips write block k's pivot rows, whose every
//     column the rows tasks read, so they too wait for all of the rows
//     where the rows go by sweeps (each sweep packs its columns again);
//     where one pass does all, a rows task reads them only while packing
//     them (the bounds per pivot come from the packed copy), so the
//     strips go, with the chain's kept rows, once every rows task of
//     block k and of the look-ahead has packed and the chain is done,
//     beside the rest of the rows (`arrived`, `strips_at`);
//   - block k + 1's rows step reads all of its pivot rows, so it waits for
//     both its strips and block k's deferred strips.
// The meetings of the look-ahead with the step sequence are counters of
// arrivals, whichever comes last releasing the step: before block k + 1's
// step A (now without a task: the rows step, the look-ahead's rows and the
// deferred chain) and before its rows step (its strips step and the
// look-ahead's strips, and block k's deferred strips where they went
// beside the rows, the strips step then without a task). A stop at an unusable pivot of block k + 1 found
// early changes nothing of block k: its chain leaves that row as it was and
// the strips take only the usable pivots, as steps A and B of that block
// would have. Only whole blocks are followed by a look-ahead; after a
// stop, the steps go as above. A whole last block, which has no next one,
// runs only its deferred chain beside its rows, as a task of their step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where the look-ahead beside block `block`'s rows step is, in one word:
// the next pivot rows' chunks, then the next block's chain, then its
// strips, then nothing.
struct ahead_position {
  std::uint64_t block;
  std::int32_t phase, next;

  enum : std::int32_t { rows = 0, chain = 1, strips = 2, idle = 3 };

  static ahead_position of(std::uint64_t word) {
    return {word >> 24, static_cast<std::int32_t>((word >> 22) & 3),
            static_cast<std::int32_t>(word & ((1u << 22) - 1))};
  }
  std::uint64_t word() const {
    return block << 24 | static_cast<std::uint64_t>(phase) << 22 | static_cast<std::uint64_t>(next);
  }
};

// Takes the lines of [p, p + bytes) out of every core's cache, their values
// kept (written back where changed). On a team the next block's chain
// writes the factors of two blocks before, which every member has read
// since, and a store to a line that other cores hold waits until it is
// taken from them. Measured at n = 256 and 512 on 5 threads (Zen 4 guest,
// a timeline of the tasks), the chain took 52 to 58 us, against 14 with
// factors of its own; copying those into the team's factors took 37 to 44
// us more, and as much again after asking for all their lines with write
// intent, but 3 us the second time and 9 after flushing them. With the
// lines flushed first (3 us for all of them, off the chain's path) the
// chain took 16 to 20 us.
inline void flush_lines(const void* p, std::size_t bytes) {
#if defined(__SSE2__)
  const auto* line = static_cast<const char*>(p);
  const auto* end = line + bytes;
  for (line -= reinterpret_cast<std::uintptr_t>(line) % 64; line < end; line += 64) _mm_clflush(line);
#else
  (void)p;
  (void)bytes;
#endif
}

struct schedule final : team_work {
  // A step's word while it waits for the look-ahead: no task to take.
  static constexpr std::int32_t held = (1 << 22) - 1;

  double** m;
  block_factors* factors = nullptr;  // two, on the host's stack (run)
  double* deferred_rows = nullptr;   // a block's deferred chain's rows, on the host's stack too
  const path_functions& on;
  std::int32_t n;
  std::int32_t kb;
  std::int32_t strip;       // columns of a whole strip
  std::int32_t chunk_rows;  // rows of a chunk
  std::int32_t members = 0;
  bool look_ahead;             // false: the steps one after another, as tasks / perform / next_step give them
  std::int32_t processed = 0;  // the usable pivots in all, written by the last step's finisher
  alignas(largest_cache_line()) std::atomic<std::uint64_t> at{0};
  std::atomic<bool> hosted{false};                                  // taken by the first member to run
  alignas(largest_cache_line()) std::atomic<std::int32_t> done{0};  // tasks of the current step finished
  std::int32_t found = 0;  // this block's usable pivots, from step A to its finisher
  alignas(largest_cache_line()) std::atomic<std::uint32_t> moved{0};  // bumped at every step, for parked members
  alignas(largest_cache_line()) std::atomic<std::uint64_t> ahead_at{0};
  alignas(largest_cache_line()) std::atomic<std::int32_t> ahead_done{0};  // tasks of the look-ahead's phase finished
  std::int32_t ahead_found = 0;  // the next block's usable pivots, from its chain to the strips and the meeting
  // The meetings of the look-ahead with the steps: before the next block's
  // step A, and before its rows step; the step held by the first to come.
  alignas(largest_cache_line()) std::atomic<std::int32_t> before_a{0};
  alignas(largest_cache_line()) std::atomic<std::int32_t> before_rows{0};
  position held_a{}, held_rows{};
  // Where one pass does all the rows' work, block k's deferred strips go
  // as soon as every task of its rows step and of the look-ahead's rows
  // has packed the pivot rows (their last read of them) and its deferred
  // chain is done (`arrived` counts those), beside the rest of the rows:
  // the block and the next strips task, `no_strips` in the block where
  // there are none to take.
  alignas(largest_cache_line()) std::atomic<std::int32_t> arrived{0};
  alignas(largest_cache_line()) std::atomic<std::uint64_t> strips_at{0};
  alignas(largest_cache_line()) std::atomic<std::int32_t> strips_done{0};
  static constexpr std::uint64_t no_strips = (std::uint64_t{1} << 40) - 1;
  static constexpr std::uint64_t strips_word(std::uint64_t block, std::int32_t task) {
    return block << 24 | static_cast<std::uint64_t>(task);
  }
  // Where the rows go by sweeps, the pool keeps each member on the same
  // chunks from block to block (a member's rows were last written by its
  // own core): the chunk set of member `set` has a word of its own, the
  // step it counts for and the next of its tasks, which its member takes
  // first and the others once they have nothing of their own left.
  alignas(largest_cache_line()) std::atomic<std::uint64_t> claims[max_pool_workers];

  schedule(simd_path path, double** matrix, std::int32_t order, bool ahead = true)
      : m(matrix),
        on(functions_of(path)),
        n(order),
        kb(row_of(path).block_pivots),
        strip(on.strip_columns),
        chunk_rows(row_of(path).tile_rows),
        look_ahead(ahead) {}

  void prepare(std::int32_t team) override {
    members = team;
    // Nothing to take until the host has put out the factors.
    hosted.store(false, std::memory_order_relaxed);
    at.store(position{position::finished - 1, 0, 0, 0}.word(), std::memory_order_relaxed);
    ahead_at.store(ahead_position{0, ahead_position::idle, 0}.word(), std::memory_order_relaxed);
    strips_at.store(strips_word(no_strips, 0), std::memory_order_relaxed);
    arrived.store(0, std::memory_order_relaxed);
  }

  // Whether block k's deferred strips go beside its rows (above,
  // `arrived`): block k is whole and has a next block, and one pass does
  // all of its rows' work.
  bool strips_early(std::uint64_t k) const {
    const position r = rows_of_block(k);
    return ahead_next(r) && !sweeping(r);
  }
  // What block k's deferred strips wait for: every rows task of block k,
  // the look-ahead's rows tasks and the deferred chain.
  std::int32_t readers(std::uint64_t k) const {
    const position r = rows_of_block(k);
    return chunk_sets(r) + ahead_tasks(r) + 1;
  }
  std::int32_t strips_tasks(std::uint64_t word) const {
    const std::uint64_t k = word >> 24;
    return k == no_strips ? 0 : strip_tasks(block_start(k * 5));
  }
  // The meeting before block k + 1's rows: its strips step and the
  // look-ahead's strips, and block k's deferred strips where they went
  // beside the rows.
  std::int32_t rows_parties(std::uint64_t k) const { return strips_early(k) ? 3 : 2; }

  // Whether block p's chain and strips ran beside the previous block's
  // rows: that block was whole (no stop), and this one exists.
  bool ahead(const position& p) const {
    const std::int32_t i0 = block_start(p.step);
    return look_ahead && i0 > 0 && i0 < n && !stopped_before(p);
  }
  // Whether the last block's deferred chain is a task of its rows step's
  // first pass, beside the rows, rather than a serial step after them (the
  // tens of microseconds at the end of every call that the whole team
  // waited for): as the look-ahead's is, where a block has a next one.
  bool chain_beside_rows(const position& p) const {
    const std::int32_t i0 = block_start(p.step);
    return look_ahead && i0 + kb >= n && p.hc == block_order(i0);
  }
  // Whether the step at p, past the last block, follows such a chain.
  bool chain_ran_beside(const position& p) const {
    const std::int32_t i0 = block_start(p.step);
    return look_ahead && i0 >= n && i0 > 0 && !stopped_before(p);
  }
  // Whether the rows step at p has the next block's pivot rows go ahead.
  bool ahead_next(const position& p) const {
    const std::int32_t i0 = block_start(p.step);
    return look_ahead && i0 + kb < n && p.hc == kb;
  }
  // The rows step's chunks: those of the next block's pivot rows, [from,
  // to), and the rest.
  std::int32_t all_chunks(const position& p) const { return (n - p.hc + chunk_rows - 1) / chunk_rows; }
  chunk_window ahead_window(const position& p) const {
    const std::int32_t i0 = block_start(p.step);
    const std::int32_t from = i0 / chunk_rows;
    std::int32_t to = (i0 + block_order(i0 + kb) + chunk_rows - 1) / chunk_rows;
    if (to > all_chunks(p)) to = all_chunks(p);
    return {from, to - from};
  }
  chunk_window rest_window(const position& p) const {
    if (!ahead_next(p)) return {};
    const chunk_window w = ahead_window(p);
    const std::int32_t all = all_chunks(p);
    const std::int32_t after = w.rotate + w.limit;
    return {after < all ? after : 0, all - w.limit};
  }
  // One task a member, with the deferred chain beside them: the next chain
  // waits for the last of them.
  std::int32_t ahead_tasks(const position& p) const {
    const std::int32_t c = ahead_window(p).limit;
    const std::int32_t free = members > 1 ? members - 1 : 1;
    return c < free ? c : free;
  }
  // The rows step's position of block k, whole, for the look-ahead beside it.
  position rows_of_block(std::uint64_t k) const { return {k * 5 + rows_first, kb, kb, 0}; }
  // The tasks whose end moves the look-ahead on: all but the deferred
  // chain.
  std::int32_t counted(const ahead_position& a) const {
    return a.phase == ahead_position::rows ? tasks(a) - 1 : tasks(a);
  }
  std::int32_t tasks(const ahead_position& a) const {
    switch (a.phase) {
      case ahead_position::rows:
        return ahead_tasks(rows_of_block(a.block)) + 1;
      case ahead_position::chain:
        return 1;
      case ahead_position::strips:
        return strip_tasks(block_start(rows_of_block(a.block).step) + kb);
      default:
        return 0;
    }
  }

  // The shape of one step's tasks, from the position alone.
  std::int32_t block_start(std::uint64_t step) const { return static_cast<std::int32_t>(step / 5) * kb; }
  std::int32_t block_order(std::int32_t i0) const { return n - i0 < kb ? n - i0 : kb; }
  bool sweeping(const position& p) const { return on.update_rows_by_sweeps(n, block_start(p.step), p.hc); }
  std::int32_t chunks(const position& p) const {
    return ahead_next(p) ? all_chunks(p) - ahead_window(p).limit : all_chunks(p);
  }
  // The pivot rows' strips are shared by whole strips of the columns a
  // step works on: outside block columns [skip, skip + kb), which the phases
  // leave out by themselves, or of all columns where skip is negative (the
  // two kinds of strips of one step, whose left-out blocks differ). Counted
  // from 0 to the left-out block and from its end on, so that a task whose
  // share would fall on it does not go idle (a quarter of the strips at
  // n = 256 on four members).
  struct strip_split {
    std::int32_t left, s0, s1;  // strips before the left-out block [s0, s1)
    std::int32_t units;
  };
  strip_split strips_outside(std::int32_t skip) const {
    if (skip < 0) return {(n + strip - 1) / strip, n, n, (n + strip - 1) / strip};
    const std::int32_t s1 = skip + kb < n ? skip + kb : n;
    const std::int32_t left = (skip + strip - 1) / strip;
    return {left, skip, s1, left + (n - s1 + strip - 1) / strip};
  }
  std::int32_t strip_tasks(std::int32_t skip) const {
    const std::int32_t units = strips_outside(skip).units;
    return units < 1 ? 1 : units < members ? units : members;
  }
  // Task `task`'s columns [c0, c1), the left-out block inside them where
  // the share spans it.
  share strip_columns(std::int32_t skip, std::int32_t task) const {
    const strip_split z = strips_outside(skip);
    const share u = share_of(z.units, task, strip_tasks(skip));
    const auto from = [&](std::int32_t unit) { return unit < z.left ? unit * strip : z.s1 + (unit - z.left) * strip; };
    const auto to = [&](std::int32_t unit) {
      if (unit <= z.left) return unit * strip < z.s0 ? unit * strip : z.s0;
      const std::int32_t c = z.s1 + (unit - z.left) * strip;
      return c < n ? c : n;
    };
    return {from(u.begin), u.begin < u.end ? to(u.end) : from(u.begin)};
  }
  // The left-out block of step p's strips: the previous block's where only
  // its deferred updates go, this block's where only its own strips do.
  std::int32_t strips_skip(const position& p) const {
    if (p.prev_hc > 0 && p.hc > 0) return -1;
    return p.prev_hc > 0 ? block_start(p.step) - kb : block_start(p.step);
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
    if (owned(p)) {
      std::int32_t all = 0;
      for (std::int32_t set = 0; set < chunk_sets(p); ++set) all += owned_tasks(p, set);
      return all;
    }
    switch (static_cast<step_kind>(p.step % 5)) {
      case pivot_block:
        return ahead(p) || chain_ran_beside(p) ? 0 : 2;
      case pivot_strips:
        return ahead(p) && strips_early(p.step / 5 - 1) ? 0 : strip_tasks(strips_skip(p));
      case rows_first:
        return chunk_sets(p) + (chain_beside_rows(p) ? 1 : 0);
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
    return on.update_sweep_items(n, block_start(p.step), p.hc, 0, 1, rest_window(p));
  }
  // A sweep task: a run of four chunks of one sweep, tens of microseconds,
  // or longer runs where a step would have more tasks than `position`
  // counts.
  static std::int64_t sweep_run(std::int64_t items) {
    constexpr std::int64_t most = std::int64_t{1} << 21;
    return items / most >= 4 ? items / most + 1 : 4;
  }

  // Whether the rows step at p goes by owned chunk sets (above, `claims`):
  // only the pool's own walk of the steps, with the look-ahead; the last
  // block's first pass, whose first task is its deferred chain, goes as
  // before.
  bool owned(const position& p) const {
    const std::int32_t kind = static_cast<std::int32_t>(p.step % 5);
    if (!look_ahead || kind < rows_first || !sweeping(p)) return false;
    return kind != rows_first || !chain_beside_rows(p);
  }
  // The first chunk, within the rest window, of member `set`'s chunks:
  // counted so that the member keeps the same chunks as the window turns
  // from block to block (the window starts after the next pivot rows).
  // A chunk that the turn carries from below the block to above it, once a
  // call, changes member then.
  std::int32_t owned_first(const position& p, std::int32_t set) const {
    const std::int32_t sets = chunk_sets(p);
    const std::int32_t f = (set - rest_window(p).rotate) % sets;
    return f < 0 ? f + sets : f;
  }
  // A set's tasks: its whole pass 0 or pass 2, or its sweep items in runs
  // of the same length as the shared runs'.
  std::int32_t owned_tasks(const position& p, std::int32_t set) const {
    if (p.step % 5 != rows_sweeps) return 1;
    const std::int64_t items =
        on.update_sweep_items(n, block_start(p.step), p.hc, owned_first(p, set), chunk_sets(p), rest_window(p));
    const std::int64_t run = sweep_run(sweep_items(p));
    return static_cast<std::int32_t>((items + run - 1) / run);
  }
  static constexpr std::uint64_t claim_of(std::uint64_t step, std::int32_t task) {
    return step << 24 | static_cast<std::uint64_t>(task);
  }
  // A task of the owned step p for member `id`: its own set's next, or
  // else another set's; none (set < 0) when all are taken, `stale` when the
  // team has moved past p.
  struct owned_task {
    std::int32_t set, task;
    bool stale;
  };
  owned_task take_owned(const position& p, std::int32_t id) {
    const std::int32_t sets = chunk_sets(p);
    for (std::int32_t j = 0; j < sets; ++j) {
      const std::int32_t set = (id + j) % sets;
      std::atomic<std::uint64_t>& word = claims[set];
      const std::int32_t count = owned_tasks(p, set);
      std::uint64_t c = word.load(std::memory_order_relaxed);
      for (;;) {
        if (c >> 24 != p.step) return {-1, 0, true};
        const auto task = static_cast<std::int32_t>(c & ((1u << 24) - 1));
        if (task >= count) break;
        if (word.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return {set, task, false};
      }
    }
    return {-1, 0, false};
  }

  // The step after p's, all its tasks done; the last step's finisher
  // calls it.
  position next_step(const position& p) const {
    const std::uint64_t k = p.step / 5;
    const std::int32_t i0 = block_start(p.step);
    switch (static_cast<step_kind>(p.step % 5)) {
      case pivot_block: {
        // Where the chain ran ahead, its count comes at the meeting before
        // the rows.
        const bool more = i0 < n && !stopped_before(p) && !ahead(p);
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
  // where `pivots` gets the usable pivots in all: the steps one after
  // another, without the look-ahead (look_ahead false). Const, so that a
  // driver other than the pool (the harness's OpenMP and oneTBB ones) may
  // walk the same steps, from position{0, 0, 0, 0} until the end, with
  // tasks(p) and perform(p with each `next`) on its own threads; of the
  // tasks' results only step A's `found` shapes the steps after it.
  position next_busy_step(const position& p, std::int32_t& pivots) const {
    position last = p;
    position q = next_step(p);
    // Steps without a task (no other rows: hc = n) pass at once.
    while (q.step != position::finished && tasks(q) == 0) {
      last = q;
      q = next_step(q);
    }
    if (q.step == position::finished) pivots = pivots_before_end(last);
    return q;
  }
  // The usable pivots in all, `last` being the last step before the end.
  std::int32_t pivots_before_end(const position& last) const {
    const std::int32_t i0 = block_start(last.step);
    return i0 < n && !stopped_before(last) ? i0 : i0 - kb + last.prev_hc;
  }

  void publish(const position& q) {
    // The sets' words first: a member that sees q sees them counting q.
    if (q.step != position::finished && q.next != held && owned(q)) {
      for (std::int32_t set = 0; set < chunk_sets(q); ++set) {
        claims[set].store(claim_of(q.step, 0), std::memory_order_relaxed);
      }
    }
    at.store(q.word(), std::memory_order_release);
    moved.fetch_add(1, std::memory_order_release);
    moved.notify_all();
  }
  void publish(const ahead_position& a) {
    ahead_done.store(0, std::memory_order_relaxed);
    ahead_at.store(a.word(), std::memory_order_release);
    moved.fetch_add(1, std::memory_order_release);
    moved.notify_all();
  }
  // True for the last of `parties` to arrive, which goes on.
  static bool last_at(std::atomic<std::int32_t>& meeting, std::int32_t parties) {
    if (meeting.fetch_add(1, std::memory_order_acq_rel) + 1 < parties) return false;
    meeting.store(0, std::memory_order_relaxed);
    return true;
  }
  // Before the next block's step A: the rows step, the look-ahead's rows
  // and the deferred chain beside them.
  static constexpr std::int32_t parties_a = 3;

  void finish_step(const position& p) {
    if (p.step % 5 == pivot_strips && ahead(p)) {
      // The step is put on hold before the arrival counts: the second to
      // arrive may publish the rows step at once.
      held_rows = p;
      publish(position{p.step, p.hc, p.prev_hc, held});
      if (!last_at(before_rows, rows_parties(p.step / 5 - 1))) return;
      rows_after(p);
      return;
    }
    advance(next_step(p), p, false);
  }

  // Block p's strips and its look-ahead both done: its rows, with the
  // chain's count.
  void rows_after(position p) {
    p.hc = ahead_found;
    advance(next_step(p), p, false);
  }

  // Publishes q, or the first step after it that has tasks; `met` where the
  // look-ahead has already met q.
  void advance(position q, position last, bool met) {
    while (q.step != position::finished) {
      if (q.step % 5 == pivot_block && ahead(q) && !met) {
        held_a = q;
        publish(position{q.step, q.hc, q.prev_hc, held});
        if (!last_at(before_a, parties_a)) return;
      }
      met = false;
      if (q.step % 5 == pivot_strips && ahead(q) && strips_early(q.step / 5 - 1)) {
        // Nothing left of the step: the previous block's deferred strips
        // went beside its rows. It meets the look-ahead and them.
        held_rows = q;
        publish(position{q.step, q.hc, q.prev_hc, held});
        if (!last_at(before_rows, 3)) return;
        q.hc = ahead_found;
        last = q;
        q = next_step(q);
        continue;
      }
      // Steps without a task (no other rows: hc = n) pass at once.
      if (q.step % 5 == rows_first && ahead_next(q)) publish(ahead_position{q.step / 5, ahead_position::rows, 0});
      if (tasks(q) > 0) break;
      last = q;
      q = next_step(q);
    }
    if (q.step == position::finished) processed = pivots_before_end(last);
    done.store(0, std::memory_order_relaxed);
    publish(q);
    // Past the last block only its deferred updates are left, tens of
    // microseconds at the orders where a call is short: about what the
    // sleeping caller takes to wake. The step goes out first: the wake is a
    // system call, which on a KVM guest took 30 to 45 us (n = 256, 2
    // threads, a timeline of the tasks), all of it before the last step
    // could start.
    if (q.step != position::finished && block_start(q.step) >= n) wake_caller_soon();
  }

  void finish_ahead(const ahead_position& a) {
    switch (a.phase) {
      case ahead_position::rows:
        publish(ahead_position{a.block, ahead_position::chain, 0});
        if (last_at(before_a, parties_a)) advance(held_a, held_a, true);
        return;
      case ahead_position::chain:
        if (ahead_found > 0) {
          publish(ahead_position{a.block, ahead_position::strips, 0});
          return;
        }
        break;
      default:
        break;
    }
    publish(ahead_position{a.block, ahead_position::idle, 0});
    if (last_at(before_rows, rows_parties(a.block))) rows_after(held_rows);
  }

  // One more of block k's readers of its pivot rows past them; the last
  // lets its deferred strips go.
  void arrive(std::uint64_t k) {
    if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 < readers(k)) return;
    arrived.store(0, std::memory_order_relaxed);
    strips_done.store(0, std::memory_order_relaxed);
    strips_at.store(strips_word(k, 0), std::memory_order_release);
    moved.fetch_add(1, std::memory_order_release);
    moved.notify_all();
  }

  // A task of block k's deferred strips beside its rows: as the next
  // block's strips step would have done them, its share of the deferred
  // chain's rows and of the columns outside the block.
  void perform_strips(std::uint64_t k, std::int32_t task) const {
    const std::int32_t i0 = block_start(k * 5);
    const std::int32_t tasks = strip_tasks(i0);
    const share rows = share_of(kb - 1, task, tasks);
    for (std::int32_t a = rows.begin; a < rows.end; ++a) {
      const double* from = deferred_rows + static_cast<std::ptrdiff_t>(a) * max_block_pivots;
      double* to = m[i0 + a] + i0;
      for (std::int32_t k2 = 0; k2 < kb; ++k2) to[k2] = from[k2];
    }
    const share cols = strip_columns(i0, task);
    on.apply_deferred_strips_phase(m, n, i0, kb, cols.begin, cols.end, &factors[k % 2]);
  }

  void finish_strips() {
    strips_at.store(strips_word(no_strips, 0), std::memory_order_release);
    if (last_at(before_rows, 3)) rows_after(held_rows);
  }

  void run(std::int32_t id) override {
    // A worker need not be in its caller's environment, nor in the default
    // one.
    const ieee_environment ieee;
    thread_scratch s;
    // The first member to run keeps the factors on its stack and opens the
    // first step, whichever it is: a member whose wake comes late (some
    // milliseconds, now and then, on a shared KVM guest) then holds up
    // nothing, where a fixed host would hold up the whole call.
    if (!hosted.exchange(true, std::memory_order_relaxed)) {
      block_factors own[2];
      alignas(largest_cache_line()) double own_rows[max_block_pivots * max_block_pivots];
      factors = own;
      deferred_rows = own_rows;
      at.store(position{0, 0, 0, 0}.word(), std::memory_order_release);
      moved.fetch_add(1, std::memory_order_release);
      moved.notify_all();
      work(s, id);
      // The host's stack holds the factors: it leaves last but for those
      // that have nothing more to take.
      return;
    }
    work(s, id);
  }

  void work(thread_scratch& s, std::int32_t id) {
    std::uint64_t prepared = position::finished;  // the block whose pass 0 state s holds
    for (;;) {
      // The look-ahead's tasks first: the next block's chain waits on them.
      std::uint64_t side = ahead_at.load(std::memory_order_acquire);
      const ahead_position a = ahead_position::of(side);
      if (a.next < tasks(a)) {
        if (!ahead_at.compare_exchange_weak(side, side + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
          continue;
        }
        perform(a, s, prepared);
        if (a.phase == ahead_position::rows && a.next == 0) {
          // The deferred chain holds up only the next step A, not the
          // look-ahead's chain.
          if (last_at(before_a, parties_a)) advance(held_a, held_a, true);
        } else if (ahead_done.fetch_add(1, std::memory_order_acq_rel) + 1 == counted(a)) {
          finish_ahead(a);
        }
        continue;
      }
      // Then the deferred strips beside the rows: the next block's rows
      // wait on them.
      std::uint64_t lane = strips_at.load(std::memory_order_acquire);
      if (static_cast<std::int32_t>(lane & ((1u << 24) - 1)) < strips_tasks(lane)) {
        if (!strips_at.compare_exchange_weak(lane, lane + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
          continue;
        }
        const std::uint64_t k = lane >> 24;
        perform_strips(k, static_cast<std::int32_t>(lane & ((1u << 24) - 1)));
        if (strips_done.fetch_add(1, std::memory_order_acq_rel) + 1 == strips_tasks(lane)) finish_strips();
        continue;
      }
      std::uint64_t word = at.load(std::memory_order_acquire);
      const position p = position::of(word);
      if (p.step == position::finished) return;
      if (p.step != position::finished - 1 && owned(p)) {
        const owned_task t = take_owned(p, id);
        if (t.stale) continue;
        if (t.set >= 0) {
          perform_owned(p, t, s, prepared);
          if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks(p)) finish_step(p);
          continue;
        }
      } else if (p.step != position::finished - 1 && p.next < tasks(p)) {
        if (!at.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        perform(p, s, prepared);
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks(p)) finish_step(p);
        continue;
      }
      wait_for_step(word, side, lane);
    }
  }

  // Parks once nothing has come for a while: the step's last tasks take tens
  // of microseconds, waking a halted core about as long again.
  void wait_for_step(std::uint64_t word, std::uint64_t side, std::uint64_t lane) const {
    const auto moved_on = [&] {
      return at.load(std::memory_order_acquire) != word || ahead_at.load(std::memory_order_acquire) != side ||
             strips_at.load(std::memory_order_acquire) != lane;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    do {
      for (int i = 0; i < 32; ++i) {
        if (moved_on()) return;
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
    } while (std::chrono::steady_clock::now() < until);
    const std::uint32_t seen = moved.load(std::memory_order_acquire);
    if (moved_on()) return;
    moved.wait(seen, std::memory_order_acquire);
  }

  // A task of the look-ahead beside block a.block's rows step.
  void perform(const ahead_position& a, thread_scratch& s, std::uint64_t& prepared) {
    const position p = rows_of_block(a.block);
    const std::int32_t i0 = block_start(p.step);
    const std::int32_t task = a.next;
    block_factors* f = &factors[a.block % 2];
    block_factors* next_f = &factors[(a.block + 1) % 2];
    switch (a.phase) {
      case ahead_position::rows: {
        if (task == 0) {
          // Block k's deferred chain needs only its own chain's rows (in
          // the factors): it runs now, its rows kept aside until the rows
          // step, which reads them in the matrix, is done.
          on.apply_deferred_block_phase(m, n, i0, kb, f, deferred_rows);
          // The next chain's factors, whose last readers were block k - 1's
          // tasks, out of the members' caches while the next pivot rows are
          // still being done (flush_lines).
          if (members > 1) flush_lines(next_f, sizeof *next_f);
          if (strips_early(a.block)) arrive(a.block);
          return;
        }
        // Every pass of these chunks, so that the next block's chain may
        // start on them.
        const chunk_window w = ahead_window(p);
        const std::int32_t stride = ahead_tasks(p);
        const std::int32_t set = task - 1;
        if (strips_early(a.block)) {
          pack_then_arrive(p, s, prepared);
        }
        on.update_rows_phase(m, n, i0, kb, prepared == a.block ? row_pass::more_multipliers : row_pass::multipliers,
                             set, stride, w, f, &s);
        prepared = a.block;
        if (!sweeping(p)) return;
        const std::int64_t items = on.update_sweep_items(n, i0, kb, set, stride, w);
        for (std::int64_t item = 0; item < items; ++item) {
          on.update_sweep_item(m, n, i0, kb, set, stride, w, item, item + 1 < items ? item + 1 : -1, &s);
        }
        on.update_rows_phase(m, n, i0, kb, row_pass::panel_columns, set, stride, w, f, &s);
        return;
      }
      case ahead_position::chain:
        ahead_found = on.eliminate_block_phase(m, n, i0 + kb, next_f);
        return;
      default: {
        const share cols = strip_columns(i0 + kb, task);
        on.eliminate_strips_phase(m, n, i0 + kb, ahead_found, cols.begin, cols.end, next_f);
        return;
      }
    }
  }

  // Block p's pivot rows packed (and bounded) in s, where they are not yet,
  // by a pass over no chunk; then this task reads them no more.
  void pack_then_arrive(const position& p, thread_scratch& s, std::uint64_t& prepared) {
    const std::uint64_t k = p.step / 5;
    if (prepared != k) {
      on.update_rows_phase(m, n, block_start(p.step), p.hc, row_pass::multipliers, n, 1, {}, &factors[k % 2], &s);
      prepared = k;
    }
    arrive(k);
  }

  // Task t of the owned rows step p: the same passes and sweep items of
  // the same chunks as the shared tasks' (perform below), by set.
  void perform_owned(const position& p, const owned_task& t, thread_scratch& s, std::uint64_t& prepared) const {
    const std::uint64_t k = p.step / 5;
    const std::int32_t first = owned_first(p, t.set);
    if (p.step % 5 == rows_first) {
      on.update_rows_phase(m, n, block_start(p.step), p.hc,
                           prepared == k ? row_pass::more_multipliers : row_pass::multipliers, first, chunk_sets(p),
                           rest_window(p), &factors[k % 2], &s);
      prepared = k;
      return;
    }
    perform_rows_after_first(p, first, chunk_sets(p), t.task, s, prepared);
  }

  // Pass 2 of the chunks first, first + sets, ... of p's rows, or run
  // `task` of their sweep items, shared tasks and owned ones alike.
  void perform_rows_after_first(const position& p, std::int32_t first, std::int32_t sets, std::int32_t task,
                                thread_scratch& s, std::uint64_t& prepared) const {
    const std::uint64_t k = p.step / 5;
    const std::int32_t i0 = block_start(p.step);
    const block_factors* f = &factors[k % 2];
    const chunk_window w = rest_window(p);
    if (prepared != k) {
      // The block's state in s, from a pass 0 over no chunk.
      on.update_rows_phase(m, n, i0, p.hc, row_pass::multipliers, n, 1, {}, f, &s);
      prepared = k;
    }
    if (p.step % 5 == rows_last) {
      on.update_rows_phase(m, n, i0, p.hc, row_pass::panel_columns, first, sets, w, f, &s);
      return;
    }
    // Sweep-major items of the chunks: a run of them shares its sweep's
    // packed pivot rows. Runs are as long as the shared step's.
    const std::int64_t items = on.update_sweep_items(n, i0, p.hc, first, sets, w);
    const std::int64_t run = sweep_run(sweep_items(p));
    const std::int64_t from = task * run;
    const std::int64_t last = from + run < items ? from + run : items;
    for (std::int64_t item = from; item < last; ++item) {
      on.update_sweep_item(m, n, i0, p.hc, first, sets, w, item, item + 1 < last ? item + 1 : -1, &s);
    }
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
          if (p.prev_hc > 0) on.apply_deferred_block_phase(m, n, prev_i0, p.prev_hc, pf, nullptr);
        } else if (i0 < n && !stopped_before(p) && !ahead(p)) {
          found = on.eliminate_block_phase(m, n, i0, f);
        }
        return;
      case pivot_strips: {
        // Columns go in whole strips, so that only the last on either side
        // of the left-out block is ever narrower.
        const std::int32_t skip = strips_skip(p);
        const share cols = strip_columns(skip, task);
        const std::int32_t c0 = cols.begin;
        const std::int32_t c1 = cols.end;
        if (ahead(p) || chain_ran_beside(p)) {
          // The previous block's deferred chain ran beside its rows: its
          // rows' block columns, the last row's excepted, go in now.
          const std::int32_t order = block_order(prev_i0);
          const share rows = share_of(order - 1, task, strip_tasks(skip));
          for (std::int32_t a = rows.begin; a < rows.end; ++a) {
            const double* from = deferred_rows + static_cast<std::ptrdiff_t>(a) * max_block_pivots;
            double* to = m[prev_i0 + a] + prev_i0;
            for (std::int32_t k2 = 0; k2 < order; ++k2) to[k2] = from[k2];
          }
        }
        if (p.prev_hc > 0) on.apply_deferred_strips_phase(m, n, prev_i0, p.prev_hc, c0, c1, pf);
        if (p.hc > 0) on.eliminate_strips_phase(m, n, i0, p.hc, c0, c1, f);
        return;
      }
      case rows_first: {
        // The last block's deferred chain (chain_beside_rows) is the first
        // task, taken before any chunk set, so that the longest goes first;
        // its rows' block columns, which every rows task reads, are kept
        // aside until the strips step after the rows.
        const bool chain = chain_beside_rows(p);
        if (chain && task == 0) {
          on.apply_deferred_block_phase(m, n, i0, p.hc, f, deferred_rows);
          return;
        }
        const std::int32_t set = chain ? task - 1 : task;
        if (strips_early(k) && p.hc == kb) pack_then_arrive(p, s, prepared);
        // Chunks go round the sets: where updates are skipped as the
        // identity (far from the diagonal of the benchmark matrix) the work
        // per row falls with the distance from the block, which contiguous
        // sets would leave to the first.
        // A member's second set of a block reuses the pivot rows' bounds
        // and packed copy that its first made: made again, from rows that
        // other cores wrote, they were half of a set's time at n = 256.
        on.update_rows_phase(m, n, i0, p.hc, prepared == k ? row_pass::more_multipliers : row_pass::multipliers, set,
                             chunk_sets(p), rest_window(p), f, &s);
        prepared = k;
        return;
      }
      case rows_last:
        // Pass 2 by chunk sets.
        perform_rows_after_first(p, task, chunk_sets(p), 0, s, prepared);
        return;
      case rows_sweeps:
        // Every chunk's sweep items, a run a task.
        perform_rows_after_first(p, 0, 1, task, s, prepared);
        return;
    }
  }
};

}  // namespace matrix::detail
