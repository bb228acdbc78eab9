// The inversion fits the stack the README states: every entry point, at the
// orders where it changes between the plain loop and the blocked one, runs
// on a thread whose stack is inversion_stack_bound plus a small margin, and
// gives the reference's bits there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "entry_points.hpp"
#include "invert.hpp"
#include "isa/table.hpp"
#include "matrix/matrix.hpp"

namespace {

using matrix::simd_path;

// For the thread's start-up frames, its control block and static TLS (which
// glibc places at the top of the thread's stack), and this test's frames
// above the entry point.
constexpr std::size_t margin = std::size_t{4} * 1024;

// Runs f on a new thread that has exactly `usable` bytes of stack (rounded up
// to whole pages) above an inaccessible region, so that using more faults.
// The stack is mapped here rather than sized with pthread_attr_setstacksize,
// whose minimum is above the bound on some systems (128 KiB on aarch64).
void run_on_stack(std::size_t usable, const std::function<void()>& f) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto minimum = static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN));
  const auto round_up = [page](std::size_t bytes) { return (bytes + page - 1) / page * page; };
  usable = round_up(usable);
  const std::size_t total = round_up(std::max(minimum, usable + page));
  void* const base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  ASSERT_EQ(mprotect(base, total - usable, PROT_NONE), 0);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, base, total), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  munmap(base, total);
}

struct owned {
  double** m;
  std::int32_t n;
  explicit owned(std::int32_t order) : m(matrix::alloc_matrix<double>(order, order)), n(order) {
    for (std::int32_t i = 0; i < n; ++i)
      for (std::int32_t j = 0; j < n; ++j) m[i][j] = std::ldexp(1.0, -std::abs(i - j)) + (i == j ? 1.0 : 0.0);
  }
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() { matrix::free_matrix(m); }
  bool same_bits(const owned& o) const {
    for (std::int32_t i = 0; i < n; ++i)
      for (std::int32_t j = 0; j < n; ++j)
        if (std::bit_cast<std::uint64_t>(m[i][j]) != std::bit_cast<std::uint64_t>(o.m[i][j])) return false;
    return true;
  }
};

// Both sides of each path's blocked-order threshold, and of the first block
// edges and column panels (64 pivots, 512 columns per sweep); and each
// path's largest batch order in lanes, where the batch's scratch is full.
std::vector<std::int32_t> orders() {
  std::set<std::int32_t> out = {1, 2, 63, 64, 65, 129, 513};
  for (simd_path p : matrix::all_simd_paths) {
    const std::int32_t t = matrix::smallest_blocked_order(p);
    out.insert({t - 1, t, t + 1});
    const std::int32_t lanes = matrix::detail::row_of(p).largest_lane_order;
    out.insert({lanes, lanes + 1});
    // The largest single matrix copied to the stack.
    out.insert(matrix::detail::row_of(p).largest_stacked_order);
  }
  return {out.begin(), out.end()};
}

using matrix_test::entry_point;

class InvertStackTest : public ::testing::TestWithParam<entry_point> {};

TEST_P(InvertStackTest, FitsTheStatedBound) {
  const entry_point& entry = GetParam();
  if (!matrix::simd_path_available(entry.path)) GTEST_SKIP() << entry.name << " is not available here";
  for (const std::int32_t n : orders()) {
    SCOPED_TRACE("n = " + std::to_string(n));
    owned expected(n), got(n);
    ASSERT_NE(expected.m, nullptr);
    ASSERT_NE(got.m, nullptr);
    matrix::invert_matrix_reference(expected.m, n);
    run_on_stack(matrix::inversion_stack_bound + margin, [&] { entry.invert(got.m, n); });
    EXPECT_TRUE(got.same_bits(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InvertStackTest, ::testing::ValuesIn(matrix_test::single_threaded_entry_points()),
                         [](const auto& info) { return info.param.name; });

// The threads above really have no more stack than they ask for: with half
// of it the blocked inversion faults.
TEST(InvertStackDeathTest, HalfTheBoundOverflows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer may move frames off the thread's stack";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer may move frames off the thread's stack";
#endif
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first order the best path inverts blocked: below it the small
  // schedules need far less.
  const std::int32_t n = matrix::smallest_blocked_order(matrix::best_simd_path());
  EXPECT_DEATH(
      {
        owned a(n);
        run_on_stack(matrix::inversion_stack_bound / 2,
                     [&] { matrix::invert_matrix_on(matrix::best_simd_path(), a.m, n); });
      },
      "");
}

}  // namespace
