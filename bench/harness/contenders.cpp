/*
 * Builds the list of contenders the benchmark times, together with the steps that time them. An
 * inversion's prepare function allocates and fills matrices for one order and input, then returns
 * a step that keeps them alive through shared pointers. A step call restores whatever the
 * inversion overwrites, reads the clock on both sides of the work, checks the result with the
 * clock stopped and returns the seconds. contenders_for assembles the list for one SIMD path,
 * using inversion to set the common fields, and add_busy_twins can then be run over the finished
 * list.
 */
#include "contenders.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "contenders_batch.hpp"
#include "engines.hpp"
#include "inputs.hpp"
#include "inverse_check.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "peers.hpp"

namespace harness {
namespace {

// Owns one n by n matrix and frees it once. Copying and moving are deleted because two owners of
// the same row table would free it twice; the steps share one through shared_ptr instead, which
// also keeps their lambdas copyable, as std::function requires.
class owned_matrix {
 public:
  explicit owned_matrix(int n) : rows_(matrix::alloc_matrix<double>(n, n)) {
    // A null table becomes an exception here, so rows() and block() need no null check.
    if (rows_ == nullptr) throw std::bad_alloc();
  }
  ~owned_matrix() { matrix::free_matrix(rows_); }
  owned_matrix(const owned_matrix&) = delete;
  owned_matrix& operator=(const owned_matrix&) = delete;
  owned_matrix(owned_matrix&&) = delete;
  owned_matrix& operator=(owned_matrix&&) = delete;

  double** rows() const { return rows_; }
  // The steps copy n * n doubles from this pointer, so they depend on the rows lying one after
  // another in a single block that starts at row 0.
  double* block() const { return rows_[0]; }

 private:
  double** rows_;
};

void fill(const owned_matrix& a, int n, input_kind input) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      a.rows()[i][j] = input == input_kind::benchmark ? benchmark_entry(i, j) : general_entry(i, j, n);
    }
  }
}

// Whether `at` (entry (i, j) of a contender's result) is the inverse of the
// input.
template <class At>
std::string check(const owned_matrix& source, const At& at, int n, input_kind input) {
  // The benchmark input is checked from the result alone, without reading source. The general
  // input needs source, because its residual is computed from the input and the result together.
  if (input == input_kind::benchmark) return check_benchmark_inverse(at, n);
  double** const a = source.rows();
  return check_inverse_residual([a](int i, int j) { return a[i][j]; }, at, n);
}

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point start, clock_type::time_point stop) {
  return std::chrono::duration<double>(stop - start).count();
}

// The library's entry points all take the row table in place.
std::function<step(int, input_kind)> in_place(const std::function<void(double**, std::int32_t)>& invert) {
  // Allocation and filling happen once per order and input, outside the step. Copies of the
  // returned step share the same work matrix, so two of them must not run at the same time.
  return [invert](int n, input_kind input) {
    auto source = std::make_shared<owned_matrix>(n);
    auto work = std::make_shared<owned_matrix>(n);
    fill(*source, n, input);
    // Widening comes before the multiplication because n * n can overflow an int: at n = 50000 the
    // product is 2500000000, above the int limit of 2147483647.
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
    return step([=](std::string& error) {
      // The previous call left its result in work, so the input must be put back first, before the
      // clock starts. Only the entries are copied, not the row pointers, so this relies on the
      // entry point leaving the row table in order.
      std::memcpy(work->block(), source->block(), bytes);
      const auto start = clock_type::now();
      invert(work->rows(), n);
      const auto stop = clock_type::now();
      double** const m = work->rows();
      // The check runs after the second clock reading, so its cost stays out of the returned time.
      error = check(
          *source, [m](int i, int j) { return m[i][j]; }, n, input);
      return seconds_between(start, stop);
    });
  };
}

