// Every compiled path of the blocked inversion against the reference loop,
// bit for bit, over one table of cases.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "invert.hpp"
#include "isa/table.hpp"
#include "matrix/matrix.hpp"
#include "noise.hpp"
#include "same_bits.hpp"

namespace matrix {
// For readable test parameters.
void PrintTo(simd_path path, std::ostream* os) {
  *os << simd_path_name(path);
}
}  // namespace matrix

namespace {

using matrix::simd_path;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct inversion_case {
  std::string name;
  std::int32_t n;                         // order passed to the inversion
  std::int32_t rows, cols;                // storage, at least n x n
  std::function<double(int, int)> value;  // element (i, j) of the operand
  // The pivots the inversion uses, where the case settles it; every entry
  // must report the reference's count in any case.
  std::optional<std::int32_t> pivots;
};

void PrintTo(const inversion_case& c, std::ostream* os) {
  *os << c.name;
}

std::uint64_t bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

bool same(double a, double b) {
  return matrix_test::same_bits(a, b);
}

using matrix_test::noise;

double kms(int i, int j) {
  return std::pow(0.5, std::fabs(static_cast<double>(i - j)));
}

// Random, with the diagonal lifted so that no pivot is accidentally small.
double dense(int i, int j) {
  return noise(i, j, 1) + (i == j ? 4.0 : 0.0);
}

// Upper triangular: pivot i is exactly element (i, i), whatever the rest.
std::function<double(int, int)> triangular_with_pivot(int step, double pivot) {
  return [=](int i, int j) {
    if (i > j) return 0.0;
    if (i == j) return i == step ? pivot : 1.0 + 0.25 * noise(i, j, 2);
    return noise(i, j, 3);
  };
}

// Dense, with a NaN at (step, step): it touches nothing before pivot `step`,
// which it then makes unusable.
std::function<double(int, int)> dense_stopping_at(int step) {
  return [=](int i, int j) { return i == step && j == step ? nan : dense(i, j); };
}

// Dense with special values sprinkled off the diagonal.
double specials(int i, int j) {
  const double pick = noise(i, j, 4);
  if (i != j && pick > 0.97) {
    const double menu[] = {nan, inf, -inf, 0x1p-1070, -0x1p-1060, 1e300, -1e308, 0.0, -0.0, 0x1p-1022};
    return menu[static_cast<int>((pick - 0.97) / 0.03 * 10) % 10];
  }
  return dense(i, j);
}

// Like the benchmark matrix but decaying by 2^-bits per step from the
// diagonal, so that far from it elements are subnormal, tiny but normal, or
// zero, and products of multipliers and pivot rows underflow.
std::function<double(int, int)> decaying(int bits) {
  return [=](int i, int j) { return std::ldexp(1.0 + 0.125 * noise(i, j, 5), -bits * std::abs(i - j)); };
}

// Unit diagonal, off-diagonal elements near 2^-500 and near 2^-955: the
// products of the former, about 2^-1000, are normal and still change the
// latter, so none of them may be skipped.
double two_tiny_scales(int i, int j) {
  if (i == j) return 1.0;
  return std::ldexp(noise(i, j, 6), (i + j) % 2 ? -500 : -955);
}

// The first pivot cancels every other element from 2^-950 + 2^-1000 down to
// 2^-1000, and the second then subtracts a subnormal 2^-1030 from it, which
// changes it: an update that skipping tiny products must not skip.
double cancel_to_tiny(int i, int j) {
  const double big = 0x1p-475, small = 0x1p-515;
  if (i == j) return 1.0;
  if (i < 2) return j < 2 ? 0.0 : i == 0 ? big : small;
  if (j < 2) return j == 0 ? big : small;
  return 0x1p-950 + 0x1p-1000;
}

// The identity of order n but for row 3, whose elements k = n - 3 and
// k + 1 are 1e308, and elements (k, k + 1) = -1, (k + 1, k + 2) = 2: pivot k
// overflows row 3's element k + 1 to +inf, the multiplier of the next pivot
// there, and the next multiplier is then -inf, which the plain loop's clear
// of the last column turns into +inf there rather than NaN.
std::function<double(int, int)> overflow_to_multiplier(int n) {
  return [=](int i, int j) {
    const int k = n - 3;
    if (i == 3 && (j == k || j == k + 1)) return 1e308;
    if (i == k && j == k + 1) return -1.0;
    if (i == k + 1 && j == k + 2) return 2.0;
    return i == j ? 1.0 : 0.0;
  };
}

// Tiny and huge rows: products underflow to subnormals and overflow to inf.
double extreme_scales(int i, int j) {
  const double scale = i % 3 == 0 ? 1e-300 : i % 3 == 1 ? 1e300 : 1.0;
  return dense(i, j) * scale;
}

// Orders at and either side of every path's edges: one and two tile rows
// and columns, one to three blocks, a block plus a tile, a block plus a half
// and three quarters of one (where the last block's rows take the pivots on
// fewer vectors), the first order past one packed sweep of columns, and
// where dispatch turns to the blocked inversion.
std::set<int> edge_orders() {
  std::set<int> orders{1, 2, 3};
  for (simd_path p : matrix::all_simd_paths) {
    const matrix::detail::isa_row& s = matrix::detail::row_of(p);
    const int kb = s.block_pivots;
    for (int edge :
         {s.tile_rows, 2 * s.tile_rows, s.tile_columns, 2 * s.tile_columns, kb, kb + s.tile_columns, kb + s.tile_rows,
          kb + kb / 2, kb + 3 * kb / 4, 2 * kb, 3 * kb, s.sweep_columns + kb, s.smallest_blocked_order}) {
      for (int d : {-1, 0, 1}) orders.insert(edge + d);
    }
    // Where single matrices stop being held in registers, and in vectors
    // of half the width (where the row has such orders).
    for (int edge : {s.largest_register_order, s.largest_unrolled_order, s.largest_half_width_order}) {
      if (edge == 0) continue;
      for (int d : {-1, 0, 1}) orders.insert(edge + d);
    }
    // On the stack four pivots a pass: its last order, and from its first
    // the last pass of one to four pivots; each count of vectors a row,
    // whole and with a column past it.
    if (s.largest_stacked_order > s.largest_register_order) {
      for (int d : {-1, 0, 1}) orders.insert(s.largest_stacked_order + d);
      for (int d = 1; d <= 4; ++d) orders.insert(s.largest_register_order + d);
      for (int whole = s.largest_register_order / s.vector_doubles * s.vector_doubles + s.vector_doubles;
           whole <= s.largest_stacked_order; whole += s.vector_doubles) {
        orders.insert({whole, whole + 1});
      }
    }
    // Pivot groups: where they start, one and a half groups, a row one
    // vector longer than a group's tile, whose last vector overlaps the one
    // before it (order edge + 1), and a row of a tile and a last tile.
    for (int edge :
         {s.smallest_group_order, s.group_pivots + s.group_pivots / 2, s.vector_doubles * (s.group_tile_vectors + 1),
          s.vector_doubles * (s.group_tile_vectors + s.group_last_tile_vectors), s.smallest_wide_group_order}) {
      for (int d : {-1, 0, 1}) orders.insert(edge + d);
    }
  }
  return orders;
}

std::vector<inversion_case> all_cases() {
  std::vector<inversion_case> cases;
  for (int n : edge_orders()) {
    cases.push_back({"dense_" + std::to_string(n), n, n, n, dense, n});
    cases.push_back({"kms_" + std::to_string(n), n, n, n, kms, n});
  }
  // Several packed sweeps on every path.
  cases.push_back({"dense_1000", 1000, 1000, 1000, dense, 1000});
  cases.push_back({"kms_1000", 1000, 1000, 1000, kms, 1000});
  cases.push_back({"dense_1100", 1100, 1100, 1100, dense, 1100});
  cases.push_back({"stop_at_1090", 1100, 1100, 1100, dense_stopping_at(1090), 1090});
  // A block that stops early leaves more rows to update than a full one: at
  // 320 the widest path's full blocks take one pass over the rows, and this
  // one the column sweeps.
  cases.push_back({"stop_at_300", 320, 320, 320, dense_stopping_at(300), 300});

  // Unusable pivots at the first and last step of a block, and inside one.
  for (int step : {0, 1, 5, 8, 31, 63, 64, 65, 100, 127, 128, 149}) {
    cases.push_back({"stop_at_" + std::to_string(step), 150, 150, 150, dense_stopping_at(step), step});
  }
  // Unusable pivots in the register schedule, first, inner and last, at
  // orders whose rows end in a whole vector, a half and a quarter (4 and 8
  // on the widest path; 6 and 7 load them in pieces).
  for (int n : {4, 6, 7, 8}) {
    for (int step : {0, n / 2, n - 1}) {
      cases.push_back({"registers_" + std::to_string(n) + "_stop_at_" + std::to_string(step), n, n, n,
                       dense_stopping_at(step), step});
    }
  }
  // Unusable pivots where the register schedule's pivots go in a loop, two
  // at a time: the first and second of the first pair and of the last (an
  // even order), and the last pivot left alone (an odd one).
  std::set<int> loop_orders;
  for (simd_path p : matrix::all_simd_paths) {
    const matrix::detail::isa_row& s = matrix::detail::row_of(p);
    if (s.largest_unrolled_order >= s.largest_register_order) continue;
    loop_orders.insert({s.largest_unrolled_order + 1, s.largest_unrolled_order + 2});
  }
  for (int n : loop_orders) {
    for (int step : {0, 1, n - 2, n - 1}) {
      cases.push_back({"register_loop_" + std::to_string(n) + "_stop_at_" + std::to_string(step), n, n, n,
                       dense_stopping_at(step), step});
    }
  }
  // Unusable pivots on the stack, four pivots a pass: at each of a pass's
  // four in the first pass and in an inner one, and in a last pass of one,
  // two and three pivots at each of theirs.
  std::set<std::pair<int, int>> stacked_stops;
  for (simd_path p : matrix::all_simd_paths) {
    const matrix::detail::isa_row& s = matrix::detail::row_of(p);
    if (s.largest_stacked_order <= s.largest_register_order) continue;
    const int first = s.largest_register_order / 4 * 4 + 4;  // an order whose passes are all whole
    for (int step : {0, 1, 2, 3, 12, 13, 14, 15, first - 4, first - 1}) stacked_stops.insert({first, step});
    for (int tail = 1; tail <= 3; ++tail) {
      const int n = first + tail;
      for (int step = first; step < n; ++step) stacked_stops.insert({n, step});
    }
  }
  for (const auto& [n, step] : stacked_stops) {
    cases.push_back(
        {"stacked_" + std::to_string(n) + "_stop_at_" + std::to_string(step), n, n, n, dense_stopping_at(step), step});
  }
  // A matrix that is one block: with every pivot usable no other row is
  // left, but a stop leaves the stopped row and those after it to update,
  // down to the last row alone.
  for (int step : {32, 63}) {
    cases.push_back({"one_block_stop_at_" + std::to_string(step), 64, 64, 64, dense_stopping_at(step), step});
  }
  // Stops in a last block whose rows take the pivots on half or three
  // quarters of a block's vectors: at its first row, inside it, at its last.
  for (const auto& [n, step] : {std::pair{96, 64}, std::pair{96, 81}, std::pair{96, 95}, std::pair{112, 100}}) {
    cases.push_back({"narrow_block_" + std::to_string(n) + "_stop_at_" + std::to_string(step), n, n, n,
                     dense_stopping_at(step), step});
  }
  // Unusable pivots at the first, second and last step of a group of
  // pivots, and in the last group, shorter than the others, at an order the
  // widest path inverts a group at a time.
  for (int step : {0, 1, 7, 8, 13, 80, 83}) {
    cases.push_back({"group_stop_at_" + std::to_string(step), 85, 85, 85, dense_stopping_at(step), step});
  }
  // The same within groups of twice the pivots, at an order that is not a
  // whole number of them, on every path that has them: the first, second
  // and last step of a group, the first past its first half, and in the
  // last, shorter group.
  for (simd_path p : matrix::all_simd_paths) {
    const matrix::detail::isa_row& s = matrix::detail::row_of(p);
    if (s.smallest_wide_group_order >= s.smallest_blocked_order) continue;
    const int g = 2 * s.group_pivots, n = s.smallest_blocked_order - 4;
    for (int step : {g, g + 1, g + g / 2, 2 * g - 1, n / g * g, n - 1}) {
      cases.push_back({std::string("wide_group_stop_") + s.name + "_at_" + std::to_string(step), n, n, n,
                       dense_stopping_at(step), step});
    }
  }
  // A stop inside a group where the other rows' last tile is wider than
  // the others, at an order whose last vector overlaps the one before it
  // and that is not a whole number of groups: the third pivot of the
  // second group, and the last of the last, shorter one (two usable before
  // each, so the stopped group still takes a pivot loop).
  for (simd_path p : matrix::all_simd_paths) {
    const matrix::detail::isa_row& s = matrix::detail::row_of(p);
    const int n = s.vector_doubles * (s.group_tile_vectors + s.group_last_tile_vectors) - 1;
    if (s.group_last_tile_vectors == s.group_tile_vectors || n < s.smallest_group_order ||
        n >= s.smallest_blocked_order) {
      continue;
    }
    for (int step : {s.group_pivots + 2, n - 1}) {
      cases.push_back({std::string("last_tile_stop_") + s.name + "_at_" + std::to_string(step), n, n, n,
                       dense_stopping_at(step), step});
    }
  }
  // Pairs of blocks, on the paths that take them: the smallest order with
  // a pair; orders whose last pair has few other rows left, whose blocks
  // end in a short one, and that end in one block alone after the pairs;
  // orders whose last pair sweep is one column, one short of whole, or whole;
  // unusable pivots at the first, second, an inner and the last step of
  // the first and second block of a pair and just past it, and in a later
  // pair; and decaying matrices, whose products go subnormal, so that
  // each block of a pair takes the skipping's bounds by itself.
  for (simd_path p : matrix::all_simd_paths) {
    const matrix::detail::isa_row& s = matrix::detail::row_of(p);
    if (s.pair_sweep_columns == 0) continue;
    const int kb = s.block_pivots, first = 2 * kb + s.sweep_columns + 1, pc = s.pair_sweep_columns;
    const std::string name = std::string("pair_") + s.name + "_";
    for (int n : {first, 8 * kb + 8, 10 * kb + 1, 11 * kb, 4 * pc - 1, 4 * pc, 4 * pc + 1, 5 * pc + 1}) {
      cases.push_back({name + std::to_string(n), n, n, n, dense, n});
    }
    const int n = 8 * kb + 8;
    for (int step : {2 * kb, 2 * kb + 1, 2 * kb + 22, 3 * kb - 1, 3 * kb, 3 * kb + 1, 3 * kb + 8, 4 * kb - 1, 4 * kb,
                     7 * kb + 2}) {
      cases.push_back({name + "stop_at_" + std::to_string(step), n, n, n, dense_stopping_at(step), step});
    }
    for (int bits : {3, 9, 20}) {
      cases.push_back({name + "decay_" + std::to_string(bits), n, n, n, decaying(bits), n});
    }
  }
  // Pivots exactly at, just above and just below the threshold, and zeros.
  const double t = matrix::pivot_threshold;
  // An infinite pivot is usable: it turns its row into zeros, which leave
  // the later pivots as they were.
  const struct {
    const char* name;
    double pivot;
    bool usable;
  } pivots[] = {{"at", t, false},
                {"neg_at", -t, false},
                {"above", std::nextafter(t, 1.0), true},
                {"below", std::nextafter(t, 0.0), false},
                {"zero", 0.0, false},
                {"neg_zero", -0.0, false},
                {"inf", inf, true}};
  for (const auto& p : pivots) {
    for (int step : {0, 3, 63, 64, 70}) {
      cases.push_back({std::string("pivot_") + p.name + "_" + std::to_string(step), 80, 80, 80,
                       triangular_with_pivot(step, p.pivot), p.usable ? 80 : step});
    }
  }
  for (int bits : {3, 9, 20}) {
    cases.push_back({"decay_" + std::to_string(bits) + "_300", 300, 300, 300, decaying(bits), 300});
  }
  cases.push_back({"two_tiny_scales_200", 200, 200, 200, two_tiny_scales, 200});
  cases.push_back({"cancel_to_tiny_100", 100, 100, 100, cancel_to_tiny, 100});
  // The last two pivots make a group of their own at 18.
  cases.push_back({"overflow_to_multiplier_18", 18, 18, 18, overflow_to_multiplier(18), 18});
  // At 48 the infinite multipliers fall in a whole last group (of 8 on
  // AVX2, of 4 elsewhere), whose multipliers go a vector of rows at a time.
  cases.push_back({"overflow_to_multiplier_48", 48, 48, 48, overflow_to_multiplier(48), 48});
  for (int n : {7, 64, 100, 200}) {
    // Where NaN and overflow stop these is the reference's to say.
    cases.push_back({"specials_" + std::to_string(n), n, n, n, specials, std::nullopt});
    cases.push_back({"scales_" + std::to_string(n), n, n, n, extreme_scales, std::nullopt});
  }
  // The leading block of a larger matrix: the rest must stay as it was.
  // Rows stored in pieces by the register schedule (a vector and its
  // halves, quarters and a last element) must stop at the order too.
  for (int n : {1, 3, 5, 6, 7, 9, 12, 64, 77, 130}) {
    cases.push_back({"leading_" + std::to_string(n), n, n + 3, n + 21, dense, n});
  }
  for (int n : {0, -1, -1000}) {
    cases.push_back({"order_" + std::to_string(n < 0 ? -n : n) + (n < 0 ? "_negative" : ""), n, 5, 5, dense, 0});
  }
  return cases;
}

struct owned {
  double** m;
  owned(std::int32_t rows, std::int32_t cols) : m(matrix::alloc_matrix<double>(rows, cols)) {}
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() { matrix::free_matrix(m); }
};

// got against expected inside the leading block, and against the operand
// outside it, where the bits must be the operand's own (even for NaN).
void expect_same_state(const owned& got, const owned& expected, const inversion_case& c, const char* entry) {
  int differ = 0;
  for (int i = 0; i < c.rows; ++i) {
    for (int j = 0; j < c.cols; ++j) {
      const bool outside = i >= c.n || j >= c.n;
      const bool ok = outside ? bits(got.m[i][j]) == bits(c.value(i, j)) : same(got.m[i][j], expected.m[i][j]);
      if (!ok && ++differ <= 5) {
        ADD_FAILURE() << entry << ", element " << i << "," << j << (outside ? " (outside the block)" : "") << ": got "
                      << got.m[i][j] << ", reference " << expected.m[i][j];
      }
    }
  }
  EXPECT_EQ(differ, 0) << entry;
}

void fill(const owned& a, const inversion_case& c) {
  ASSERT_NE(a.m, nullptr);
  for (int i = 0; i < c.rows; ++i)
    for (int j = 0; j < c.cols; ++j) a.m[i][j] = c.value(i, j);
}

// Runs `invert` on a copy of the case and compares it with what `expect`
// (by default the reference) makes of another copy: the bits, and the count
// of pivots used where `invert` says it (it returns -1 if it does not). The
// expected entry's count must be the case's, where the case settles it.
template <class Invert, class Expect = decltype(&matrix::invert_matrix_reference)>
void expect_reference_bits(const inversion_case& c, const char* entry, Invert invert,
                           Expect expect = &matrix::invert_matrix_reference) {
  owned expected(c.rows, c.cols), got(c.rows, c.cols);
  fill(expected, c);
  fill(got, c);

  const std::int32_t want = expect(expected.m, c.n);
  if (c.pivots) {
    EXPECT_EQ(want, *c.pivots) << "the expected entry's count";
  }
  const std::int32_t pivots = invert(got.m, c.n);
  if (pivots >= 0) {
    EXPECT_EQ(pivots, want) << entry << "'s count";
  }
  expect_same_state(got, expected, c, entry);
}

class InvertPathsTest : public ::testing::TestWithParam<std::tuple<simd_path, inversion_case>> {};

// Each path, and on the widest one the public try_invert_matrix too: the
// reference's bits and its count of pivots.
TEST_P(InvertPathsTest, EqualsReferenceBitForBit) {
  const auto& [path, c] = GetParam();
  if (!matrix::simd_path_available(path)) GTEST_SKIP() << matrix::simd_path_name(path) << " is not available here";
  expect_reference_bits(c, "invert_matrix_on",
                        [path = path](double** m, std::int32_t n) { return matrix::invert_matrix_on(path, m, n); });
  if (path == matrix::best_simd_path()) expect_reference_bits(c, "try_invert_matrix", matrix::try_invert_matrix);
}

INSTANTIATE_TEST_SUITE_P(Table, InvertPathsTest,
                         ::testing::Combine(::testing::ValuesIn(matrix::all_simd_paths),
                                            ::testing::ValuesIn(all_cases())),
                         [](const auto& info) {
                           return std::string(matrix::simd_path_name(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The same table shared among threads. Thread counts: one (the threaded
// schedule on the caller alone), two and three (uneven shares), the
// machine's count, and more threads than the matrix has rows, so that some
// get no share of any phase (on orders up to 130 only, to keep it quick).
enum class thread_count { one, two, three, machine, more_than_rows };

struct parallel_case {
  inversion_case c;
  thread_count threads;
};

void PrintTo(const parallel_case& p, std::ostream* os) {
  *os << p.c.name;
}

std::int32_t threads_for(const parallel_case& p) {
  switch (p.threads) {
    case thread_count::one:
      return 1;
    case thread_count::two:
      return 2;
    case thread_count::three:
      return 3;
    case thread_count::machine:
      return matrix::usable_hardware_threads();
    case thread_count::more_than_rows:
      break;
  }
  return p.c.n + 1;
}

std::string threads_name(thread_count t) {
  switch (t) {
    case thread_count::one:
      return "1_thread";
    case thread_count::two:
      return "2_threads";
    case thread_count::three:
      return "3_threads";
    case thread_count::machine:
      return "machine_threads";
    case thread_count::more_than_rows:
      break;
  }
  return "more_threads_than_rows";
}

std::vector<parallel_case> parallel_cases() {
  std::vector<parallel_case> out;
  for (const inversion_case& c : all_cases()) {
    for (thread_count t : {thread_count::one, thread_count::two, thread_count::three, thread_count::machine,
                           thread_count::more_than_rows}) {
      if (t == thread_count::more_than_rows && c.n > 130) continue;
      out.push_back({c, t});
    }
  }
  return out;
}

class InvertParallelTest : public ::testing::TestWithParam<std::tuple<simd_path, parallel_case>> {};

TEST_P(InvertParallelTest, EqualsReferenceBitForBit) {
  const auto& [path, p] = GetParam();
  if (!matrix::simd_path_available(path)) GTEST_SKIP() << matrix::simd_path_name(path) << " is not available here";
  const std::int32_t threads = threads_for(p);
  const auto parallel = [path = path, threads](double** m, std::int32_t n) {
    return matrix::invert_matrix_parallel_on(path, m, n, threads);
  };
  if (p.c.n < 1000) {
    expect_reference_bits(p.c, "invert_matrix_parallel_on", parallel);
  } else {
    // The reference takes seconds here; the path's own single-threaded
    // inversion, held to it by the table above, takes milliseconds.
    expect_reference_bits(p.c, "invert_matrix_parallel_on", parallel,
                          [path = path](double** m, std::int32_t n) { return matrix::invert_matrix_on(path, m, n); });
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InvertParallelTest,
                         ::testing::Combine(::testing::ValuesIn(matrix::all_simd_paths),
                                            ::testing::ValuesIn(parallel_cases())),
                         [](const auto& info) {
                           const parallel_case& p = std::get<1>(info.param);
                           return std::string(matrix::simd_path_name(std::get<0>(info.param))) + "_" + p.c.name + "_" +
                                  threads_name(p.threads);
                         });

// The public entries: any thread count, the machine's included (0 and
// negative) and more threads than rows, gives invert_matrix's bits (held to
// the reference above), below and above the orders where it starts
// threads, and at an unusable pivot; the try entry counts the pivots as
// try_invert_matrix does.
TEST(InvertMatrixParallelTest, SameBitsAsInvertMatrix) {
  const inversion_case cases[] = {{"dense_100", 100, 100, 101, dense, 100},
                                  {"dense_130", 130, 130, 130, dense, 130},
                                  {"dense_400", 400, 400, 401, dense, 400},
                                  {"stop_at_350", 400, 400, 400, dense_stopping_at(350), 350},
                                  // In the last block, whose deferred chain
                                  // then waits for its rows.
                                  {"stop_at_390", 400, 400, 400, dense_stopping_at(390), 390}};
  for (const inversion_case& c : cases) {
    for (const std::int32_t threads : {-3, 0, 1, 2, 5, 1000}) {
      SCOPED_TRACE(c.name + ", threads = " + std::to_string(threads));
      expect_reference_bits(
          c, "invert_matrix_parallel",
          [threads](double** m, std::int32_t n) {
            matrix::invert_matrix_parallel(m, n, threads);
            return -1;
          },
          matrix::try_invert_matrix);
      expect_reference_bits(
          c, "try_invert_matrix_parallel",
          [threads](double** m, std::int32_t n) { return matrix::try_invert_matrix_parallel(m, n, threads); },
          matrix::try_invert_matrix);
    }
  }
}

// Wide enough that the rows go by column sweeps, which the threads share, in
// every block but the last few: three and five threads (uneven shares of
// the chunks and of their sweeps), on every available path; and unusable
// pivots at the first row of a block and inside one, which the next
// block's chain, run beside the rows of the block before, finds early, and
// at the last row, which keeps the last block's deferred chain out of its
// rows step; and an order whose last chunk of rows is short, in whichever
// member's set it falls.
// Small enough for ThreadSanitizer, which runs it in its own shard.
TEST(InvertMatrixParallelTest, SharedSweepsAtThreeAndFiveThreads) {
  const inversion_case cases[] = {{"dense_640", 640, 640, 640, dense, 640},
                                  {"dense_643", 643, 643, 645, dense, 643},
                                  {"stop_at_384", 640, 640, 640, dense_stopping_at(384), 384},
                                  {"stop_at_450", 640, 640, 640, dense_stopping_at(450), 450},
                                  {"stop_at_639", 640, 640, 640, dense_stopping_at(639), 639}};
  for (const inversion_case& c : cases) {
    for (simd_path path : matrix::all_simd_paths) {
      if (!matrix::simd_path_available(path)) continue;
      for (const std::int32_t threads : {3, 5}) {
        SCOPED_TRACE(c.name + ", " + matrix::simd_path_name(path) + ", threads = " + std::to_string(threads));
        expect_reference_bits(
            c, "invert_matrix_parallel_on",
            [path, threads](double** m, std::int32_t n) {
              return matrix::invert_matrix_parallel_on(path, m, n, threads);
            },
            [path](double** m, std::int32_t n) { return matrix::invert_matrix_on(path, m, n); });
      }
    }
  }
}

// Narrow enough that one pass does all of a block's rows on AVX2 (up to
// 316), where a block's deferred strips run beside the rest of its rows
// once every rows task has packed the pivot rows: two to eight threads (the
// last packer a different member each time), on every available path;
// elements decaying into subnormals, whose tiles take the skipping's
// bounds per pivot from the packed copy; and unusable pivots inside a block
// that has a block before it (found early by the look-ahead), at a block's
// first row and in the last block.
// Small enough for ThreadSanitizer, which runs it in its own shard.
TEST(InvertMatrixParallelTest, DeferredStripsBesideTheRowsAtOnePassOrders) {
  const inversion_case cases[] = {{"dense_256", 256, 256, 256, dense, 256},
                                  {"decay_9_256", 256, 256, 257, decaying(9), 256},
                                  {"decay_3_316", 316, 316, 316, decaying(3), 316},
                                  {"stop_at_150", 256, 256, 256, dense_stopping_at(150), 150},
                                  {"stop_at_128", 256, 256, 256, dense_stopping_at(128), 128},
                                  {"stop_at_280", 300, 300, 300, dense_stopping_at(280), 280}};
  for (const inversion_case& c : cases) {
    for (simd_path path : matrix::all_simd_paths) {
      if (!matrix::simd_path_available(path)) continue;
      for (const std::int32_t threads : {2, 4, 5, 8}) {
        SCOPED_TRACE(c.name + ", " + matrix::simd_path_name(path) + ", threads = " + std::to_string(threads));
        expect_reference_bits(c, "invert_matrix_parallel_on", [path, threads](double** m, std::int32_t n) {
          return matrix::invert_matrix_parallel_on(path, m, n, threads);
        });
      }
    }
  }
}

// The dispatcher picks the widest path this CPU runs, and invert_matrix is
// that path.
TEST(InvertDispatchTest, DefaultIsWidestAvailablePath) {
  const simd_path best = matrix::best_simd_path();
  EXPECT_TRUE(matrix::simd_path_available(best));
  for (simd_path p : matrix::all_simd_paths) {
    if (matrix::simd_path_available(p)) {
      EXPECT_GE(static_cast<int>(best), static_cast<int>(p));
    }
  }
}

// The harness divides the kernel's pairs by its time: the count must follow
// the work asked for, on every path this CPU runs.
TEST(TileKernelTest, CountsThePairsItRuns) {
  for (simd_path p : matrix::all_simd_paths) {
    if (!matrix::simd_path_available(p)) continue;
    const std::int64_t once = matrix::run_tile_kernel(p, 1 << 12);
    EXPECT_GT(once, 0) << matrix::simd_path_name(p);
    EXPECT_EQ(matrix::run_tile_kernel(p, 1 << 14), 4 * once) << matrix::simd_path_name(p);
  }
}

// The harness divides the peak loop's pairs by its time: every round must
// do peak_pairs_per_round pairs, on chains that all reach the result. With
// the factor 1, chain k subtracts 1 + k in every lane each round.
TEST(PeakChainsTest, EveryChainDoesItsPairs) {
  for (simd_path p : matrix::all_simd_paths) {
    if (!matrix::simd_path_available(p)) continue;
    const std::int32_t pairs = matrix::peak_pairs_per_round(p);
    const std::int32_t lanes = matrix::detail::row_of(p).vector_doubles;
    const std::int32_t chains = pairs / lanes;
    ASSERT_GT(chains, 0) << matrix::simd_path_name(p);
    ASSERT_EQ(chains * lanes, pairs) << matrix::simd_path_name(p);
    const std::int64_t rounds = 1000;
    const double expected = -static_cast<double>(rounds) * lanes * chains * (chains + 1) / 2;
    EXPECT_EQ(matrix::run_peak_chains(p, rounds, 1.0), expected) << matrix::simd_path_name(p);
  }
}

}  // namespace
