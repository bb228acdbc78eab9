// The threaded entry points: start the workers on the schedule
// (threads/schedule.hpp), or stay on the calling thread where threads would
// not pay.
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "threads/schedule.hpp"

namespace matrix {

// The caller only starts the workers and waits for them, so that its own
// stack needs no more than a small frame, whatever the order.
std::int32_t invert_matrix_parallel_on(simd_path path, double** m, std::int32_t n, std::int32_t threads) {
  if (n <= 0) return 0;
  if (threads < 1) threads = 1;
  detail::schedule plan(path, m, n);
  std::vector<detail::lane> lanes(static_cast<std::size_t>(threads));
  plan.lanes = lanes.data();
  std::vector<std::thread> started;
  try {
    started.reserve(static_cast<std::size_t>(threads));
    for (std::int32_t id = 0; id < threads; ++id) started.emplace_back([&plan, id] { plan.run(id); });
  } catch (const std::exception&) {
    // Fewer threads than asked for (the system refused more): the work is
    // split among those that exist.
  }
  const auto workers = static_cast<std::int32_t>(started.size());
  if (workers == 0) return invert_matrix_on(path, m, n);
  plan.workers = workers;
  plan.sync.prepare(workers, workers <= usable_hardware_threads());
  plan.go.store(workers, std::memory_order_release);
  plan.go.notify_all();
  for (std::thread& t : started) t.join();
  return plan.processed;
}

void invert_matrix_parallel(double** m, std::int32_t n, std::int32_t threads) {
  if (threads <= 0) threads = usable_hardware_threads();
  // Measured on the AVX-512 path (this project's KVM guest, free cores):
  // starting and joining the threads costs 0.1-0.2 ms, which an order below
  // 256 does not win back (n = 192: 1.31 ms alone, 1.32-1.41 ms on 2 to 4
  // threads); at 256, 4 threads took 1.94 ms against 3.06 ms alone, and 6
  // no less than 4. So threads get at least 64 rows each.
  constexpr std::int32_t smallest_parallel_order = 256;
  constexpr std::int32_t rows_per_thread = 64;
  if (threads > n / rows_per_thread) threads = n / rows_per_thread;
  if (n < smallest_parallel_order || threads <= 1) {
    invert_matrix(m, n);
    return;
  }
  invert_matrix_parallel_on(best_simd_path(), m, n, threads);
}

}  // namespace matrix
