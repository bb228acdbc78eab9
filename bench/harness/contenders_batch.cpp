#include "contenders_batch.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inputs.hpp"
#include "inverse_check.hpp"
#include "matrix/matrix.hpp"
#include "peers.hpp"

namespace harness {
namespace {

using clock_type = std::chrono::steady_clock;

// `count` distinct matrices of order n in one block, each with its own row
// table: matrix b is the input with its rows scaled by 2^-(b % 8), so no two
// neighbours are alike and every one is as well conditioned as the input.
struct batch_state {
  int n, count;
  std::vector<double> source, work;
  std::vector<double*> rows;
  std::vector<double**> tables;
  std::vector<std::int32_t> pivots;

  batch_state(int order, int matrices, input_kind input)
      : n(order),
        count(matrices),
        source(static_cast<std::size_t>(order) * order * matrices),
        work(source.size()),
        rows(static_cast<std::size_t>(order) * matrices),
        tables(static_cast<std::size_t>(matrices)),
        pivots(static_cast<std::size_t>(matrices)) {
    for (int b = 0; b < count; ++b) {
      const double scale = 1.0 / static_cast<double>(1 << (b % 8));
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
          const double x = input == input_kind::benchmark ? benchmark_entry(i, j) : general_entry(i, j, n);
          source[index(b, i, j)] = scale * x;
        }
        rows[(static_cast<std::size_t>(b) * n) + i] = work.data() + index(b, i, 0);
      }
      tables[static_cast<std::size_t>(b)] = rows.data() + (static_cast<std::size_t>(b) * n);
    }
  }
  std::size_t index(int b, int i, int j) const { return (((static_cast<std::size_t>(b) * n) + i) * n) + j; }
  void restore() { std::memcpy(work.data(), source.data(), source.size() * sizeof(double)); }

  // The first and the last matrix of the batch against their inputs.
  std::string check(const double* result) const {
    for (const int b : {0, count - 1}) {
      std::string error = check_inverse_residual([&](int i, int j) { return source[index(b, i, j)]; },
                                                 [&](int i, int j) { return result[index(b, i, j)]; }, n);
      if (!error.empty()) return "matrix " + std::to_string(b) + ": " + error;
    }
    return "";
  }
};

using batch_inverter = std::function<const double*(batch_state&)>;

// A step over a batch: `invert` inverts all of it in `work` (or elsewhere,
// where it does not work in place) and returns the result, or null where a
// peer reports a failure, timed; the time per matrix.
step batch_step(int n, int count, input_kind input, const batch_inverter& invert) {
  auto state = std::make_shared<batch_state>(n, count, input);
  return [state, invert](std::string& error) {
    state->restore();
    const auto start = clock_type::now();
    const double* result = invert(*state);
    const auto stop = clock_type::now();
    error = result != nullptr ? state->check(result) : "the peer reported a failure";
    return std::chrono::duration<double>(stop - start).count() / state->count;
  };
}

// A step over a batch that stays where the inverting threads left it: no
// thread restores it. `invert` inverts it in place twice, the second time
// its own inverse back, so each step starts from (about) the input. The
// first and the last matrix are copied before each call, untimed, and the
// call's result for them checked against those copies; the two calls are
// timed apart, and the time is per matrix inverted (twice the count).
step resident_batch_step(int n, int count, input_kind input, const batch_inverter& invert) {
  auto state = std::make_shared<batch_state>(n, count, input);
  state->restore();
  auto given = std::make_shared<std::vector<double>>(std::size_t{2} * n * n);
  return [state, given, invert](std::string& error) {
    batch_state& s = *state;
    const auto size = static_cast<std::size_t>(s.n) * s.n;
    const int ends[2] = {0, s.count - 1};
    double seconds = 0;
    error.clear();
    for (int call = 1; call <= 2; ++call) {
      for (int e = 0; e < 2; ++e) {
        std::memcpy(given->data() + (e * size), s.work.data() + s.index(ends[e], 0, 0), size * sizeof(double));
      }
      const auto start = clock_type::now();
      const double* result = invert(s);
      const auto stop = clock_type::now();
      seconds += std::chrono::duration<double>(stop - start).count();
      for (int e = 0; e < 2 && error.empty(); ++e) {
        const double* a = given->data() + (e * size);
        error = check_inverse_residual([&](int i, int j) { return a[(i * s.n) + j]; },
                                       [&](int i, int j) { return result[s.index(ends[e], i, j)]; }, s.n);
        if (!error.empty()) {
          std::string where = "call ";
          where += std::to_string(call);
          where += ", matrix ";
          where += std::to_string(ends[e]);
          where += ": ";
          where += error;
          error = std::move(where);
        }
      }
    }
    return seconds / (2.0 * s.count);
  };
}

