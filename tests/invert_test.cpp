/*
 * Checks in-place matrix inversion against known answers, from single elements and tiny literal
 * matrices up to order 1000. Operands are built in a matrix that owns its storage, inverted
 * through the library's entry points, then read back and compared as values, within a tolerance or
 * bit for bit. Because the inversion overwrites its operand, each entry point gets a freshly
 * filled matrix. The table-driven cases also pin the state left behind when a pivot is refused,
 * and the last test pins the rounding of each step.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "same_bits.hpp"

namespace {

using rows_t = std::vector<std::vector<double>>;

// An owned matrix from the library, filled from literal rows.
struct owned_matrix {
  double** m;
  std::int32_t rows, cols;

  owned_matrix(std::int32_t r, std::int32_t c) : m(matrix::alloc_matrix<double>(r, c)), rows(r), cols(c) {}
  // The column count comes from the first row, so the literal needs at least one row and no row
  // shorter than the first.
  explicit owned_matrix(const rows_t& values)
      : owned_matrix(static_cast<std::int32_t>(values.size()), static_cast<std::int32_t>(values[0].size())) {
    for (std::int32_t i = 0; i < rows; ++i)
      for (std::int32_t j = 0; j < cols; ++j) m[i][j] = values[i][j];
  }
  // The destructor frees m, so a copy sharing the pointer would free it twice.
  owned_matrix(const owned_matrix&) = delete;
  owned_matrix& operator=(const owned_matrix&) = delete;
  ~owned_matrix() { matrix::free_matrix(m); }

  // Copying into vectors lets whole matrices be compared with ==, which treats -0.0 and +0.0 as
  // equal and NaN as unequal to itself; expect_state is the stricter comparison.
  rows_t values() const {
    rows_t out(rows, std::vector<double>(cols));
    for (std::int32_t i = 0; i < rows; ++i)
      for (std::int32_t j = 0; j < cols; ++j) out[i][j] = m[i][j];
    return out;
  }
};

// Element (i, j) is 0.5 to the power |i - j|. Each is an exact power of two, and even at order
// 1000 the smallest, 2^-999, is still a normal double.
void fill_benchmark(owned_matrix& a) {
  for (std::int32_t i = 0; i < a.rows; ++i)
    for (std::int32_t j = 0; j < a.cols; ++j) a.m[i][j] = std::pow(0.5, std::fabs(static_cast<double>(i - j)));
}

const double nan = std::numeric_limits<double>::quiet_NaN();

struct small_case {
  const char* name;
  rows_t before;
  rows_t after;         // compared bit for bit, so 4/3 and friends are the rounded doubles
  std::int32_t pivots;  // what try_invert_matrix returns: the order, or where it stopped
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const small_case& c, std::ostream* os) {
  *os << c.name;
}

class InvertSmallTest : public ::testing::TestWithParam<small_case> {};

void expect_state(const rows_t& got, const rows_t& want, const char* entry) {
  for (std::size_t i = 0; i < got.size(); ++i) {
    for (std::size_t j = 0; j < got[i].size(); ++j) {
      // An expected NaN accepts any NaN, whatever its sign or payload. Everything else must match
      // in bits, so -0.0 fails where +0.0 is wanted.
      if (std::isnan(want[i][j])) {
        EXPECT_TRUE(matrix_test::same_bits(got[i][j], want[i][j])) << entry << ", element " << i << "," << j;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i][j]), std::bit_cast<std::uint64_t>(want[i][j]))
            << entry << ", element " << i << "," << j << ": got " << got[i][j] << ", want " << want[i][j];
      }
    }
  }
}

// invert_matrix and try_invert_matrix leave the same state; the latter says
// how far it got.
TEST_P(InvertSmallTest, GivesExpectedState) {
  const small_case& c = GetParam();
  owned_matrix a(c.before), b(c.before);
  matrix::invert_matrix(a.m, a.rows);
  expect_state(a.values(), c.after, "invert_matrix");
  EXPECT_EQ(matrix::try_invert_matrix(b.m, b.rows), c.pivots);
  expect_state(b.values(), c.after, "try_invert_matrix");
}

// A pivot counts only when its magnitude exceeds 1e-15, and rows are never exchanged to find a
// better one. In ZeroSecondPivotStopsAfterFirst, pivot 1 turns row {2, 4, 5} into {0 - 2, 4 - 4, 5
// - 6} = {-2, 0, -1}; the next pivot is then 0, so the work stops with that state and a count of
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvertSmallTest,
    ::testing::Values(
        small_case{"Scalar", {{4.0}}, {{0.25}}, 1}, small_case{"ScalarAtThreshold", {{1e-15}}, {{1e-15}}, 0},
        small_case{"ScalarJustAboveThreshold", {{2e-15}}, {{1.0 / 2e-15}}, 1},
        small_case{"NegativeScalarAtThreshold", {{-1e-15}}, {{-1e-15}}, 0},
        small_case{"ScalarZero", {{0.0}}, {{0.0}}, 0}, small_case{"ScalarNaN", {{nan}}, {{nan}}, 0},
        small_case{"Identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 3},
        small_case{"TwoByTwo", {{1, 0.5}, {0.5, 1}}, {{4.0 / 3, -2.0 / 3}, {-2.0 / 3, 4.0 / 3}}, 2},
        small_case{
            "NegativePivots", {{2, 0, 0}, {0, -4, 0}, {0, 0, 8}}, {{0.5, 0, 0}, {0, -0.25, 0}, {0, 0, 0.125}}, 3},
        small_case{"ZeroFirstPivotLeavesOperand", {{0, 1}, {1, 0}}, {{0, 1}, {1, 0}}, 0},
        small_case{"ZeroSecondPivotStopsAfterFirst",
                   {{1, 2, 3}, {2, 4, 5}, {1, 1, 1}},
                   {{1, 2, 3}, {-2, 0, -1}, {-1, -1, -2}},
                   1},
        small_case{"NaNLastPivotStopsBeforeIt", {{2, 0}, {0, nan}}, {{0.5, 0}, {0, nan}}, 1},
        // Column i of every other row ends as 0.0 - f * r, which is +0.0
        // for a zero product, never -0.0.
        small_case{"EliminatedZerosArePositive", {{-2, 0}, {0, 4}}, {{-0.5, 0}, {0, 0.25}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InvertTest, NonPositiveOrderLeavesMatrixUntouched) {
  // The most negative order is included because negating it or subtracting one from it overflows.
  for (std::int32_t n : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    owned_matrix a({{3, 1}, {1, 3}}), b({{3, 1}, {1, 3}});
    matrix::invert_matrix(a.m, n);
    EXPECT_EQ(a.values(), (rows_t{{3, 1}, {1, 3}})) << "n = " << n;
    EXPECT_EQ(matrix::try_invert_matrix(b.m, n), 0) << "n = " << n;
    EXPECT_EQ(b.values(), (rows_t{{3, 1}, {1, 3}})) << "n = " << n;
  }
}

TEST(InvertTest, LeadingBlockOnlyIsTouched) {
  // The matrix is larger than the order passed, and the nines outside the leading 2 x 2 block must
  // survive.
  owned_matrix a({{1, 0.5, 9}, {0.5, 1, 9}, {9, 9, 9}, {9, 9, 9}});
  matrix::invert_matrix(a.m, 2);
  EXPECT_EQ(a.values(), (rows_t{{4.0 / 3, -2.0 / 3, 9}, {-2.0 / 3, 4.0 / 3, 9}, {9, 9, 9}, {9, 9, 9}}));
}

// The benchmark matrix's inverse is tridiagonal: 4/3 in the two corners, 5/3
// elsewhere on the diagonal, -2/3 beside it and exactly +0.0 everywhere else.
TEST(InvertTest, BenchmarkMatrixHasClosedFormInverse) {
  for (std::int32_t n : {2, 3, 17, 1000}) {
    owned_matrix a(n, n);
    fill_benchmark(a);
    matrix::invert_matrix(a.m, n);
    int wrong = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      for (std::int32_t j = 0; j < n; ++j) {
        const double x = a.m[i][j];
        bool ok;
        if (i == j) {
          ok = std::fabs(x - ((i == 0 || i == n - 1) ? 4.0 / 3 : 5.0 / 3)) < 1e-12;
        } else if (i - j == 1 || j - i == 1) {
          ok = std::fabs(x + 2.0 / 3) < 1e-12;
        } else {
          // Comparing bits with zero rejects -0.0 as well as small residues.
          ok = std::bit_cast<std::uint64_t>(x) == 0;
        }
        // Only the first five wrong elements are reported one by one; the count goes on for the
        // check after the loops.
        if (!ok && ++wrong <= 5) ADD_FAILURE() << "n = " << n << ", element " << i << "," << j << " = " << x;
      }
    }
    EXPECT_EQ(wrong, 0) << "n = " << n;
    if (n == 1000) {
      // The exact trace is 2 * 4/3 + 998 * 5/3 = 4998/3 = 1666; printing six decimals absorbs the
      // rounding of the sum.
      double trace = 0.0;
      for (std::int32_t i = 0; i < n; ++i) trace += a.m[i][i];
      char text[64];
      std::snprintf(text, sizeof text, "%f", trace);
      EXPECT_STREQ(text, "1666.000000");
    }
  }
}

// The step-by-step result of a small dense inverse, to the bit. Six of its
// sixteen elements come out differently when the product is fused into the
// following subtraction, so a build that contracts fails here.
TEST(InvertTest, StepByStepRoundingToTheBit) {
  const rows_t operand{{0.7, 0.1, 0.3, 0.2}, {0.3, 0.9, 0.1, 0.6}, {0.2, 0.4, 1.1, 0.3}, {0.5, 0.3, 0.7, 1.3}};
  const std::uint64_t golden[4][4] = {
      {0x3ffa5980543c8b84ULL, 0x3f9bf81a52eb9948ULL, 0xbfd52eb995635f6cULL, 0xbfc84471315b79c0ULL},
      {0xbfc66a9ca09369f6ULL, 0x3ff2ff5786e8f771ULL, 0x3fd45c223898adb9ULL, 0xbfe305ec41cf4cfdULL},
      {0xbfb635f6c960bd8bULL, 0xbfdaf0dd1eee3b39ULL, 0x3fef771d9d490c80ULL, 0xbf93be30b300a87cULL},
      {0xbfe17b1073d33fd5ULL, 0xbfad9d490c80fcb3ULL, 0xbfde6fe0694bae61ULL, 0x3fefabc3747bb8ebULL}};

  // The fixture is sensitive: the same loop with explicit fusion differs.
  rows_t fused = operand;
  // Gauss-Jordan in place: the pivot column, no longer needed, is overwritten with the inverse's
  // column. For {{1, 0.5}, {0.5, 1}}, the first pivot leaves {{1, 0.5}, {-0.5, 0.75}} and the
  // second gives 4/3 on the diagonal and -2/3 beside it.
  for (int i = 0; i < 4; ++i) {
    const double r = 1.0 / fused[i][i];
    fused[i][i] = 1.0;
    for (int k = 0; k < 4; ++k) fused[i][k] *= r;
    for (int j = 0; j < 4; ++j) {
      if (j == i) continue;
      // The factor must be read before its element is zeroed, since the update below then builds
      // the inverse's element there.
      const double f = fused[j][i];
      fused[j][i] = 0.0;
      // fma rounds once, where a separate product and subtraction round twice.
      for (int k = 0; k < 4; ++k) fused[j][k] = std::fma(-f, fused[i][k], fused[j][k]);
    }
  }
  int fused_differs = 0;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) fused_differs += std::bit_cast<std::uint64_t>(fused[i][k]) != golden[i][k];
  // Unless fusion changes exactly these six elements, the golden comparison would not prove what
  // it claims, so the test stops here.
  ASSERT_EQ(fused_differs, 6);

  using entry = void (*)(double**, std::int32_t);
  // The lambdas adapt the entry points that return a pivot count to one signature, checking on the
  // way that all n pivots were used.
  const entry entries[] = {
      matrix::invert_matrix,
      [](double** m, std::int32_t n) { EXPECT_EQ(matrix::try_invert_matrix(m, n), n); },
      [](double** m, std::int32_t n) { EXPECT_EQ(matrix::invert_matrix_reference(m, n), n); },
  };
  for (const entry invert : entries) {
    owned_matrix a(operand);
    invert(a.m, 4);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.m[i][k]), golden[i][k]) << "element " << i << "," << k;
  }
}

}  // namespace