#if defined(MATRIX_HARNESS_OPENBLAS)
step openblas_step(int n, input_kind input, int threads) {
  auto source = std::make_shared<owned_matrix>(n);
  auto work = std::make_shared<owned_matrix>(n);
  // Built once per order during setup and reused by each call of the step, so its construction is
  // not timed.
  auto lapack = std::make_shared<openblas_inverter>(n);
  fill(*source, n, input);
  const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
  return [=](std::string& error) {
    std::memcpy(work->block(), source->block(), bytes);
    // Untimed, and cheap once OpenBLAS's pool has the threads.
    if (openblas_threads(threads) != threads) {
      // Returns before anything is inverted: the time is zero and the error text is what marks the
      // point as failed.
      error = "OpenBLAS refused " + std::to_string(threads) + " thread(s)";
      return 0.0;
    }
    const auto start = clock_type::now();
    const bool ok = lapack->invert(work->block());
    const auto stop = clock_type::now();
    double** const m = work->rows();
    // A reported failure skips the check, since work then need not hold an inverse. The elapsed
    // time is still returned, so a caller has to look at the error before using the figure.
    error = ok ? check(
                     *source, [m](int i, int j) { return m[i][j]; }, n, input)
               : "LAPACK reported failure";
    return seconds_between(start, stop);
  };
}
#endif

#if defined(MATRIX_HARNESS_EIGEN)
step eigen_step(int n, input_kind input, int threads) {
  auto source = std::make_shared<owned_matrix>(n);
  fill(*source, n, input);
  // inverse() leaves its input alone, so no copy is needed between iterations.
  auto eigen = std::make_shared<eigen_inverter>(source->block(), n);
  // The lambda holds source as well as eigen, so the block handed to the inverter lives as long as
  // the step does.
  return [=](std::string& error) {
    const auto start = clock_type::now();
    eigen->invert(threads);
    const auto stop = clock_type::now();
    error = check(
        *source, [&](int i, int j) { return eigen->inverse_at(i, j); }, n, input);
    return seconds_between(start, stop);
  };
}
#endif

#if defined(MATRIX_HARNESS_OPENMP_ENGINE) || defined(MATRIX_HARNESS_TBB_ENGINE)
// The schedule on another engine, on the count the library's threaded entry
// takes at order n: the same tasks, so its result must have invert_matrix's
// bits and pivots, which are checked beside the residual.
using engine_maker = std::unique_ptr<schedule_engine> (*)(std::int32_t threads);
std::function<step(int, input_kind)> on_engine(engine_maker make, int threads) {
  // Setup inverts the input once with the library's own single-threaded entry and keeps both the
  // result and the pivot count as the expected answer. That costs a third matrix per prepared
  // point, and none of it is timed.
  return [make, threads](int n, input_kind input) {
    auto source = std::make_shared<owned_matrix>(n);
    auto work = std::make_shared<owned_matrix>(n);
    auto expected = std::make_shared<owned_matrix>(n);
    fill(*source, n, input);
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
    std::memcpy(expected->block(), source->block(), bytes);
    const std::int32_t pivots = matrix::try_invert_matrix(expected->rows(), n);
    // The engine is created once with the count picked for this order, then reused, so starting it
    // is not part of a step's time. Holding it in a shared_ptr rather than the unique_ptr that
    // make returns lets the step be copied.
    std::shared_ptr<schedule_engine> engine = make(matrix::pick_parallel_threads(n, threads));
    return step([=](std::string& error) {
      std::memcpy(work->block(), source->block(), bytes);
      const auto start = clock_type::now();
      const std::int32_t used = engine->invert(work->rows(), n);
      const auto stop = clock_type::now();
      double** const m = work->rows();
      // Comparisons go from the most specific to the most general, and the first mismatch supplies
      // the error. memcmp is stricter than comparing doubles: 0.0 and -0.0 count as different.
      // Equal bits only show agreement with the library, so the residual is still needed to show
      // that the answer is an inverse.
      if (used != pivots) {
        error = "usable pivots " + std::to_string(used) + ", invert_matrix's " + std::to_string(pivots);
      } else if (std::memcmp(work->block(), expected->block(), bytes) != 0) {
        error = "bits differ from invert_matrix's";
      } else {
        error = check(
            *source, [m](int i, int j) { return m[i][j]; }, n, input);
      }
      return seconds_between(start, stop);
    });
  };
}
#endif

// Pivot steps of one timed call of the tile kernel: long enough to time,
// short enough to stay a kernel measurement rather than a loop overhead.
constexpr std::int64_t tile_pivot_steps = 1 << 14;

std::string thread_count(int t) {
  return std::to_string(t) + (t == 1 ? " thread" : " threads");
}

}  // namespace

