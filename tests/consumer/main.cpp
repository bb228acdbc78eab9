// Uses the installed library through its public header only, as C++17: the
// package must not raise the consumer's standard.
#include <cstdint>
#include <cstdio>

#include "matrix/matrix.hpp"

// Inverts one 2x2 matrix through both invert_matrix and try_invert_matrix, tries an all-zero one
// as well, and prints the inverse with both pivot counts.
static_assert(__cplusplus == 201703L, "the consumer is built as C++17");

namespace {

// The determinant is 0.75, so the exact inverse has 4/3 on the diagonal and -2/3 off it. The
// caller frees the result.
double** kms2() {
  double** a = matrix::alloc_matrix<double>(2, 2);
  if (a == nullptr) return nullptr;
  a[0][0] = 1.0;
  a[0][1] = 0.5;
  a[1][0] = 0.5;
  a[1][1] = 1.0;
  return a;
}

}  // namespace

int main() {
  double** a = kms2();
  double** b = kms2();
  double** zero = matrix::alloc_matrix<double>(2, 2);
  if (a == nullptr || b == nullptr || zero == nullptr) return 1;
  matrix::invert_matrix(a, 2);
  const std::int32_t finished = matrix::try_invert_matrix(b, 2);
  // alloc_matrix zero-fills, so the first pivot is already unusable: 0 pivots here against 2 for
  // b.
  const std::int32_t stopped = matrix::try_invert_matrix(zero, 2);
  const bool same = a[0][0] == b[0][0] && a[0][1] == b[0][1] && a[1][0] == b[1][0] && a[1][1] == b[1][1];
  // 17 significant digits identify a double exactly; a mismatch shows only in this text, not in
  // the exit status.
  std::printf("%.17g %.17g %.17g %.17g pivots %d %d%s\n", a[0][0], a[0][1], a[1][0], a[1][1], finished, stopped,
              same ? "" : " (try_invert_matrix differs)");
  matrix::free_matrix(a);
  matrix::free_matrix(b);
  matrix::free_matrix(zero);
  return 0;
}
