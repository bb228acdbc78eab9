// The C interface from C++: each C entry against the C++ entry it stands
// for, bit for bit and pivot for pivot, on the shapes a C caller brings (a
// leading block of a wider array, a stop part-way), and the answers it
// documents for arguments it cannot work on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <sstream>
#include <vector>

#include "matrix/matrix.h"
#include "matrix/matrix.hpp"

namespace {

// A dense, diagonally dominant matrix of pseudo-random elements in a block
// whose rows are lda apart, with `padding` beyond column n; a NaN pivot at
// row `stop` (if < n) makes every entry stop there.
std::vector<double> dense_block(std::int32_t n, std::int32_t lda, std::int32_t stop, double padding) {
  std::vector<double> a(static_cast<std::size_t>(n) * static_cast<std::size_t>(lda), padding);
  std::uint32_t x = 2463534242U;
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t k = 0; k < n; ++k) {
      x ^= x << 13U;
      x ^= x >> 17U;
      x ^= x << 5U;
      double v = static_cast<double>(x % 2001U) / 1000.0 - 1.0;
      if (i == k) v = i == stop ? std::numeric_limits<double>::quiet_NaN() : n + v;
      a[static_cast<std::size_t>(i) * static_cast<std::size_t>(lda) + static_cast<std::size_t>(k)] = v;
    }
  }
  return a;
}

std::vector<double*> rows_of(std::vector<double>& a, std::int32_t n, std::int32_t lda) {
  std::vector<double*> rows(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)] = a.data() + std::ptrdiff_t{i} * lda;
  return rows;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct shape {
  std::int32_t n;
  std::int32_t lda;
  std::int32_t stop;  // >= n: no stop
  std::int32_t threads;
};

std::ostream& operator<<(std::ostream& os, const shape& s) {
  return os << "n" << s.n << "_lda" << s.lda << "_stop" << s.stop << "_threads" << s.threads;
}

class CInterfaceTest : public ::testing::TestWithParam<shape> {};

// The C++ entries run on the same padded block through a row table, so the
// padding must come out unchanged on both sides too.
TEST_P(CInterfaceTest, EntriesMatchTheCppEntries) {
  const auto [n, lda, stop, threads] = GetParam();
  const std::int32_t expected = stop < n ? stop : n;
  const double padding = -7.25;

  std::vector<double> cpp = dense_block(n, lda, stop, padding);
  std::vector<double*> cpp_rows = rows_of(cpp, n, lda);
  EXPECT_EQ(matrix::try_invert_matrix(cpp_rows.data(), n), expected);

  std::vector<double> c_table = dense_block(n, lda, stop, padding);
  std::vector<double*> c_rows = rows_of(c_table, n, lda);
  EXPECT_EQ(matrix_invert(c_rows.data(), n), expected);
  EXPECT_TRUE(same_bits(c_table, cpp)) << "matrix_invert";

  std::vector<double> contiguous = dense_block(n, lda, stop, padding);
  EXPECT_EQ(matrix_invert_contiguous(contiguous.data(), n, lda), expected);
  EXPECT_TRUE(same_bits(contiguous, cpp)) << "matrix_invert_contiguous";

  std::vector<double> cpp_threaded = dense_block(n, lda, stop, padding);
  std::vector<double*> cpp_threaded_rows = rows_of(cpp_threaded, n, lda);
  EXPECT_EQ(matrix::try_invert_matrix_parallel(cpp_threaded_rows.data(), n, threads), expected);
  EXPECT_TRUE(same_bits(cpp_threaded, cpp)) << "try_invert_matrix_parallel";

  std::vector<double> c_threaded = dense_block(n, lda, stop, padding);
  std::vector<double*> c_threaded_rows = rows_of(c_threaded, n, lda);
  EXPECT_EQ(matrix_invert_parallel(c_threaded_rows.data(), n, threads), expected);
  EXPECT_TRUE(same_bits(c_threaded, cpp)) << "matrix_invert_parallel";
}

// Orders on either side of the stack row table's 64 rows and of the
// threaded cut-off (256); stops in the first, a middle and the last step.
INSTANTIATE_TEST_SUITE_P(Shapes, CInterfaceTest,
                         ::testing::Values(shape{1, 1, 9, 2}, shape{5, 9, 9, 2}, shape{64, 64, 99, 3},
                                           shape{65, 70, 99, 3}, shape{300, 301, 999, 4}, shape{300, 317, 0, 4},
                                           shape{300, 300, 141, 3}, shape{513, 520, 512, 0}),
                         [](const auto& info) {
                           std::ostringstream os;
                           os << info.param;
                           return os.str();
                         });

