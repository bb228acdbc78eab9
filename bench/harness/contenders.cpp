#include "contenders.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "inverse_check.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "peers.hpp"

namespace harness {
namespace {

class owned_matrix {
 public:
  explicit owned_matrix(int n) : rows_(matrix::alloc_matrix<double>(n, n)) {
    if (rows_ == nullptr) throw std::bad_alloc();
  }
  ~owned_matrix() { matrix::free_matrix(rows_); }
  owned_matrix(const owned_matrix&) = delete;
  owned_matrix& operator=(const owned_matrix&) = delete;
  owned_matrix(owned_matrix&&) = delete;
  owned_matrix& operator=(owned_matrix&&) = delete;

  double** rows() const { return rows_; }
  double* block() const { return rows_[0]; }

 private:
  double** rows_;
};

void fill(const owned_matrix& a, int n, input_kind input) {
  switch (input) {
    case input_kind::benchmark:
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) a.rows()[i][j] = std::pow(0.5, std::fabs(static_cast<double>(i - j)));
      }
      break;
  }
}

// Whether `at` (entry (i, j) of a contender's result) is the inverse of the
// input.
template <class At>
std::string check(const owned_matrix& /*input*/, const At& at, int n, input_kind input) {
  switch (input) {
    case input_kind::benchmark:
      return check_benchmark_inverse(at, n);
  }
  return "unknown input";
}

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point start, clock_type::time_point stop) {
  return std::chrono::duration<double>(stop - start).count();
}

// The library's entry points all take the row table in place.
std::function<step(int, input_kind)> in_place(const std::function<void(double**, std::int32_t)>& invert) {
  return [invert](int n, input_kind input) {
    auto source = std::make_shared<owned_matrix>(n);
    auto work = std::make_shared<owned_matrix>(n);
    fill(*source, n, input);
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
    return step([=](std::string& error) {
      std::memcpy(work->block(), source->block(), bytes);
      const auto start = clock_type::now();
      invert(work->rows(), n);
      const auto stop = clock_type::now();
      double** const m = work->rows();
      error = check(
          *source, [m](int i, int j) { return m[i][j]; }, n, input);
      return seconds_between(start, stop);
    });
  };
}

#if defined(MATRIX_HARNESS_OPENBLAS)
step openblas_step(int n, input_kind input) {
  auto source = std::make_shared<owned_matrix>(n);
  auto work = std::make_shared<owned_matrix>(n);
  auto lapack = std::make_shared<openblas_inverter>(n);
  fill(*source, n, input);
  const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
  return [=](std::string& error) {
    std::memcpy(work->block(), source->block(), bytes);
    const auto start = clock_type::now();
    const bool ok = lapack->invert(work->block());
    const auto stop = clock_type::now();
    double** const m = work->rows();
    error = ok ? check(
                     *source, [m](int i, int j) { return m[i][j]; }, n, input)
               : "LAPACK reported failure";
    return seconds_between(start, stop);
  };
}
#endif

#if defined(MATRIX_HARNESS_EIGEN)
step eigen_step(int n, input_kind input) {
  auto source = std::make_shared<owned_matrix>(n);
  fill(*source, n, input);
  // inverse() leaves its input alone, so no copy is needed between iterations.
  auto eigen = std::make_shared<eigen_inverter>(source->block(), n);
  return [=](std::string& error) {
    const auto start = clock_type::now();
    eigen->invert();
    const auto stop = clock_type::now();
    error = check(
        *source, [&](int i, int j) { return eigen->inverse_at(i, j); }, n, input);
    return seconds_between(start, stop);
  };
}
#endif

}  // namespace

const char* input_name(input_kind input) {
  switch (input) {
    case input_kind::benchmark:
      return "benchmark";
  }
  return "?";
}

std::vector<contender> all_contenders() {
  std::vector<contender> all;
  const std::string dispatched = matrix::simd_path_name(matrix::best_simd_path());
  all.push_back({"fast", "matrix::invert_matrix (dispatch: " + dispatched + ")",
                 in_place([](double** m, std::int32_t n) { matrix::invert_matrix(m, n); })});
  for (const matrix::simd_path path : matrix::all_simd_paths) {
    if (!matrix::simd_path_available(path)) continue;
    all.push_back({std::string("path-") + matrix::simd_path_name(path),
                   std::string("invert_matrix_on(") + matrix::simd_path_name(path) + ")",
                   in_place([path](double** m, std::int32_t n) { matrix::invert_matrix_on(path, m, n); })});
  }
  all.push_back({"reference", "reference loop (invert_matrix_reference)",
                 in_place([](double** m, std::int32_t n) { matrix::invert_matrix_reference(m, n); })});
#if defined(MATRIX_HARNESS_OPENBLAS)
  all.push_back({"openblas", "OpenBLAS dgetrf+dgetri, 1 thread", openblas_step});
#endif
#if defined(MATRIX_HARNESS_EIGEN)
  all.push_back({"eigen", "Eigen MatrixXd::inverse(), 1 thread", eigen_step});
#endif
  return all;
}

}  // namespace harness
