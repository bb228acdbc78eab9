// The threaded entry points: hand the schedule (threads/schedule.hpp) to a
// team of the pool's workers (threads/pool.hpp), or stay on the calling
// thread where threads would not pay.
#include <cstdint>

#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "row_table_check.hpp"
#include "threads/pool.hpp"
#include "threads/schedule.hpp"

namespace matrix {

// The caller only hands the work to the pool and waits for it, so that its
// own stack needs no more than a small frame, whatever the order, unless no
// worker can be had: then it inverts alone.
std::int32_t invert_matrix_parallel_on(simd_path path, double** m, std::int32_t n, std::int32_t threads) {
  if (n <= 0) return 0;
  detail::check_row_table(m, n, "invert_matrix_parallel");
  detail::schedule plan(path, m, n);
  if (detail::run_on_team(threads < 1 ? 1 : threads, plan) == 0) return invert_matrix_on(path, m, n);
  return plan.processed;
}

std::int32_t pick_parallel_threads(std::int32_t n, std::int32_t threads) {
  const std::int32_t cpus = usable_hardware_threads();
  if (threads <= 0) threads = cpus;
  // Measured on the AVX2 path (this project's 15-vCPU KVM guest, AMD Zen 3,
  // shared with other builds, load about 13; general matrices, medians of
  // 11): with the workers parked rather than started, handing them an
  // order of 128 already gains (0.57 ms alone, 0.47 on 4 to 12 threads),
  // and below it nothing does; 192 rows took 0.77 ms on 8 threads, 0.90 on
  // 4; 256 rows 0.99 ms on 10, 1.16 on 8, 1.35 on 4. So each thread gets at
  // least 24 rows. On the AVX-512 path (Zen 5 guest, 10 CPUs shared with
  // other jobs; medians of 7 processes, 2 at 4000) the count this picks was
  // within 4 % of the best of 1, 2, 4, 6, 8 and 10 threads at n = 256, 512,
  // 1000, 2000 and 4000.
  constexpr std::int32_t smallest_parallel_order = 128;
  constexpr std::int32_t rows_per_thread = 24;
  if (threads > n / rows_per_thread) threads = n / rows_per_thread;
  if (threads > cpus) threads = cpus;
  if (n < smallest_parallel_order || threads <= 1) return 1;
  return threads;
}

std::int32_t try_invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads) {
  threads = pick_parallel_threads(n, threads);
  if (threads <= 1) return try_invert_matrix(m, n);
  return invert_matrix_parallel_on(best_simd_path(), m, n, threads);
}

void invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads) {
  static_cast<void>(try_invert_matrix_parallel(m, n, threads));
}

}  // namespace matrix
