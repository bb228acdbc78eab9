// The batched inversion against the matrices' own calls: every matrix of a
// batch, on every path this CPU runs and at every order from 1 to past the
// path's blocked order, comes back with the reference's bits and count,
// including matrices that stop at an unusable pivot in lanes beside ones
// that do not.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "invert.hpp"
#include "isa/table.hpp"
#include "matrix/matrix.hpp"
#include "noise.hpp"
#include "threads/pool.hpp"

namespace {

using matrix::simd_path;

using matrix_test::noise;

// How matrix b of a batch is made: most are dense with a lifted diagonal and
// complete; the others stop at pivot s (or, for the one just above the
// threshold, do not), so lanes of one group stop at different steps.
enum class kind { dense, nan_pivot, pivot_at_threshold, zero_pivot, pivot_above_threshold };
constexpr kind kinds[] = {kind::dense,
                          kind::nan_pivot,
                          kind::dense,
                          kind::pivot_at_threshold,
                          kind::zero_pivot,
                          kind::dense,
                          kind::pivot_above_threshold};

double element(kind k, int s, int i, int j, std::uint64_t seed) {
  const double t = matrix::pivot_threshold;
  switch (k) {
    case kind::dense:
      return noise(i, j, seed) + (i == j ? 4.0 : 0.0);
    case kind::nan_pivot:
      // Nothing before pivot s reads (s, s); it then makes pivot s NaN.
      return i == s && j == s ? std::numeric_limits<double>::quiet_NaN() : noise(i, j, seed) + (i == j ? 4.0 : 0.0);
    case kind::pivot_at_threshold:
    case kind::zero_pivot:
    case kind::pivot_above_threshold:
      // Upper triangular: pivot s is exactly element (s, s).
      if (i > j) return 0.0;
      if (i == j && i == s) {
        return k == kind::pivot_at_threshold ? t : k == kind::zero_pivot ? -0.0 : std::nextafter(t, 1.0);
      }
      return i == j ? 1.0 + 0.25 * noise(i, j, seed) : noise(i, j, seed);
  }
  return 0.0;
}

// count matrices of order n, each with a spare column whose bits must
// survive; with stops, of the kinds above in turn, else all dense, so that
// no group of lanes has a lane that stops.
struct batch {
  std::int32_t n;
  bool with_stops;
  std::vector<double**> ms;

  batch(std::int32_t order, std::int32_t count, bool stops = true) : n(order), with_stops(stops) {
    for (std::int32_t b = 0; b < count; ++b) {
      double** m = matrix::alloc_matrix<double>(n, n + 1);
      const kind k = with_stops ? kinds[b % std::size(kinds)] : kind::dense;
      const int s = (b * 5 + 1) % n;
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) m[i][j] = element(k, s, i, j, static_cast<std::uint64_t>(b) + 1);
        m[i][n] = noise(i, n, 99);
      }
      ms.push_back(m);
    }
  }
  batch(const batch& other) : batch(other.n, static_cast<std::int32_t>(other.ms.size()), other.with_stops) {}
  batch& operator=(const batch&) = delete;
  ~batch() {
    for (double** m : ms) matrix::free_matrix(m);
  }
  std::int32_t count() const { return static_cast<std::int32_t>(ms.size()); }
};

// The number of elements of b that differ in bits from a's (NaNs alike).
int differing(const batch& a, const batch& b, std::int32_t which) {
  int differ = 0;
  for (int i = 0; i < a.n; ++i) {
    for (int j = 0; j <= a.n; ++j) {
      const double x = a.ms[which][i][j], y = b.ms[which][i][j];
      if (!(std::isnan(x) && std::isnan(y)) && std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y)) {
        ++differ;
      }
    }
  }
  return differ;
}

// The reference's bits and counts, matrix by matrix.
struct expected {
  batch state;
  std::vector<std::int32_t> pivots;

  expected(std::int32_t n, std::int32_t count, bool with_stops = true) : state(n, count, with_stops) {
    for (double** m : state.ms) pivots.push_back(matrix::invert_matrix_reference(m, n));
  }
};