// A batch contender of `scale` times batch_size(n) matrices a step, at the
// orders up to largest_batch_order; `threads` zero for a single-threaded one.
contender batch_contender(std::string name, std::string label, role kind, std::string library, int threads,
                          batch_inverter invert, int scale = 1) {
  contender c = inversion(std::move(name), std::move(label), kind, std::move(library), threads, {});
  c.batch = true;
  c.matrices_per_step = [scale](int n) { return scale * batch_size(n); };
  c.runs_at = [](int n) { return n >= 1 && n <= largest_batch_order; };
  c.prepare = [invert = std::move(invert), size = c.matrices_per_step](int n, input_kind input) {
    return batch_step(n, size(n), input, invert);
  };
  return c;
}

}  // namespace

int batch_size(int n) {
  const int fit = (1 << 15) / (n * n);
  return fit > 16 ? fit : 16;
}

std::size_t shared_cache_bytes() {
  // The system's own account of the last-level cache, as lscpu gives it:
  // glibc's sysconf(_SC_LEVEL3_CACHE_SIZE) reads a CPUID leaf that a KVM
  // guest may fill with the whole host's (256 MiB on this project's guest,
  // against the 32 MiB it reports here).
  std::size_t best = 0;
  for (int index = 0; index < 8; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream level(dir + "level"), size(dir + "size");
    int l = 0;
    std::string text;
    if (!(level >> l) || !(size >> text) || l < 3) continue;
    std::size_t pos = 0;
    std::size_t bytes = 0;
    try {
      bytes = std::stoull(text, &pos);
    } catch (const std::exception&) {
      continue;
    }
    const char unit = pos < text.size() ? text[pos] : ' ';
    bytes *= unit == 'K' ? 1024 : unit == 'M' ? std::size_t{1024} * 1024 : 1;
    if (bytes > best) best = bytes;
  }
  return best;
}