// Fills the fields that inversions have in common; callers adjust the rest afterwards, such as
// path, threads_at or inputs.
contender inversion(std::string name, std::string label, role kind, std::string library, int threads,
                    std::function<step(int, input_kind)> prepare) {
  contender c;
  c.name = std::move(name);
  c.label = std::move(label);
  c.inputs.assign(std::begin(matrix_inputs), std::end(matrix_inputs));
  // Zero and one both give threads = 1 and differ only in threaded: zero means a single-threaded
  // entry, one a threaded entry timed at one thread.
  c.threads = threads == 0 ? 1 : threads;
  c.threaded = threads != 0;
  c.prepare = std::move(prepare);
  c.kind = kind;
  c.library = std::move(library);
  return c;
}

const char* input_name(input_kind input) {
  switch (input) {
    case input_kind::benchmark:
      return "benchmark";
    case input_kind::general:
      return "general";
    case input_kind::tile:
      return "tile";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new enumerator is not handled.
  return "?";
}

const char* role_name(role r) {
  switch (r) {
    case role::library:
      return "library";
    case role::kernel:
      return "kernel";
    case role::reference:
      return "reference";
    case role::peer:
      return "peer";
  }
  return "?";
}

// Run this once per list: a twin is itself marked threaded, so a second pass would add twins of
// twins. Three contenders of which one is threaded become four, with the twin directly after its
// original.
void add_busy_twins(std::vector<contender>& all) {
  std::vector<contender> with_twins;
  with_twins.reserve(2 * all.size());
  for (contender& c : all) {
    const bool threaded = c.threaded;
    with_twins.push_back(std::move(c));
    if (!threaded) continue;
    // Copied from the vector because c has already been moved from. The copy takes over prepare
    // too, and each call of that sets up its own state.
    contender twin = with_twins.back();
    twin.name += "-busy";
    twin.label += ", beside a busy neighbour";
    twin.beside_neighbour = true;
    with_twins.push_back(std::move(twin));
  }
  all = std::move(with_twins);
}

matrix::simd_path default_path() {
  return matrix::best_simd_path();
}

std::vector<contender> contenders_for(matrix::simd_path path, const std::vector<int>& thread_counts) {
  const std::string name = matrix::simd_path_name(path);
  // Asking for the widest path by name counts as dispatched as well, so it gets the full list and
  // the dispatching entry points.
  const bool dispatched = path == matrix::best_simd_path();
  std::vector<contender> all;
  // Sets path and dispatched on top of what inversion fills in. It captures locals by reference,
  // so it must not outlive this call.
  const auto library = [&](std::string what, std::string label, int threads,
                           const std::function<void(double**, std::int32_t)>& invert) {
    contender c = inversion(std::move(what), std::move(label), role::library, "matrix", threads, in_place(invert));
    c.path = name;
    c.dispatched = dispatched;
    return c;
  };
  if (dispatched) {
    all.push_back(library("fast", "matrix::invert_matrix (dispatch: " + name + ")", 0,
                          [](double** m, std::int32_t n) { matrix::invert_matrix(m, n); }));
  } else {
    all.push_back(library("path-" + name, "invert_matrix_on(" + name + "), in a process of its own", 0,
                          [path](double** m, std::int32_t n) { matrix::invert_matrix_on(path, m, n); }));
  }
  // The kernel already runs once here, while the list is built, to learn how many pairs a call
  // performs. The timed step compares its own count with this one.
  const double pairs = static_cast<double>(matrix::run_tile_kernel(path, tile_pivot_steps));
  contender kernel = inversion("kernel-" + name, "run_tile_kernel(" + name + "): the tile update in L1", role::kernel,
                               "matrix", 0, [path, pairs](int, input_kind) {
                                 return step([path, pairs](std::string& error) {
                                   const auto start = clock_type::now();
                                   const auto done = matrix::run_tile_kernel(path, tile_pivot_steps);
                                   const auto stop = clock_type::now();
                                   // The error is written only on a mismatch and is not cleared
                                   // otherwise, so the caller has to pass in an empty string.
                                   if (static_cast<double>(done) != pairs) {
                                     error = "the kernel reported another pair count";
                                   }
                                   return seconds_between(start, stop);
                                 });
                               });
  // A nonzero value replaces the n^3 credit, which would be wrong here because the kernel's work
  // does not depend on n.
  kernel.pairs_per_step = pairs;
  kernel.inputs = {input_kind::tile};
  kernel.path = name;
  all.push_back(std::move(kernel));
  if (!dispatched) {
    // The threaded inversion on this path alone: the peers and the reference
    // loop are timed in the dispatched path's process only.
    for (const int t : thread_counts) {
      all.push_back(
          library("path-" + name + "-t" + std::to_string(t),
                  "invert_matrix_parallel_on(" + name + "), " + thread_count(t) + ", in a process of its own", t,
                  [path, t](double** m, std::int32_t n) { matrix::invert_matrix_parallel_on(path, m, n, t); }));
    }
    add_batch_contenders(all, path, false, thread_counts);
    return all;
  }
  // Goes through inversion directly rather than library, so its path stays empty and dispatched
  // stays false.
  all.push_back(inversion("reference", "reference loop (invert_matrix_reference)", role::reference, "matrix", 0,
                          in_place([](double** m, std::int32_t n) { matrix::invert_matrix_reference(m, n); })));
#if defined(MATRIX_HARNESS_OPENBLAS)
  // The zero marks this as a single-threaded entry with no busy twin, unlike openblas-t1, which
  // also runs on one thread but counts as threaded.
  all.push_back(inversion("openblas", "OpenBLAS dgetrf+dgetri, 1 thread", role::peer, "openblas", 0,
                          [](int n, input_kind input) { return openblas_step(n, input, 1); }));
#endif
#if defined(MATRIX_HARNESS_EIGEN)
  all.push_back(inversion("eigen", "Eigen MatrixXd::inverse(), 1 thread", role::peer, "eigen", 0,
                          [](int n, input_kind input) { return eigen_step(n, input, 1); }));
#endif
  // Threaded contenders, interleaved by thread count so that each count's
  // figures are taken side by side.
  for (const int t : thread_counts) {
    const std::string suffix = "-t" + std::to_string(t);
    contender threaded = library("parallel" + suffix, "matrix::invert_matrix_parallel, " + thread_count(t), t,
                                 [t](double** m, std::int32_t n) { matrix::invert_matrix_parallel(m, n, t); });
    // The count in the name is the one requested; this gives the count picked for order n, so the
    // two can differ.
    threaded.threads_at = [t](int n) { return matrix::pick_parallel_threads(n, t); };
    all.push_back(std::move(threaded));
    // The same schedule on other engines, each beside the pool's.
    const auto on_other = [&](std::string what, std::string label, engine_maker make) {
      contender c = inversion(std::move(what), std::move(label) + ", " + thread_count(t), role::library, "matrix", t,
                              on_engine(make, t));
      c.path = name;
      c.dispatched = true;
      c.threads_at = [t](int n) { return matrix::pick_parallel_threads(n, t); };
      all.push_back(std::move(c));
    };
#if defined(MATRIX_HARNESS_OPENMP_ENGINE)
    on_other("parallel-omp" + suffix, "the threaded schedule on OpenMP worksharing loops", openmp_engine);
#endif
#if defined(MATRIX_HARNESS_TBB_ENGINE)
    on_other("parallel-tbb" + suffix, "the threaded schedule on a oneTBB task_arena", tbb_engine);
#endif
#if defined(MATRIX_HARNESS_OPENBLAS)
    all.push_back(inversion("openblas" + suffix, "OpenBLAS dgetrf+dgetri, " + thread_count(t), role::peer, "openblas",
                            t, [t](int n, input_kind input) { return openblas_step(n, input, t); }));
#endif
#if defined(MATRIX_HARNESS_EIGEN)
    // Decided at run time: when it returns false, the list has no eigen-t entries, only the
    // single-threaded one.
    if (eigen_threaded()) {
      all.push_back(inversion("eigen" + suffix, "Eigen MatrixXd::inverse() with OpenMP, " + thread_count(t), role::peer,
                              "eigen", t, [t](int n, input_kind input) { return eigen_step(n, input, t); }));
    }
#endif
  }
  if (!thread_counts.empty()) {
    // The library's own choice of count, beside the fixed ones it should
    // come close to; the count it picks depends on n and on the affinity
    // mask, so each point carries it.
    contender c = library("parallel-auto", "matrix::invert_matrix_parallel, threads = 0 (the library picks)", 1,
                          [](double** m, std::int32_t n) { matrix::invert_matrix_parallel(m, n, 0); });
    // The 1 passed above is there to make inversion mark the entry as threaded, since a zero would
    // have made it single-threaded and left it without a busy twin. The real value, zero for a
    // count the library picks, is set afterwards.
    c.threads = 0;
    c.threads_at = [](int n) { return matrix::pick_parallel_threads(n, 0); };
    all.push_back(std::move(c));
  }
  add_batch_contenders(all, path, true, thread_counts);
  return all;
}

}  // namespace harness
