#include <cblas.h>

#include <string>

#include "peers.hpp"

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
}

namespace harness {

std::string openblas_single_thread() {
  // The environment variables are read when the library loads, before main;
  // the calls are what actually holds for this process.
  openblas_set_num_threads(1);
  goto_set_num_threads(1);
  // Debian's default is the pthread build (libopenblas0-pthread), whose thread
  // count openblas_set_num_threads sets; an OpenMP build would follow
  // omp_set_num_threads instead.
  const int parallel = openblas_get_parallel();
  const char* const threading = parallel == 0 ? "sequential" : parallel == 1 ? "pthreads" : "OpenMP";
  return std::string(openblas_get_config()) + ", threading " + threading +
         ", threads=" + std::to_string(openblas_get_num_threads());
}

int openblas_threads(int threads) {
  openblas_set_num_threads(threads);
  return openblas_get_num_threads();
}

openblas_inverter::openblas_inverter(int n) : n_(n), pivots_(static_cast<std::size_t>(n > 0 ? n : 1)) {
  // Workspace size query, so no allocation happens inside the timed call.
  double best = 0;
  const int query = -1;
  int info = 0;
  dgetri_(&n_, nullptr, &n_, pivots_.data(), &best, &query, &info);
  work_.resize(static_cast<std::size_t>(best > n ? best : n > 0 ? n : 1));
}

bool openblas_inverter::invert(double* block) {
  int info = 0;
  dgetrf_(&n_, &n_, block, &n_, pivots_.data(), &info);
  if (info != 0) return false;
  const int lwork = static_cast<int>(work_.size());
  dgetri_(&n_, block, &n_, pivots_.data(), work_.data(), &lwork, &info);
  return info == 0;
}

}  // namespace harness