void add_batch_contenders(std::vector<contender>& all, matrix::simd_path path, bool dispatched,
                          const std::vector<int>& thread_counts) {
  const std::string path_name = matrix::simd_path_name(path);
  const std::string suffix = dispatched ? "" : "-" + path_name;
  const std::string on = dispatched ? "" : "_on(" + path_name + ")";
  const auto library = [&](contender c) {
    c.path = path_name;
    c.dispatched = dispatched;
    all.push_back(std::move(c));
  };
  library(batch_contender("calls" + suffix, "invert_matrix" + on + " on each matrix of a batch in turn", role::library,
                          "matrix", 0, [path, dispatched](batch_state& s) {
                            for (double** m : s.tables) {
                              if (dispatched) {
                                matrix::invert_matrix(m, s.n);
                              } else {
                                matrix::invert_matrix_on(path, m, s.n);
                              }
                            }
                            return s.work.data();
                          }));
  library(batch_contender("batch" + suffix, "invert_matrices" + on + " on a batch", role::library, "matrix", 0,
                          [path, dispatched](batch_state& s) {
                            if (dispatched) {
                              matrix::invert_matrices(s.tables.data(), s.count, s.n, s.pivots.data());
                            } else {
                              matrix::invert_matrices_on(path, s.tables.data(), s.count, s.n, s.pivots.data());
                            }
                            return s.work.data();
                          }));
  if (!dispatched) return;
  all.push_back(batch_contender("calls-reference", "the plain loop (invert_matrix_reference) on each matrix in turn",
                                role::reference, "matrix", 0, [](batch_state& s) {
                                  for (double** m : s.tables) matrix::invert_matrix_reference(m, s.n);
                                  return s.work.data();
                                }));
#if defined(MATRIX_HARNESS_OPENBLAS)
  all.push_back(batch_contender(
      "batch-openblas", "OpenBLAS dgetrf+dgetri, 1 thread, on each matrix in turn", role::peer, "openblas", 0,
      [inverters = std::make_shared<std::map<int, openblas_inverter>>()](batch_state& s) -> const double* {
        // Its workspace is sized once per order, outside the timed loop's
        // steady state.
        openblas_inverter& lapack = inverters->try_emplace(s.n, s.n).first->second;
        openblas_threads(1);
        for (int b = 0; b < s.count; ++b) {
          if (!lapack.invert(s.work.data() + s.index(b, 0, 0))) return nullptr;
        }
        return s.work.data();
      }));
#endif
#if defined(MATRIX_HARNESS_EIGEN)
  for (const bool fixed : {true, false}) {
    contender c =
        batch_contender(fixed ? "eigen-fixed" : "eigen-dynamic",
                        fixed ? "Eigen Matrix<double, n, n>::inverse() (n = 2, 3, 4) on each matrix in turn"
                              : "Eigen MatrixXd::inverse(), 1 thread, on each matrix in turn",
                        role::peer, "eigen", 0, [fixed, out = std::make_shared<std::vector<double>>()](batch_state& s) {
                          out->resize(s.source.size());
                          eigen_invert_each(s.source.data(), out->data(), s.count, s.n, fixed);
                          return out->data();
                        });
    // Eigen's closed forms exist for these orders only.
    if (fixed) c.runs_at = [](int n) { return n >= 2 && n <= 4; };
    all.push_back(std::move(c));
  }
#endif
  // Both threaded batches are restored from their source by the timing
  // thread before each step, as a batch its caller has just written: one
  // that with its source fits the shared cache at every count, and one that
  // grows with the count until it does not.
  const std::size_t cache = shared_cache_bytes();
  const std::size_t in_cache = cache > 0 ? cache / 4 : std::size_t{8} << 20;
  const std::string cache_text = "the " + std::to_string(cache >> 20) + " MiB shared cache";
  for (const int t : thread_counts) {
    const std::string count = std::to_string(t) + (t == 1 ? " thread" : " threads");
    const auto parallel = [t](batch_state& s) {
      matrix::invert_matrices_parallel(s.tables.data(), s.count, s.n, s.pivots.data(), t);
      return s.work.data();
    };
    // Each thread gets 8 times a single-threaded step's batch (2 MiB of
    // matrices), so that handing out the work is a small part of the time.
    const std::size_t grown = std::size_t{8} * t * batch_size(16) * 16 * 16 * sizeof(double);
    std::string grown_label = "invert_matrices_parallel, ";
    grown_label += count;
    grown_label += ", batches of 8 x ";
    grown_label += std::to_string(t);
    grown_label += " (";
    grown_label += std::to_string(grown >> 20);
    grown_label += " MiB at n = 16; with its source ";
    grown_label += cache == 0 ? "beside a shared cache of unknown size" : (2 * grown > cache ? "past " : "within ");
    grown_label += cache == 0 ? "" : cache_text;
    grown_label += ")";
    // What the library asks of its pool for the batch it is given at n.
    const auto asked = [t](const std::function<int(int)>& size) {
      return [t, size](int n) { return matrix::pick_batch_threads(size(n), n, t); };
    };
    contender grown_batch =
        batch_contender("batch-t" + std::to_string(t), grown_label, role::library, "matrix", t, parallel, 8 * t);
    grown_batch.threads_at = asked(grown_batch.matrices_per_step);
    library(std::move(grown_batch));
    std::string fit_label = "invert_matrices_parallel, ";
    fit_label += count;
    fit_label += ", a batch of ";
    fit_label += std::to_string(in_cache >> 20);
    fit_label += " MiB at every count (";
    fit_label += cache == 0 ? "the shared cache's size unknown" : "with its source within " + cache_text;
    fit_label += ")";
    contender fit = batch_contender("batch-l3-t" + std::to_string(t), fit_label, role::library, "matrix", t, parallel);
    fit.matrices_per_step = [in_cache, t](int n) {
      const auto bytes = static_cast<std::size_t>(n) * n * sizeof(double);
      const int least = t * batch_size(n);
      const auto fits = static_cast<int>(in_cache / bytes);
      return fits > least ? fits : least;
    };
    fit.prepare = [parallel, size = fit.matrices_per_step](int n, input_kind input) {
      return batch_step(n, size(n), input, parallel);
    };
    fit.threads_at = asked(fit.matrices_per_step);
    library(std::move(fit));
    // Matrices that stay with the threads that invert them: a batch of a
    // single-threaded step's size per thread (256 KiB of matrices a thread,
    // its second-level cache), inverted twice a step and never restored, so
    // no other core pulls it back between calls. What a caller that keeps
    // many matrices with the pool's workers meets, as long as each worker
    // keeps to its own part of the batch from call to call.
    std::string resident_label = "invert_matrices_parallel, ";
    resident_label += count;
    resident_label += ", a batch of ";
    resident_label += std::to_string(t);
    resident_label += " x 256 KiB inverted twice a step (its inverse, then that inverse's) and never restored";
    contender resident = batch_contender("batch-resident-t" + std::to_string(t), resident_label, role::library,
                                         "matrix", t, parallel, t);
    resident.prepare = [parallel, size = resident.matrices_per_step](int n, input_kind input) {
      return resident_batch_step(n, size(n), input, parallel);
    };
    resident.threads_at = asked(resident.matrices_per_step);
    library(std::move(resident));
  }
}

}  // namespace harness
