// The threaded inversion's persistent workers: calls from several threads at
// once, and calls from a fork child, give invert_matrix's bits.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "matrix/matrix.hpp"
#include "sanitizers.hpp"

namespace {

// A general matrix: uniform in [-1, 1), the diagonal lifted by n.
struct square {
  double** m;
  std::int32_t n;
  square(std::int32_t order, unsigned seed) : m(matrix::alloc_matrix<double>(order, order)), n(order) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t j = 0; j < n; ++j) m[i][j] = uniform(random) + (i == j ? n : 0.0);
    }
  }
  square(const square& o) : square(o.n, 0) { std::memcpy(m[0], o.m[0], bytes()); }
  square& operator=(const square&) = delete;
  ~square() { matrix::free_matrix(m); }
  std::size_t bytes() const { return sizeof(double) * static_cast<std::size_t>(n) * static_cast<std::size_t>(n); }
  bool same_bits(const square& o) const { return std::memcmp(m[0], o.m[0], bytes()) == 0; }
};

square inverted(const square& a) {
  square b(a);
  matrix::invert_matrix(b.m, b.n);
  return b;
}

#if defined(__SANITIZE_THREAD__)
constexpr int calls_per_thread = 8;
#else
// Scaled down from 10^4 calls in all to keep the suite quick: 1000 calls at
// n = 256 take about a second here.
constexpr int calls_per_thread = 250;
#endif

// Large enough a batch (n^3 pairs each) that invert_matrices_parallel shares
// it among several workers.
constexpr int batch_count = 128;
constexpr std::int32_t batch_order = 32;

// Four application threads at once, each with its own matrix and a thread
// count that changes from call to call (more than the machine has among
// them), so teams are taken, shared out and given back concurrently; one of
// them inverts a batch of matrices each call instead of one.
TEST(InvertPoolTest, ConcurrentCallersGetTheSameBits) {
  constexpr int callers = 4;
  constexpr int batch_caller = 2;
  std::vector<square> inputs, expected, batch_inputs, batch_expected;
  inputs.reserve(callers);
  expected.reserve(callers);
  for (int t = 0; t < callers; ++t) {
    inputs.emplace_back(256, 100 + t);
    expected.push_back(inverted(inputs.back()));
  }
  batch_inputs.reserve(batch_count);
  batch_expected.reserve(batch_count);
  for (int b = 0; b < batch_count; ++b) {
    batch_inputs.emplace_back(batch_order, 200 + b);
    batch_expected.push_back(inverted(batch_inputs.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(callers);
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      const std::int32_t thread_counts[] = {0, 2, 3, 5, 16, 64};
      for (int call = 0; call < calls_per_thread; ++call) {
        const std::int32_t threads_asked = thread_counts[(call + t) % 6];
        if (t == batch_caller) {
          std::vector<square> batch(batch_inputs);
          std::vector<double**> ms(batch_count);
          for (int b = 0; b < batch_count; ++b) ms[b] = batch[b].m;
          std::vector<std::int32_t> pivots(batch_count, -1);
          matrix::invert_matrices_parallel(ms.data(), batch_count, batch_order, pivots.data(), threads_asked);
          for (int b = 0; b < batch_count; ++b) {
            if (pivots[b] != batch_order || !batch[b].same_bits(batch_expected[b])) wrong.fetch_add(1);
          }
          continue;
        }
        square a(inputs[t]);
        const std::int32_t used = matrix::try_invert_matrix_parallel(a.m, a.n, threads_asked);
        if (used != a.n || !a.same_bits(expected[t])) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "calls with other bits or pivots, of " << callers * calls_per_thread;
}

// The child of a fork has none of its parent's workers, and perhaps the
// pool's lock held by a parent thread that was choosing a team: it starts
// its own, without deadlock, and gets the same bits.
TEST(InvertPoolTest, ForkChildStartsItsOwnWorkers) {
  // ThreadSanitizer does not follow a fork from a threaded process, and
  // AddressSanitizer's allocator lock can be held by a parent thread at the
  // fork, so the child's first allocation (the start of a worker) waits for
  // ever: seen in about one run in ten, never in the plain build (30 of 30).
  if (matrix_test::thread_sanitizer || matrix_test::address_sanitizer) {
    GTEST_SKIP() << "a sanitizer's runtime does not survive this fork";
  }
  const square input(400, 7);
  const square expected = inverted(input);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      square a(input);
      matrix::invert_matrix_parallel(a.m, a.n, 3);
    }
  });
  for (int child = 0; child < 8; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);  // a deadlock ends the child with SIGALRM
      square a(input);
      const bool ok = matrix::try_invert_matrix_parallel(a.m, a.n, 4) == a.n && a.same_bits(expected);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << ": status " << status;
  }
  stop.store(true);
  busy.join();
}

// Sets the calling thread's CPU mask to the first `cpus` CPUs of `from`, as
// taskset would for a process; false where `from` has fewer.
bool keep_to_first_cpus(const cpu_set_t& from, int cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &from)) {
      CPU_SET(cpu, &set);
      ++kept;
    }
  }
  return kept == cpus && sched_setaffinity(0, sizeof set, &set) == 0;
}

// What the library says it picks follows the CPUs the caller may run on,
// never asks for more than it was given, and keeps a small order or batch on
// the calling thread; a call at the count it says gives the same bits.
TEST(PickThreadsTest, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  for (const int cpus : {1, 2}) {
    if (!keep_to_first_cpus(original, cpus)) continue;
    SCOPED_TRACE(std::to_string(cpus) + " CPU(s) in the mask");
    for (const std::int32_t n : {-1, 0, 1, 8, 200, 1000, 4000}) {
      for (const std::int32_t threads : {-5, 0, 1, 2, 3, 1000}) {
        const std::int32_t picked = matrix::pick_parallel_threads(n, threads);
        EXPECT_GE(picked, 1) << "n = " << n << ", threads = " << threads;
        EXPECT_LE(picked, threads > 0 && threads < cpus ? threads : cpus) << "n = " << n << ", threads = " << threads;
        const std::int32_t batch = matrix::pick_batch_threads(1 << 16, n, threads);
        EXPECT_GE(batch, 1) << "n = " << n << ", threads = " << threads;
        EXPECT_LE(batch, threads > 0 && threads < cpus ? threads : cpus) << "n = " << n << ", threads = " << threads;
      }
    }
    EXPECT_EQ(matrix::pick_parallel_threads(8, 0), 1);
    EXPECT_EQ(matrix::pick_parallel_threads(4000, 0), cpus);
    EXPECT_EQ(matrix::pick_parallel_threads(4000, 1), 1);
    EXPECT_EQ(matrix::pick_batch_threads(0, 16, 0), 1);
    EXPECT_EQ(matrix::pick_batch_threads(1, 4, 0), 1);
    EXPECT_EQ(matrix::pick_batch_threads(1 << 16, 16, 0), cpus);
    const square a(256, 7);
    square b(a);
    EXPECT_EQ(matrix::try_invert_matrix_parallel(b.m, b.n, matrix::pick_parallel_threads(b.n, 0)), b.n);
    EXPECT_TRUE(b.same_bits(inverted(a)));
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
}

}  // namespace
