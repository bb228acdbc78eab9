#include <Eigen/Dense>

#include "peers.hpp"

namespace harness {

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
  Eigen::setNbThreads(threads);
  state_->inverse = state_->input.inverse();
}

double eigen_inverter::inverse_at(int row, int col) const {
  return state_->inverse(row, col);
}

}  // namespace harness
