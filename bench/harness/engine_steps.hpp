// What the harness's engines (engines.hpp) take of the threaded inversion's
// schedule, all in this one place: its steps, their task counts, the tasks
// themselves and the step after each, as the library's pool runs them
// (matrix/src/threads/schedule.hpp). The engines decide only which thread
// runs which task and how a step waits for the one before.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fp_environment.hpp"
#include "invert.hpp"
#include "isa/path_functions.hpp"
#include "threads/schedule.hpp"

namespace harness {

// The state of `threads` engine threads: each its own scratch and the block
// whose row-step state that scratch holds, as a pool member keeps them on
// its stack; the two blocks' factors. Made once, outside the timed calls.
class schedule_steps {
 public:
  using position = matrix::detail::position;

  explicit schedule_steps(std::int32_t threads)
      : threads_(threads),
        scratch_(std::make_unique<matrix::detail::thread_scratch[]>(static_cast<std::size_t>(threads))),
        factors_(std::make_unique<matrix::detail::block_factors[]>(2)),
        prepared_(static_cast<std::size_t>(threads)) {}

  std::int32_t threads() const { return threads_; }

  // One inversion: `plan` for m, and its first step.
  // The steps one after another: the look-ahead beside the rows step is
  // the pool's own, with counters these steps do not have.
  position start(matrix::detail::schedule& plan) {
    plan.look_ahead = false;
    plan.prepare(threads_);
    plan.factors = factors_.get();
    for (auto& p : prepared_) p.block = position::finished;
    return position{0, 0, 0, 0};
  }
  static bool finished(const position& p) { return p.step == position::finished; }
  static std::int32_t tasks(const matrix::detail::schedule& plan, const position& p) { return plan.tasks(p); }
  // Task `task` of p's step on engine thread `thread` (0 to threads - 1),
  // which runs one task at a time. Each task sets the IEEE environment for
  // itself, since an engine's threads keep whatever environment they have.
  void perform(matrix::detail::schedule& plan, const position& p, std::int32_t task, std::int32_t thread) {
    const matrix::detail::ieee_environment ieee;
    position q = p;
    q.next = task;
    plan.perform(q, scratch_[static_cast<std::size_t>(thread)], prepared_[static_cast<std::size_t>(thread)].block);
  }
  // The next step with tasks, all of p's done; at the end `pivots` gets the
  // usable pivots.
  static position next(const matrix::detail::schedule& plan, const position& p, std::int32_t& pivots) {
    return plan.next_busy_step(p, pivots);
  }

 private:
  std::int32_t threads_;
  std::unique_ptr<matrix::detail::thread_scratch[]> scratch_;
  std::unique_ptr<matrix::detail::block_factors[]> factors_;
  // A line each: every thread writes its own as it starts a block's rows.
  struct alignas(matrix::detail::largest_cache_line()) prepared_block {
    std::uint64_t block;
  };
  std::vector<prepared_block> prepared_;
};

}  // namespace harness
