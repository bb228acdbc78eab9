// Storage of the element kind KIND, through the public header alone. The
// check compiles it with KIND=double, which must pass, and KIND=long, which
// must stop at the header's static_assert.
#include "matrix/matrix.hpp"

int main() {
  KIND** m = matrix::alloc_matrix<KIND>(2, 2);
  KIND* v = matrix::alloc_vector<KIND>(2);
  matrix::free_vector(v);
  matrix::free_matrix(m);
  return 0;
}
