// Whether a contender's result is the inverse of the benchmark matrix
// 0.5^|i-j|, checked in O(n) so it can run after every timed inversion.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace harness {

// The inverse is tridiagonal: 4/3 at both ends of the diagonal, 5/3 inside
// it, -2/3 beside it and zero elsewhere. The trace catches a wrong or
// unfinished diagonal; the entry beside the first pivot and the far corner
// catch results whose trace happens to come out right. `at(i, j)` reads
// entry (i, j) of the result. Returns an empty string when the result is
// right, else what is wrong.
template <class At>
std::string check_benchmark_inverse(const At& at, int n) {
  const double expected = n == 1 ? 1.0 : 2 * 4.0 / 3 + (n - 2) * 5.0 / 3;
  double trace = 0;
  for (int i = 0; i < n; ++i) trace += at(i, i);
  char text[200];
  // Written so that NaN fails every comparison.
  if (!(std::fabs(trace - expected) <= 1e-6 * expected)) {
    std::snprintf(text, sizeof text, "trace %.17g, expected %.17g", trace, expected);
    return text;
  }
  if (n >= 2 && !(std::fabs(at(0, 1) + 2.0 / 3) <= 1e-6)) {
    std::snprintf(text, sizeof text, "entry (0,1) is %.17g, expected -2/3", at(0, 1));
    return text;
  }
  if (n >= 3 && !(std::fabs(at(n - 1, 0)) <= 1e-6)) {
    std::snprintf(text, sizeof text, "entry (%d,0) is %.17g, expected 0", n - 1, at(n - 1, 0));
    return text;
  }
  return "";
}

}  // namespace harness
