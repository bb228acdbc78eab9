// Established libraries timed beside the library's inversion, each built only
// when CMake finds it. Neither is bound to this project's exactness rule: both
// pivot and may fuse multiply-add, so they are peers for speed, not for bits.
#pragma once

#include <string>
#include <vector>

namespace harness {

#if defined(MATRIX_HARNESS_OPENBLAS)
// Forces OpenBLAS to one thread and returns its build description with the
// thread count it reports afterwards.
std::string openblas_single_thread();
// Sets the threads OpenBLAS uses from now on (Debian's libopenblas0-pthread
// keeps its own pool, grown on demand) and returns the count it reports.
int openblas_threads(int threads);

// LAPACK dgetrf + dgetri on a contiguous n x n block. The block is read as
// column-major: that is the transpose of the row-major matrix, and the
// inverse of the transpose is the transpose of the inverse, so the block read
// row-major holds the inverse afterwards without any reordering.
class openblas_inverter {
 public:
  explicit openblas_inverter(int n);
  // False when LAPACK reports a singular factor or an argument error.
  bool invert(double* block);

 private:
  int n_;
  std::vector<int> pivots_;
  std::vector<double> work_;
};
#endif

#if defined(MATRIX_HARNESS_EIGEN)
const char* eigen_description();
// Whether the Eigen peer was built with OpenMP, so it can use threads.
bool eigen_threaded();

// Eigen's inverse() of a MatrixXd; the Eigen types stay inside their own
// translation unit, which is built for the build machine's vector unit so
// the peer runs at its best.
// Inverts `count` row-major n x n matrices, one after the other, from `in`
// to `out`: with fixed-size matrices (n = 2, 3 or 4, Eigen's closed forms)
// or with MatrixXd.
void eigen_invert_each(const double* in, double* out, int count, int n, bool fixed);

class eigen_inverter {
 public:
  // Copies the row-major n x n block; the input is not changed by inverting.
  eigen_inverter(const double* row_major, int n);
  ~eigen_inverter();
  eigen_inverter(const eigen_inverter&) = delete;
  eigen_inverter& operator=(const eigen_inverter&) = delete;

  // `threads` > 1 takes effect only where Eigen was built with OpenMP
  // (eigen_threaded()); Eigen then shares its matrix products among them.
  void invert(int threads = 1);
  double inverse_at(int row, int col) const;

 private:
  struct state;
  state* state_;
};
#endif

}  // namespace harness
