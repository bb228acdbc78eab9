// Every entry point of the inversion gives the IEEE default result whatever
// floating-point environment its caller runs in, and hands that environment
// back untouched: one table of entry points x operands, each run under every
// caller environment.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "caller_environment.hpp"
#include "entry_points.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "noise.hpp"
#include "same_bits.hpp"

namespace {

using matrix::simd_path;
using namespace matrix_test;

std::vector<entry_point> entry_points() {
  std::vector<entry_point> entries = single_threaded_entry_points();
  // Threads need not start in the caller's environment, nor in the
  // default one: each worker must set its own.
  entries.push_back({"invert_matrix_parallel", simd_path::baseline,
                     [](double** m, std::int32_t n) { matrix::invert_matrix_parallel(m, n, 3); }});
  for (simd_path p : matrix::all_simd_paths) {
    entries.push_back({std::string(matrix::simd_path_name(p)) + "_3_threads", p,
                       [p](double** m, std::int32_t n) { matrix::invert_matrix_parallel_on(p, m, n, 3); }});
  }
  // The threaded batch's caller takes runs itself, in its own environment
  // (a batch of one: the caller, which starts at once while its workers
  // wake, nearly always has it).
  entries.push_back({"invert_matrices_parallel", simd_path::baseline, [](double** m, std::int32_t n) {
                       matrix::invert_matrices_parallel_on(matrix::best_simd_path(), &m, 1, n, nullptr, 3);
                     }});
  return entries;
}

struct operand {
  std::string name;
  std::int32_t n;
  std::function<double(int, int)> value;
};

void PrintTo(const operand& o, std::ostream* os) {
  *os << o.name;
}

using matrix_test::noise;

double kms(int i, int j) {
  return std::ldexp(1.0, -std::abs(i - j));
}

// Under FE_DOWNWARD the skip of the tiny products t * 1 would show in (2, 2).
double tiny_3x3(int i, int j) {
  constexpr double t = 0x1p-1040;
  constexpr double rows[3][3] = {{1, t, t}, {1, 1e-16, 1}, {1, 1, 1}};
  return rows[i][j];
}

// Decays by 2^-9 a step from the diagonal: subnormal operands and products.
double decaying(int i, int j) {
  return std::ldexp(1.0 + 0.125 * noise(i, j), -9 * std::abs(i - j));
}

// NaN, infinities and huge values: invalid operations and overflows, which
// must not reach a caller's traps.
double specials(int i, int j) {
  const double pick = noise(j, i);
  if (i != j && pick > 0.95) {
    const double menu[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           1e300,
                           -1e308,
                           0x1p-1070};
    return menu[static_cast<int>((pick - 0.95) / 0.05 * 6) % 6];
  }
  return noise(i, j) + (i == j ? 4.0 : 0.0);
}

std::vector<operand> operands() {
  return {
      {"tiny_3x3", 3, tiny_3x3},       {"kms_47", 47, kms},
      {"kms_100", 100, kms},           {"decaying_130", 130, decaying},
      {"decaying_300", 300, decaying}, {"specials_150", 150, specials},
      {"kms_1000", 1000, kms},
  };
}

struct owned {
  double** m;
  explicit owned(const operand& op) : m(matrix::alloc_matrix<double>(op.n, op.n)) {
    for (int i = 0; i < op.n; ++i)
      for (int j = 0; j < op.n; ++j) m[i][j] = op.value(i, j);
  }
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
  ~owned() { matrix::free_matrix(m); }
};

bool same(double a, double b) {
  return matrix_test::same_bits(a, b);
}

// Every entry point on every operand, except the reference loop at order
// 1000 (seconds per environment; it is the same loop invert_matrix runs
// below its blocked order).
std::vector<std::tuple<entry_point, operand>> table() {
  std::vector<std::tuple<entry_point, operand>> rows;
  for (const entry_point& e : entry_points()) {
    for (const operand& o : operands()) {
      if (e.name != "reference" || o.n < 1000) rows.emplace_back(e, o);
    }
  }
  return rows;
}

class InvertEnvironmentTest : public ::testing::TestWithParam<std::tuple<entry_point, operand>> {};

TEST_P(InvertEnvironmentTest, IeeeResultAndCallerEnvironmentKept) {
  const auto& [entry, op] = GetParam();
  if (!matrix::simd_path_available(entry.path)) GTEST_SKIP() << entry.name << " is not available here";
  const fp_registers ieee = default_registers();
  ASSERT_TRUE(std::fegetround() == FE_TONEAREST && std::fetestexcept(FE_ALL_EXCEPT) == 0);

  owned expected(op);
  ASSERT_NE(expected.m, nullptr);
  matrix::invert_matrix_reference(expected.m, op.n);

  int entered = 0;
  for (const caller_environment& env : environments) {
    SCOPED_TRACE(env.name);
    owned got(op);
    ASSERT_NE(got.m, nullptr);
    if (!enter(env)) {
      std::fesetenv(FE_DFL_ENV);
      EXPECT_TRUE(env.traps) << "this CPU has no such environment";
#if defined(__x86_64__)
      ADD_FAILURE() << "x86-64 has every environment of the table";
#endif
      continue;
    }
    ++entered;
    const fp_registers before = read_registers();
    const int rounding_before = std::fegetround();
    entry.invert(got.m, op.n);
    const fp_registers after = read_registers();
    const int rounding_after = std::fegetround();
    const int flags_after = std::fetestexcept(FE_ALL_EXCEPT);
    std::fesetenv(FE_DFL_ENV);
    ASSERT_EQ(read_registers(), ieee);

    EXPECT_EQ(rounding_after, rounding_before);
    EXPECT_EQ(flags_after, caller_flag) << "the caller's sticky flags changed";
    if (!(after == before)) {
      std::ostringstream was, is;
      before.print(was);
      after.print(is);
      ADD_FAILURE() << "registers were " << was.str() << ", are " << is.str();
    }
    int differ = 0;
    for (int i = 0; i < op.n; ++i) {
      for (int j = 0; j < op.n; ++j) {
        if (!same(got.m[i][j], expected.m[i][j]) && ++differ <= 3) {
          ADD_FAILURE() << "element " << i << "," << j << ": got " << std::hexfloat << got.m[i][j] << ", IEEE "
                        << expected.m[i][j];
        }
      }
    }
    EXPECT_EQ(differ, 0);
  }
  EXPECT_GE(entered, 8) << "every rounding mode with and without flush-to-zero";
}

INSTANTIATE_TEST_SUITE_P(Table, InvertEnvironmentTest, ::testing::ValuesIn(table()), [](const auto& info) {
  return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
});

}  // namespace
