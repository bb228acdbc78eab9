// The harness's own command line (and environment), and the few of Google
// Benchmark's flags the harness must know too: where its output goes, in
// which format, and whether it only lists.
#pragma once

#include <string>
#include <vector>

namespace harness {

struct options {
  std::vector<int> orders{64, 250, 500, 1000, 2000, 4000};
  int repetitions = 5;
  // Wall-clock seconds one contender may spend on its repetitions at one
  // order; long inversions (the reference loop at n = 4000 takes tens of
  // seconds) get fewer repetitions, never fewer than one.
  double slow_budget_s = 60;
  // The library path this process times, by name; empty for the dispatched
  // one.
  std::string path;
  // Thread counts of the threaded contenders (the parallel inversion and the
  // peers' threaded runs); empty: none, the default.
  std::vector<int> threads;

  // Google Benchmark's, read here as well and left in place for it.
  std::string display_format = "console";
  std::string out_file;
  std::string out_format = "json";
  std::string filter;
  double min_time_s = 0.5;
  bool list_only = false;
};

// Reads the environment, then the flags. The harness's own flags are removed
// and Google Benchmark's taken in either spelling, `--flag=value` or
// `--flag value`, are left as `--flag=value`, so Google Benchmark sees only
// its own flags in the form it parses. Prints the help and exits 0 after
// --help; exits 2 on a bad value.
options take_options(int& argc, char** argv);

}  // namespace harness
