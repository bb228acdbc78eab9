// Row tables: any order of distinct rows gives the reference's bits, and a
// debug build refuses rows that share elements at every entry point.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "entry_points.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "same_bits.hpp"

namespace {

using matrix_test::entry_point;

// Every entry point, the threaded ones included: those check the table
// before any thread starts.
std::vector<entry_point> all_entry_points() {
  std::vector<entry_point> entries;
  // The contiguous C entry takes a block, not a row table: it is not one of
  // these.
  for (entry_point& e : matrix_test::single_threaded_entry_points()) {
    if (e.name != "matrix_invert_contiguous") entries.push_back(std::move(e));
  }
  entries.push_back({"try_invert_matrix", matrix::simd_path::baseline,
                     [](double** m, std::int32_t n) { static_cast<void>(matrix::try_invert_matrix(m, n)); }});
  entries.push_back({"invert_matrix_parallel", matrix::simd_path::baseline,
                     [](double** m, std::int32_t n) { matrix::invert_matrix_parallel(m, n, 2); }});
  for (matrix::simd_path p : matrix::all_simd_paths) {
    entries.push_back({std::string(matrix::simd_path_name(p)) + "_2_threads", p,
                       [p](double** m, std::int32_t n) { matrix::invert_matrix_parallel_on(p, m, n, 2); }});
  }
  return entries;
}

// A row table over an element block of its own, which the test lays out.
struct layout {
  std::vector<double> elements;
  std::vector<double*> rows;
};

// Rows `stride` elements apart in the block, taken in the order `order`
// (row i of the table is block row order[i]); the leading n x n block holds
// a diagonally dominant matrix, so that every pivot is usable.
layout make_layout(std::int32_t n, std::int32_t stride, const std::vector<std::int32_t>& order) {
  layout l;
  std::int32_t block_rows = 0;
  for (std::int32_t r : order) block_rows = r + 1 > block_rows ? r + 1 : block_rows;
  l.elements.assign(static_cast<std::size_t>(block_rows) * stride + n, 0.0);
  for (std::int32_t r : order) l.rows.push_back(l.elements.data() + static_cast<std::size_t>(r) * stride);
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t j = 0; j < n; ++j) l.rows[i][j] = i == j ? n + 1.0 : 1.0 / (1 + i + 2 * j);
  }
  return l;
}

// The n rows of a table whose row i is block row pick(i).
template <class Pick>
std::vector<std::int32_t> order_of(std::int32_t n, Pick pick) {
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = pick(i);
  return order;
}

std::vector<std::int32_t> identity_order(std::int32_t n) {
  return order_of(n, [](std::int32_t i) { return i; });
}

class RowTableTest : public ::testing::TestWithParam<entry_point> {
 protected:
  void SetUp() override {
    if (!matrix::simd_path_available(GetParam().path)) GTEST_SKIP() << "this CPU lacks the path";
  }
};

// Distinct rows in any order, exactly n elements apart or further, with
// further rows beyond the leading block repeating its rows: the bits are the
// reference loop's on the same table. n = 70 takes every blocked path past
// its plain-loop order and a block edge.
TEST_P(RowTableTest, DistinctRowsInAnyOrderGiveTheReferenceBits) {
  constexpr std::int32_t n = 70;
  const auto reversed = order_of(n, [](std::int32_t i) { return n - 1 - i; });
  const auto interleaved = order_of(n, [](std::int32_t i) { return i % 2 == 0 ? i / 2 : n - 1 - i / 2; });
  std::vector<std::int32_t> with_extra_rows = identity_order(n);
  with_extra_rows.push_back(0);
  with_extra_rows.push_back(n - 1);
  struct table {
    const char* name;
    std::int32_t stride;
    std::vector<std::int32_t> order;
  };
  const table tables[] = {
      {"reversed, adjacent", n, reversed},
      {"interleaved, adjacent", n, interleaved},
      {"interleaved, wider rows", n + 3, interleaved},
      {"repeats beyond the leading block", n, with_extra_rows},
  };
  for (const table& t : tables) {
    layout got = make_layout(n, t.stride, t.order);
    layout want = make_layout(n, t.stride, t.order);
    GetParam().invert(got.rows.data(), n);
    matrix::invert_matrix_reference(want.rows.data(), n);
    int differ = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t j = 0; j < n; ++j) differ += matrix_test::same_bits(got.rows[i][j], want.rows[i][j]) ? 0 : 1;
    }
    EXPECT_EQ(differ, 0) << t.name;
  }
}

#if defined(NDEBUG)
constexpr bool checked_build = false;
#else
constexpr bool checked_build = true;
#endif

// A repeated row, rows one element closer than a row's length, and a row
// that starts inside another in an otherwise shuffled table each end the
// process with a message that names the rows.
TEST_P(RowTableTest, SharedElementsEndTheProcessInADebugBuild) {
  if (!checked_build) GTEST_SKIP() << "the check is compiled in only without NDEBUG";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::int32_t n = 12;
  std::vector<std::int32_t> repeated = identity_order(n);
  repeated[7] = repeated[3];
  const auto shuffled = order_of(n, [](std::int32_t i) { return (i * 5) % n; });
  layout repeated_row = make_layout(n, n, repeated);
  layout too_close = make_layout(n, n - 1, identity_order(n));
  layout inside = make_layout(n, n, shuffled);
  inside.rows[9] = inside.rows[2] + n / 2;
  const char* message = "share elements .*an inversion needs distinct rows";
  EXPECT_DEATH(GetParam().invert(repeated_row.rows.data(), n), std::string("rows 3 and 7 .*") + message);
  EXPECT_DEATH(GetParam().invert(too_close.rows.data(), n), std::string("rows 0 and 1 .*") + message);
  EXPECT_DEATH(GetParam().invert(inside.rows.data(), n), message);
}

INSTANTIATE_TEST_SUITE_P(Entries, RowTableTest, ::testing::ValuesIn(all_entry_points()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
