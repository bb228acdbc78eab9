// The inversion benchmark: inverts the order-1000 matrix 0.5^|i-j| in place
// and prints its trace and the whole seconds the inversion took.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "matrix/matrix.hpp"

int main() {
  const std::int32_t order = 1000;
  const double base = 0.5;

  double** benchmark_matrix = matrix::alloc_matrix<double>(order, order);
  if (benchmark_matrix == nullptr) {
    std::fputs("cannot allocate the benchmark matrix\n", stderr);
    return 1;
  }

  tzset();
  char start_text[128];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(start_text, sizeof start_text, "%H:%M:%S", &local);
  std::printf("Started at: %s\n", start_text);

  for (std::int32_t i = 0; i < order; ++i) {
    for (std::int32_t j = 0; j < order; ++j) {
      benchmark_matrix[i][j] = std::pow(base, std::fabs(static_cast<double>(i - j)));
    }
  }

  const std::time_t start_time = std::time(nullptr);
  matrix::invert_matrix(benchmark_matrix, order);
  const std::time_t end_time = std::time(nullptr);

  double trace = 0.0;
  for (std::int32_t i = 0; i < order; ++i) trace += benchmark_matrix[i][i];
  const double elapsed = static_cast<double>(end_time - start_time);

  std::printf("Trace sum is %f, result is completed in %g sec\n", trace, elapsed);
  matrix::free_matrix(benchmark_matrix);

  // The two lines are the program's only product. On a terminal each line
  // is written as it is printed, elsewhere both together at the end; a
  // write that failed shows in the stream's error indicator or in this
  // flush (which on a terminal finds nothing left to write), so a closed or
  // full output is reported rather than passed off as success.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (!flushed || std::ferror(stdout) != 0) {
    const int error = errno;
    std::fprintf(stderr, "cannot write the result to standard output%s%s\n", error != 0 ? ": " : "",
                 error != 0 ? std::strerror(error) : "");
    return 1;
  }
  return 0;
}
