// Uses the installed library through its public header only.
#include <cstdio>

#include "matrix/matrix.hpp"

int main() {
  double** a = matrix::alloc_matrix<double>(2, 2);
  if (a == nullptr) return 1;
  a[0][0] = 1.0;
  a[0][1] = 0.5;
  a[1][0] = 0.5;
  a[1][1] = 1.0;
  matrix::invert_matrix(a, 2);
  std::printf("%.17g %.17g %.17g %.17g\n", a[0][0], a[0][1], a[1][0], a[1][1]);
  matrix::free_matrix(a);
  return 0;
}