void expect_equal(const expected& want, const batch& got, const std::vector<std::int32_t>& pivots,
                  const std::string& entry) {
  for (std::int32_t b = 0; b < got.count(); ++b) {
    EXPECT_EQ(differing(want.state, got, b), 0) << entry << ", matrix " << b;
    EXPECT_EQ(pivots[static_cast<std::size_t>(b)], want.pivots[static_cast<std::size_t>(b)])
        << entry << "'s count, matrix " << b;
  }
}

// Every path with every order from 1 to 80 (past every lane and register
// limit), and either side of its blocked order.
std::vector<std::tuple<simd_path, std::int32_t>> path_orders() {
  std::vector<std::tuple<simd_path, std::int32_t>> out;
  for (simd_path p : matrix::all_simd_paths) {
    const std::int32_t blocked = matrix::smallest_blocked_order(p);
    for (std::int32_t n = 1; n <= blocked + 2; ++n) {
      if (n <= 80 || n >= blocked - 2) out.emplace_back(p, n);
    }
  }
  return out;
}

class InvertBatchTest : public ::testing::TestWithParam<std::tuple<simd_path, std::int32_t>> {};

// Three groups of lanes and a partial one on every path, and every one of
// its matrices' own single calls (invert_matrix_on and try_invert_matrix):
// groups with lanes that stop at different steps, and groups where none
// does, which the schedules in registers finish on their own.
TEST_P(InvertBatchTest, EveryMatrixAsItsOwnCallLeavesIt) {
  const auto [path, n] = GetParam();
  if (!matrix::simd_path_available(path)) GTEST_SKIP() << matrix::simd_path_name(path) << " is not available here";
  const std::int32_t count = 3 * matrix::detail::row_of(path).vector_doubles + 1;
  for (const bool with_stops : {true, false}) {
    SCOPED_TRACE(with_stops ? "with stops" : "no stops");
    const expected want(n, count, with_stops);

    batch got(n, count, with_stops);
    std::vector<std::int32_t> pivots(static_cast<std::size_t>(count), -1);
    matrix::invert_matrices_on(path, got.ms.data(), count, n, pivots.data());
    expect_equal(want, got, pivots, "invert_matrices_on");

    batch single(n, count, with_stops), tried(n, count, with_stops);
    std::vector<std::int32_t> single_pivots, tried_pivots;
    for (std::int32_t b = 0; b < count; ++b) {
      single_pivots.push_back(matrix::invert_matrix_on(path, single.ms[b], n));
      tried_pivots.push_back(matrix::try_invert_matrix(tried.ms[b], n));
    }
    expect_equal(want, single, single_pivots, "invert_matrix_on");
    expect_equal(want, tried, tried_pivots, "try_invert_matrix");

    // Two and three threads: ranges of whole groups and a partial last one;
    // eight: more members than groups, some with no range of their own.
    for (const std::int32_t threads : {2, 3, 8}) {
      batch shared(n, count, with_stops);
      std::vector<std::int32_t> shared_pivots(static_cast<std::size_t>(count), -1);
      matrix::invert_matrices_parallel_on(path, shared.ms.data(), count, n, shared_pivots.data(), threads);
      expect_equal(want, shared, shared_pivots, "invert_matrices_parallel_on, " + std::to_string(threads) + " threads");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, InvertBatchTest, ::testing::ValuesIn(path_orders()), [](const auto& info) {
  return std::string(matrix::simd_path_name(std::get<0>(info.param))) + "_" + std::to_string(std::get<1>(info.param));
});

// Every row a heap block of exactly n elements, so that a sanitizer build
// sees any read or write past a row's end (the batches above have a spare
// column): every lane order on every path, whole and partial groups.
TEST(InvertMatricesTest, RowsOfExactlyTheirLengthAreReadAndWrittenWithin) {
  for (simd_path p : matrix::all_simd_paths) {
    if (!matrix::simd_path_available(p)) continue;
    const std::int32_t count = 2 * matrix::detail::row_of(p).vector_doubles + 3;
    for (std::int32_t n = 1; n <= 40; ++n) {
      SCOPED_TRACE(std::string(matrix::simd_path_name(p)) + ", n = " + std::to_string(n));
      std::vector<std::vector<double>> got_rows, want_rows;
      for (std::int32_t b = 0; b < count; ++b) {
        for (std::int32_t i = 0; i < n; ++i) {
          std::vector<double> row(static_cast<std::size_t>(n));
          for (std::int32_t j = 0; j < n; ++j) row[static_cast<std::size_t>(j)] = element(kind::dense, 0, i, j, b + 1);
          got_rows.push_back(row);
          want_rows.push_back(std::move(row));
        }
      }
      std::vector<double*> got_ptrs, want_ptrs;
      for (std::size_t r = 0; r < got_rows.size(); ++r) {
        got_ptrs.push_back(got_rows[r].data());
        want_ptrs.push_back(want_rows[r].data());
      }
      std::vector<double**> got, want;
      for (std::int32_t b = 0; b < count; ++b) {
        got.push_back(got_ptrs.data() + static_cast<std::ptrdiff_t>(b) * n);
        want.push_back(want_ptrs.data() + static_cast<std::ptrdiff_t>(b) * n);
      }
      std::vector<std::int32_t> pivots(static_cast<std::size_t>(count), -1);
      matrix::invert_matrices_on(p, got.data(), count, n, pivots.data());
      int differ = 0;
      for (std::int32_t b = 0; b < count; ++b) {
        EXPECT_EQ(pivots[static_cast<std::size_t>(b)],
                  matrix::invert_matrix_reference(want[static_cast<std::size_t>(b)], n));
      }
      for (std::size_t r = 0; r < got_rows.size(); ++r) {
        for (std::size_t j = 0; j < got_rows[r].size(); ++j) {
          differ +=
              std::bit_cast<std::uint64_t>(got_rows[r][j]) == std::bit_cast<std::uint64_t>(want_rows[r][j]) ? 0 : 1;
        }
      }
      EXPECT_EQ(differ, 0);
    }
  }
}

// One matrix alone stopping in a set of otherwise complete ones, at every
// lane of two groups and at every pivot: a set whose lanes are checked only
// in some group or only at some pivots would finish that matrix with the
// quotient of an unusable pivot, and a set that stores before its last
// check would leave the others half done when it goes back to the scratch.
// The orders reach the sets whose rows stream through the pivots, two
// groups at once (8 on AVX-512) and one (10).
TEST(InvertMatricesTest, ALoneStopAnywhereInASetIsFound) {
  for (simd_path p : matrix::all_simd_paths) {
    if (!matrix::simd_path_available(p)) continue;
    const std::int32_t count = 2 * matrix::detail::row_of(p).vector_doubles;
    for (const std::int32_t n : {2, 3, 4, 5, 8, 10}) {
      for (std::int32_t lane = 0; lane < count; ++lane) {
        for (int s = 0; s < n; ++s) {
          SCOPED_TRACE(std::string(matrix::simd_path_name(p)) + ", n = " + std::to_string(n) + ", lane " +
                       std::to_string(lane) + ", pivot " + std::to_string(s));
          const kind stop = (lane + s) % 2 == 0 ? kind::zero_pivot : kind::nan_pivot;
          const auto make = [&](batch& b) {
            for (int i = 0; i < n; ++i) {
              for (int j = 0; j < n; ++j) b.ms[lane][i][j] = element(stop, s, i, j, 7);
            }
          };
          batch want(n, count, false), got(n, count, false);
          make(want);
          make(got);
          std::vector<std::int32_t> want_pivots;
          for (double** m : want.ms) want_pivots.push_back(matrix::invert_matrix_reference(m, n));
          std::vector<std::int32_t> pivots(static_cast<std::size_t>(count), -1);
          matrix::invert_matrices_on(p, got.ms.data(), count, n, pivots.data());
          for (std::int32_t b = 0; b < count; ++b) {
            EXPECT_EQ(differing(want, got, b), 0) << "matrix " << b;
            EXPECT_EQ(pivots[static_cast<std::size_t>(b)], want_pivots[static_cast<std::size_t>(b)]) << "matrix " << b;
          }
        }
      }
    }
  }
}

// The public entries: counts below, at and above a lane group, without
// counts asked for, and every thread count including the machine's (0 and
// negative) and more threads than matrices.
TEST(InvertMatricesTest, PublicEntriesGiveEachMatrixsOwnResult) {
  for (const std::int32_t n : {3, 4, 16, 40}) {
    for (const std::int32_t count : {1, 5, 8, 37}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", count = " + std::to_string(count));
      const expected want(n, count);
      batch got(n, count);
      std::vector<std::int32_t> pivots(static_cast<std::size_t>(count), -1);
      matrix::invert_matrices(got.ms.data(), count, n, pivots.data());
      expect_equal(want, got, pivots, "invert_matrices");

      batch no_counts(n, count);
      matrix::invert_matrices(no_counts.ms.data(), count, n, nullptr);
      expect_equal(want, no_counts, want.pivots, "invert_matrices without counts");

      for (const std::int32_t threads : {-2, 0, 1, 4, 64}) {
        batch shared(n, count);
        std::vector<std::int32_t> shared_pivots(static_cast<std::size_t>(count), -1);
        matrix::invert_matrices_parallel(shared.ms.data(), count, n, shared_pivots.data(), threads);
        expect_equal(want, shared, shared_pivots, "invert_matrices_parallel, " + std::to_string(threads) + " threads");
      }
    }
  }
}

// A batch large enough that the public threaded entry starts threads.
TEST(InvertMatricesTest, ThreadedBatchGivesEachMatrixsOwnResult) {
  const std::int32_t n = 16, count = 1001;
  const expected want(n, count);
  batch got(n, count);
  std::vector<std::int32_t> pivots(static_cast<std::size_t>(count), -1);
  matrix::invert_matrices_parallel(got.ms.data(), count, n, pivots.data(), 0);
  expect_equal(want, got, pivots, "invert_matrices_parallel");
}

// A team that its caller joins, as the threaded batch's does: prepare
// hears the size run_on_team returns, every id below it runs exactly once,
// the last on the calling thread and the others on workers, at sizes from
// one worker to more than the CPUs.
struct team_record final : matrix::detail::team_work {
  std::int32_t prepared = -1;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> runs[256] = {};
  std::atomic<int> on_caller[256] = {};
  void prepare(std::int32_t members) override { prepared = members; }
  void run(std::int32_t id) override {
    runs[id].fetch_add(1);
    if (std::this_thread::get_id() == caller) on_caller[id].fetch_add(1);
  }
};

TEST(InvertMatricesTest, TeamWithItsCallerRunsEveryIdOnce) {
  const std::int32_t cpus = matrix::usable_hardware_threads();
  for (const std::int32_t wanted : {2, 3, cpus, cpus + 5}) {
    SCOPED_TRACE("wanted " + std::to_string(wanted));
    team_record work;
    const std::int32_t members = matrix::detail::run_on_team(wanted, work, true);
    if (cpus < 2) {
      EXPECT_EQ(members, 0);
      continue;
    }
    ASSERT_GE(members, 2);
    EXPECT_LE(members, wanted < cpus ? wanted : cpus);
    EXPECT_EQ(work.prepared, members);
    for (std::int32_t id = 0; id < 256; ++id) {
      EXPECT_EQ(work.runs[id].load(), id < members ? 1 : 0) << "id " << id;
      EXPECT_EQ(work.on_caller[id].load(), id == members - 1 ? 1 : 0) << "id " << id;
    }
  }
}

// No matrix, or matrices of no order: nothing is read or written but the
// counts, which are then 0 as try_invert_matrix's are.
TEST(InvertMatricesTest, EmptyBatchesAndOrders) {
  std::int32_t untouched = -7;
  for (const std::int32_t count : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    matrix::invert_matrices(nullptr, count, 4, &untouched);
    matrix::invert_matrices_parallel(nullptr, count, 4, &untouched, 3);
  }
  EXPECT_EQ(untouched, -7);

  for (const std::int32_t n : {0, -3}) {
    double cell = 2.5;
    double* row = &cell;
    double** m = &row;
    double** const ms[] = {m, m, m};
    std::int32_t pivots[] = {-1, -1, -1};
    matrix::invert_matrices(ms, 3, n, pivots);
    EXPECT_EQ(pivots[0], 0);
    EXPECT_EQ(pivots[2], 0);
    std::int32_t shared[] = {-1, -1, -1};
    matrix::invert_matrices_parallel(ms, 3, n, shared, 2);
    EXPECT_EQ(shared[1], 0);
    EXPECT_EQ(cell, 2.5);
  }
}

}  // namespace
