/*
 * Runs Eigen's inverse in two forms. The class copies its input once and keeps input and result in
 * a private state, so repeated calls invert the same data; the free function works on the caller's
 * buffers through maps, one block after another. The build's macros decide what the description
 * and the threading query report.
 */
#include <Eigen/Dense>

#include <cstddef>

#include "peers.hpp"

namespace harness {

// Two steps, because # does not expand its argument: one step alone would yield the text
// EIGEN_WORLD_VERSION instead of its number.
#define HARNESS_STR2(x) #x
#define HARNESS_STR(x) HARNESS_STR2(x)

const char* eigen_description() {
  return "Eigen " HARNESS_STR(EIGEN_WORLD_VERSION) "." HARNESS_STR(EIGEN_MAJOR_VERSION) "." HARNESS_STR(
      EIGEN_MINOR_VERSION) " built with " MATRIX_HARNESS_EIGEN_FLAGS
#if defined(EIGEN_HAS_OPENMP) && !defined(EIGEN_DONT_PARALLELIZE)
                           " -fopenmp"
#endif
      ;
}

bool eigen_threaded() {
#if defined(EIGEN_HAS_OPENMP) && !defined(EIGEN_DONT_PARALLELIZE)
  return true;
#else
  return false;
#endif
}

struct eigen_inverter::state {
  Eigen::MatrixXd input;
  Eigen::MatrixXd inverse;
};

eigen_inverter::eigen_inverter(const double* row_major, int n) : state_(new state) {
  state_->input =
      Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(row_major, n, n);
  state_->inverse.resize(n, n);
}

eigen_inverter::~eigen_inverter() {
  delete state_;
}

void eigen_inverter::invert(int threads) {
  // Eigen's thread count is a process-wide setting and stays in force after this call.
  Eigen::setNbThreads(threads);
  state_->inverse = state_->input.inverse();
}

double eigen_inverter::inverse_at(int row, int col) const {
  return state_->inverse(row, col);
}

namespace {

// The check cannot see the write through the map's expression templates.
template <int N>
void invert_fixed(const double* in, double* out, int count) {  // NOLINT(readability-non-const-parameter)
  using fixed = Eigen::Matrix<double, N, N, Eigen::RowMajor>;
  for (int b = 0; b < count; ++b) {
    // Widened before multiplying, so a large batch does not overflow int; for N = 4, block 3
    // starts at element 48.
    const std::ptrdiff_t at = std::ptrdiff_t{b} * N * N;
    Eigen::Map<fixed>(out + at) = Eigen::Map<const fixed>(in + at).inverse();
  }
}

}  // namespace

void eigen_invert_each(const double* in, double* out, int count, int n, bool fixed) {
  if (fixed && n == 2) return invert_fixed<2>(in, out, count);
  if (fixed && n == 3) return invert_fixed<3>(in, out, count);
  if (fixed && n == 4) return invert_fixed<4>(in, out, count);
  using dynamic = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // Any other n lands here even when `fixed` is set.
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(n) * n;
  for (int b = 0; b < count; ++b) {
    Eigen::Map<dynamic>(out + b * size, n, n) = Eigen::Map<const dynamic>(in + b * size, n, n).inverse();
  }
}

}  // namespace harness
