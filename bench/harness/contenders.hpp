// What the harness times: the library's inversion (as dispatched and on each
// path), its in-cache tile kernel, the reference loop and the installed
// peers, each on the matrices the harness inverts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "invert.hpp"

namespace harness {

// The inputs every inversion is timed on; the tile kernel works on its own
// data in L1 (input "tile").
enum class input_kind { benchmark, general, tile };
inline constexpr input_kind matrix_inputs[] = {input_kind::benchmark, input_kind::general};
const char* input_name(input_kind input);

// One measured step: restores the input (untimed), runs (timed: the seconds
// returned), checks the result (the error text left empty when it is right).
using step = std::function<double(std::string& error)>;

// What a contender is, written into the JSON so that a reader of a run
// (bench/report.py) tells them apart by these fields rather than by names.
enum class role { library, kernel, reference, peer };
const char* role_name(role r);

struct contender {
  std::string name;
  std::string label;
  // Multiply-subtract pairs one step performs at order n; zero for n^3,
  // which every inversion is credited with.
  double pairs_per_step = 0;
  // The inputs it runs on.
  std::vector<input_kind> inputs;
  // Threads it runs on; 1 for the single-threaded contenders, 0 where the
  // library picks the count (parallel-auto).
  int threads = 1;
  // The threads it asks for at order n, where that is not `threads`: the
  // library's threaded entry takes fewer than it is given where more would
  // not pay (matrix::pick_parallel_threads); empty: `threads`.
  std::function<int(int n)> threads_at;
  // Sets up order n of the input and returns its measured step.
  std::function<step(int n, input_kind input)> prepare;
  role kind = role::library;
  // Whose code runs: "matrix", "openblas" or "eigen".
  std::string library = "matrix";
  // The library path it runs on; empty for the peers.
  std::string path;
  // Whether the library picked the path itself (invert_matrix and
  // invert_matrix_parallel) rather than being told it.
  bool dispatched = false;
  // Whether it is a threaded entry timed at a thread count (--threads), even
  // when that count is one.
  bool threaded = false;
  // Whether a step inverts a batch of matrices and reports the time per
  // matrix (contenders_batch.hpp); matrices_per_step then gives the batch's
  // size at order n.
  bool batch = false;
  std::function<int(int n)> matrices_per_step;
  // The orders it runs at, of those asked for; empty: every one.
  std::function<bool(int n)> runs_at;
  // Whether it is timed beside the busy neighbour (busy_neighbour.hpp): the
  // twin of a threaded contender, timed right after it.
  bool beside_neighbour = false;
};

// A contender timed on both matrix inputs; `threads` zero for a
// single-threaded entry, else the count a threaded one is timed at.
contender inversion(std::string name, std::string label, role kind, std::string library, int threads,
                    std::function<step(int, input_kind)> prepare);

// Everything a process dedicated to `path` times. Each path gets a process of
// its own, which has run nothing wider than that path: once the upper halves
// of the zmm registers are dirty, ymm code also runs at the lower AVX-512
// clock. The dispatched (widest) path's process also times the reference
// loop and the peers, whose figures the fast inversion is compared with, and
// at each of `thread_counts` the threaded inversion ("parallel-t<T>"),
// OpenBLAS ("openblas-t<T>") and Eigen with OpenMP ("eigen-t<T>"), and,
// when any count is given, the threaded inversion at the count the library
// picks ("parallel-auto"). A
// narrower path's process times the threaded inversion on that path alone
// ("path-<path>-t<T>"). Both add the batch contenders (contenders_batch.hpp).
std::vector<contender> contenders_for(matrix::simd_path path, const std::vector<int>& thread_counts);

// Puts after each threaded contender its twin timed beside the busy
// neighbour, "<name>-busy": each point then has its quiet time and its time
// beside the neighbour taken one after the other, so that their ratio is
// not the drift of a shared machine's load between two runs.
void add_busy_twins(std::vector<contender>& all);

// The path a process times when none is asked for: the dispatched one.
matrix::simd_path default_path();

}  // namespace harness
