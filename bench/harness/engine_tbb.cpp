// The schedule's steps on oneTBB: a task_arena of the engine's threads,
// each step a parallel_for over its tasks, one task a chunk.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/version.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine_steps.hpp"
#include "engines.hpp"

namespace harness {
namespace {

using position = schedule_steps::position;

class tbb_schedule final : public schedule_engine {
 public:
  // The arena keeps one slot for the calling thread (the default), so that
  // the caller and threads - 1 workers share the tasks.
  explicit tbb_schedule(std::int32_t threads) : steps_(threads), arena_(threads) { arena_.initialize(); }

  std::int32_t invert(double** m, std::int32_t n) override {
    matrix::detail::schedule plan(matrix::best_simd_path(), m, n);
    std::int32_t pivots = 0;
    arena_.execute([&] {
      for (position p = steps_.start(plan); !schedule_steps::finished(p); p = schedule_steps::next(plan, p, pivots)) {
        // One task a chunk, handed out as threads come free, as the pool's
        // counter does; the threads' slots index their scratch.
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<std::int32_t>(0, schedule_steps::tasks(plan, p), 1),
            [&](const oneapi::tbb::blocked_range<std::int32_t>& r) {
              const std::int32_t me = oneapi::tbb::this_task_arena::current_thread_index();
              for (std::int32_t task = r.begin(); task != r.end(); ++task) steps_.perform(plan, p, task, me);
            },
            oneapi::tbb::simple_partitioner());
      }
    });
    return pivots;
  }

 private:
  schedule_steps steps_;
  oneapi::tbb::task_arena arena_;
};

}  // namespace

std::unique_ptr<schedule_engine> tbb_engine(std::int32_t threads) {
  return std::make_unique<tbb_schedule>(threads);
}

std::string tbb_engine_description() {
  return std::string("oneTBB ") + TBB_VERSION_STRING;
}

}  // namespace harness