// The batch entries against invert_matrix on each matrix in turn: matrices
// stopping at different steps (or not at all) in one batch, a partial group
// of vector lanes at the end, and batches large enough to be shared.
TEST(CInterfaceBatch, EveryMatrixAsItsOwnCallLeavesIt) {
  struct batch_case {
    std::int32_t n, count, threads;
  };
  for (const batch_case& c :
       {batch_case{3, 7, 2}, batch_case{8, 33, 3}, batch_case{40, 64, 4}, batch_case{40, 64, 0}}) {
    const auto block = [&](std::int32_t b) { return dense_block(c.n, c.n, b % (c.n + 2), 0.0); };
    std::vector<std::vector<double>> want, single, shared;
    std::vector<std::int32_t> want_pivots;
    for (std::int32_t b = 0; b < c.count; ++b) {
      want.push_back(block(b));
      std::vector<double*> rows = rows_of(want.back(), c.n, c.n);
      want_pivots.push_back(matrix::try_invert_matrix(rows.data(), c.n));
      single.push_back(block(b));
      shared.push_back(block(b));
    }
    std::vector<std::vector<double*>> single_rows, shared_rows;
    std::vector<double**> single_ms, shared_ms;
    for (std::int32_t b = 0; b < c.count; ++b) {
      single_rows.push_back(rows_of(single[b], c.n, c.n));
      shared_rows.push_back(rows_of(shared[b], c.n, c.n));
    }
    for (std::int32_t b = 0; b < c.count; ++b) {
      single_ms.push_back(single_rows[b].data());
      shared_ms.push_back(shared_rows[b].data());
    }
    std::vector<std::int32_t> single_pivots(c.count, -1), shared_pivots(c.count, -1);
    matrix_invert_matrices(single_ms.data(), c.count, c.n, single_pivots.data());
    matrix_invert_matrices_parallel(shared_ms.data(), c.count, c.n, shared_pivots.data(), c.threads);
    EXPECT_EQ(single_pivots, want_pivots) << "matrix_invert_matrices, n " << c.n;
    EXPECT_EQ(shared_pivots, want_pivots) << "matrix_invert_matrices_parallel, n " << c.n << ", threads " << c.threads;
    for (std::int32_t b = 0; b < c.count; ++b) {
      EXPECT_TRUE(same_bits(single[b], want[b])) << "matrix_invert_matrices, n " << c.n << ", matrix " << b;
      EXPECT_TRUE(same_bits(shared[b], want[b])) << "matrix_invert_matrices_parallel, n " << c.n << ", matrix " << b;
    }
    // Without pivot counts the bits are the same.
    std::vector<double> again = block(1);
    std::vector<double*> again_rows = rows_of(again, c.n, c.n);
    double** again_ms[] = {again_rows.data()};
    matrix_invert_matrices_parallel(again_ms, 1, c.n, nullptr, c.threads);
    EXPECT_TRUE(same_bits(again, want[1])) << "without pivot counts, n " << c.n;
  }
}

TEST(CInterfaceArguments, ContiguousRefusesOverlappingRowsAndTouchesNothing) {
  std::vector<double> a = dense_block(4, 4, 9, 0.0);
  const std::vector<double> before = a;
  EXPECT_EQ(matrix_invert_contiguous(a.data(), 4, 3), -1);
  EXPECT_TRUE(same_bits(a, before));
}

TEST(CInterfaceArguments, EmptyOrdersUseNoPivotAndReadNothing) {
  for (std::int32_t n : {0, -3}) {
    EXPECT_EQ(matrix_invert(nullptr, n), 0);
    EXPECT_EQ(matrix_invert_parallel(nullptr, n, 4), 0);
    EXPECT_EQ(matrix_invert_contiguous(nullptr, n, 0), 0);
  }
  // An empty batch writes no pivot count and reads no matrix.
  std::int32_t untouched = 42;
  for (std::int32_t count : {0, -1}) {
    matrix_invert_matrices(nullptr, count, 4, &untouched);
    matrix_invert_matrices_parallel(nullptr, count, 4, &untouched, 3);
  }
  EXPECT_EQ(untouched, 42);
}

// The C storage functions are the C++ ones: zero bits, the documented
// refusals, and a two-block matrix freed by its own kind's function.
TEST(CInterfaceStorage, AllocatesZeroFilledAndRefusesNegativeCounts) {
  double* v = matrix_alloc_vector_f64(5);
  float** f = matrix_alloc_f32(3, 2);
  std::int32_t** k = matrix_alloc_i32(2, 3);
  double** d = matrix_alloc_f64(0, 4);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(std::signbit(v[4]), false);
  EXPECT_EQ(v[4], 0.0);
  EXPECT_EQ(f[2][1], 0.0F);
  EXPECT_EQ(f[2] - f[0], 4);
  EXPECT_EQ(k[1][2], 0);
  EXPECT_EQ(matrix_alloc_vector_f32(-1), nullptr);
  EXPECT_EQ(matrix_alloc_vector_i32(-1), nullptr);
  EXPECT_EQ(matrix_alloc_f64(2, -1), nullptr);
  matrix_free_vector_f64(v);
  matrix_free_f32(f);
  matrix_free_i32(k);
  matrix_free_f64(d);
  matrix_free_vector_f32(nullptr);
  matrix_free_vector_i32(nullptr);
  matrix_free_f64(nullptr);
}

}  // namespace
