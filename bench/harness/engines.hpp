// The threaded inversion's schedule driven by other engines than the
// library's own pool, for the harness to time beside it: OpenMP
// (engine_openmp.cpp, the one unit built with -fopenmp) and oneTBB
// (engine_tbb.cpp, built only when CMake finds it). Each runs the very tasks
// of matrix/src/threads/schedule.hpp, step by step, so its result has
// invert_matrix's bits; only who runs the tasks and how a step waits for
// the one before it differ.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace harness {

class schedule_engine {
 public:
  virtual ~schedule_engine() = default;
  // Inverts m (order n, row table) in place on the engine's threads, the
  // caller among them; returns the usable pivots, as invert_matrix_on.
  virtual std::int32_t invert(double** m, std::int32_t n) = 0;
};

#if defined(MATRIX_HARNESS_OPENMP_ENGINE)
// A team of `threads` OpenMP threads (the caller and threads - 1 of
// libgomp's), one parallel region a call.
std::unique_ptr<schedule_engine> openmp_engine(std::int32_t threads);
std::string openmp_engine_description();
#endif

#if defined(MATRIX_HARNESS_TBB_ENGINE)
// A task_arena of `threads` (the caller and threads - 1 of oneTBB's
// workers), kept for the engine's life.
std::unique_ptr<schedule_engine> tbb_engine(std::int32_t threads);
std::string tbb_engine_description();
#endif

}  // namespace harness
