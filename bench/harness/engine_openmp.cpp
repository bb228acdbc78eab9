// The schedule's steps on OpenMP (GCC's libgomp): the one unit of the
// harness besides Eigen's built with -fopenmp.
#include <omp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine_steps.hpp"
#include "engines.hpp"

namespace harness {
namespace {

using position = schedule_steps::position;

class openmp_schedule final : public schedule_engine {
 public:
  explicit openmp_schedule(std::int32_t threads) : steps_(threads) {}

  std::int32_t invert(double** m, std::int32_t n) override {
    matrix::detail::schedule plan(matrix::best_simd_path(), m, n);
    const position first = steps_.start(plan);
    return by_loops(plan, first);
  }

 private:
  // One parallel region; each step a worksharing loop that hands its tasks
  // out one at a time as threads come free, and whose closing barrier
  // releases the next step. Every thread walks the steps itself: the step
  // after one is known to all once its barrier is passed, and the only task
  // result it reads (step A's pivots) is not written again before the
  // barrier after.
  std::int32_t by_loops(matrix::detail::schedule& plan, position first) {
    std::int32_t pivots = 0;
#pragma omp parallel num_threads(steps_.threads())
    {
      const std::int32_t me = omp_get_thread_num();
      std::int32_t mine = 0;
      for (position p = first; !schedule_steps::finished(p); p = schedule_steps::next(plan, p, mine)) {
        const std::int32_t count = schedule_steps::tasks(plan, p);
#pragma omp for schedule(dynamic, 1)
        for (std::int32_t task = 0; task < count; ++task) steps_.perform(plan, p, task, me);
      }
      if (me == 0) pivots = mine;
    }
    return pivots;
  }

  schedule_steps steps_;
};

}  // namespace

std::unique_ptr<schedule_engine> openmp_engine(std::int32_t threads) {
  return std::make_unique<openmp_schedule>(threads);
}

std::string openmp_engine_description() {
  return "OpenMP " + std::to_string(_OPENMP);
}

}  // namespace harness
