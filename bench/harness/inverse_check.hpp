// Whether a contender's result is the inverse of its input, checked in O(n)
// for the benchmark matrix 0.5^|i-j| and in O(n^2) for any other, so the
// check can run after every timed inversion.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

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

// For any input: with the fixed vector v (entries 1, 2, 3, 1, 2, 3, ...),
// y = X v and the residual r = A y - v, the result X passes when
// max |r| <= tolerance * max |A| * max |y|, the size of r that rounding
// alone leaves for a well-conditioned A. A wrong, unfinished or untouched
// result leaves a residual of the order of v itself. `a(i, j)` reads the
// input, `x(i, j)` the result.
template <class A, class X>
std::string check_inverse_residual(const A& a, const X& x, int n, double tolerance = 1e-10) {
  const auto v = [](int j) { return 1.0 + j % 3; };
  std::vector<double> y(static_cast<std::size_t>(n));
  double y_max = 0;
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += x(i, j) * v(j);
    y[static_cast<std::size_t>(i)] = s;
    y_max = std::fmax(y_max, std::fabs(s));
  }
  double r_max = 0, a_max = 0;
  int worst = 0;
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) {
      s += a(i, j) * y[static_cast<std::size_t>(j)];
      a_max = std::fmax(a_max, std::fabs(a(i, j)));
    }
    const double r = std::fabs(s - v(i));
    // Written so that NaN is the worst residual.
    if (!(r <= r_max)) {
      r_max = r;
      worst = i;
    }
  }
  if (!(r_max <= tolerance * n * a_max * y_max)) {
    char text[200];
    std::snprintf(text, sizeof text, "residual |A X v - v| is %.3g in row %d (max |A| %.3g, max |X v| %.3g)", r_max,
                  worst, a_max, y_max);
    return text;
  }
  return "";
}

}  // namespace harness
