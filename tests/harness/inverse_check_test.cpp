// The harness's result check must pass the true inverse of the benchmark
// matrix and refuse the ways a broken contender could get it wrong, or the
// harness would time a wrong inversion without saying so.
#include "inverse_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "inputs.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"

namespace {

using dense = std::vector<std::vector<double>>;

// Entry (i, j) is 0.5 to the power |i - j|, so the matrix is symmetric with ones on its diagonal;
// for n = 3 the first row is 1, 0.5, 0.25.
dense benchmark_matrix(int n) {
  dense a(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a[i][j] = std::pow(0.5, std::fabs(static_cast<double>(i - j)));
  }
  return a;
}

// The closed-form inverse.
dense true_inverse(int n) {
  dense a(n, std::vector<double>(n, 0.0));
  // At order 1 the single row is both first and last, and the loop below would give it 4/3, while
  // the inverse of the matrix {1} is 1.
  if (n == 1) {
    a[0][0] = 1;
    return a;
  }
  for (int i = 0; i < n; ++i) {
    // End rows have one neighbour and inner rows two, hence two diagonal values. Multiplying back
    // gives 4/3 - 2/3 * 0.5 = 1 at an end and 5/3 - 2 * (2/3 * 0.5) = 1 inside.
    a[i][i] = i == 0 || i == n - 1 ? 4.0 / 3 : 5.0 / 3;
    if (i > 0) a[i][i - 1] = -2.0 / 3;
    if (i + 1 < n) a[i][i + 1] = -2.0 / 3;
  }
  return a;
}

// Returns the harness's verdict, which is empty when the matrix is accepted and otherwise names
// what failed.
std::string check(const dense& a) {
  return harness::check_benchmark_inverse([&](int i, int j) { return a[i][j]; }, static_cast<int>(a.size()));
}

TEST(InverseCheck, AcceptsTheInverseAtEveryOrderShape) {
  // Orders 1 and 2 have no inner row, and 3 is the smallest that has one.
  for (const int n : {1, 2, 3, 16, 257}) EXPECT_EQ(check(true_inverse(n)), "") << "n = " << n;
}

// The library's own reference loop: agreement ties the closed form above to
// what the contenders actually produce.
TEST(InverseCheck, AcceptsTheReferenceLoopsResult) {
  const int n = 300;
  double** m = matrix::alloc_matrix<double>(n, n);
  ASSERT_NE(m, nullptr);
  const dense a = benchmark_matrix(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) m[i][j] = a[i][j];
  }
  // Overwrites m with its inverse, so the check below reads the result from m itself.
  matrix::invert_matrix_reference(m, n);
  EXPECT_EQ(harness::check_benchmark_inverse([&](int i, int j) { return m[i][j]; }, n), "");
  matrix::free_matrix(m);
}

TEST(InverseCheck, RefusesWrongResults) {
  const int n = 40;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // For n = 40 the true trace is 2 * 4/3 + 38 * 5/3 = 66, while the uninverted input's is 40. The
  // last three cases leave the diagonal alone, so the trace cannot give them away and a single
  // entry has to.
  const struct {
    const char* fault;
    std::function<void(dense&)> spoil;
    const char* reported;
  } cases[] = {
      {"input left as it was", [&](dense& a) { a = benchmark_matrix(n); }, "trace"},
      {"one diagonal entry off by 1e-4", [](dense& a) { a[7][7] += 1e-4; }, "trace"},
      {"NaN on the diagonal", [&](dense& a) { a[3][3] = nan; }, "trace"},
      {"diagonal right, neighbour of the first pivot wrong", [](dense& a) { a[0][1] = 2.0 / 3; }, "entry (0,1)"},
      {"diagonal right, far corner filled", [](dense& a) { a[n - 1][0] = 0.25; }, "entry (39,0)"},
      {"NaN in the far corner", [&](dense& a) { a[n - 1][0] = nan; }, "entry (39,0)"},
  };
  for (const auto& c : cases) {
    dense a = true_inverse(n);
    c.spoil(a);
    const std::string verdict = check(a);
    // An empty verdict contains none of the expected words, so a spoiled matrix that is accepted
    // fails here too.
    EXPECT_NE(verdict.find(c.reported), std::string::npos) << c.fault << ": got '" << verdict << "'";
  }
}

// The check for general inputs, on the harness's general matrix: the
// reference loop's inverse passes, and each way a contender could be wrong
// is refused.
class ResidualCheck : public testing::Test {
 protected:
  static constexpr int n = 200;
  // Runs before each test of the fixture. The inversion works in place on m, so a_ keeps the input
  // that the residual needs beside the inverse in x_.
  void SetUp() override {
    a_ = dense(n, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) a_[i][j] = harness::general_entry(i, j, n);
    }
    double** m = matrix::alloc_matrix<double>(n, n);
    // A fatal failure here leaves SetUp, and the test body is then not run on an unfilled x_.
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) m[i][j] = a_[i][j];
    }
    matrix::invert_matrix_reference(m, n);
    x_ = dense(n, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) x_[i][j] = m[i][j];
    }
    matrix::free_matrix(m);
  }
  std::string check(const dense& x) const {
    return harness::check_inverse_residual([&](int i, int j) { return a_[i][j]; },
                                           [&](int i, int j) { return x[i][j]; }, n);
  }
  dense a_, x_;
};

TEST_F(ResidualCheck, TheGeneralMatrixIsDiagonallyDominantAndSeeded) {
  for (int i = 0; i < n; ++i) {
    double off = 0;
    for (int j = 0; j < n; ++j) {
      if (j != i) {
        EXPECT_TRUE(a_[i][j] >= -1 && a_[i][j] < 1) << i << "," << j;
        off += std::fabs(a_[i][j]);
      }
    }
    // Strict dominance in every row guarantees that the matrix is invertible.
    EXPECT_GT(std::fabs(a_[i][i]), off) << "row " << i;
  }
  // A fixed seed: the same entries in every run, and not a constant.
  EXPECT_EQ(harness::general_entry(3, 5, n), a_[3][5]);
  // Differing mirrored entries also show that the matrix is not symmetric, so mixed-up rows and
  // columns would change it.
  EXPECT_NE(a_[3][5], a_[5][3]);
}

TEST_F(ResidualCheck, AcceptsTheReferenceLoopsInverse) {
  EXPECT_EQ(check(x_), "");
}

TEST_F(ResidualCheck, RefusesWrongResults) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* fault;
    std::function<void(dense&)> spoil;
  } cases[] = {
      {"input left as it was", [&](dense& x) { x = a_; }},
      {"all zero", [](dense& x) { x = dense(n, std::vector<double>(n, 0.0)); }},
      {"one entry off by 1e-7 of the diagonal's size", [](dense& x) { x[17][150] += 1e-7 * std::fabs(x[17][17]); }},
      {"NaN in a corner", [&](dense& x) { x[n - 1][0] = nan; }},
      {"two rows swapped", [](dense& x) { std::swap(x[3], x[4]); }},
  };
  for (const auto& c : cases) {
    // Each case spoils a fresh copy, so faults do not add up and x_ stays intact.
    dense x = x_;
    c.spoil(x);
    EXPECT_NE(check(x).find("residual"), std::string::npos) << c.fault;
  }
}

}  // namespace
