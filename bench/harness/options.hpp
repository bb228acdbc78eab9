// The harness's own command line (and environment), and those of Google
// Benchmark's flags the harness must apply itself: it builds the reporters,
// picks the points a filter selects (the peak beside them), lists them, and
// sets each point's time unit and repetitions. The rest (warm-up, random
// interleaving, which rows are aggregates only, context, verbosity) Google
// Benchmark applies.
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
  // Whether each threaded contender gets a twin timed beside a busy
  // neighbour (busy_neighbour.hpp) spinning on one CPU of the affinity mask.
  bool busy_neighbour = false;

  // Google Benchmark's. --benchmark_repetitions is the same as --repetitions.
  std::string display_format = "console";
  std::string out_file;
  std::string out_format = "json";
  std::string filter;
  double min_time_s = 0.5;
  double min_warmup_time_s = 0;
  bool list_only = false;
  // Empty: milliseconds, the harness's own default.
  std::string time_unit;
  // "auto", "true" or "false".
  std::string color = "auto";
  // Empty: the harness's default, tabular counters where standard output is
  // not a terminal; else "true" or "false".
  std::string counters_tabular;
};

// Reads the environment, then the flags. The harness's own flags and the
// Google Benchmark flags it applies itself are removed; Google Benchmark's
// others, taken in either spelling, `--flag=value` or `--flag value`, are left
// as `--flag=value`, so Google Benchmark sees only its own flags in the form it
// parses. Prints the help and exits 0 after --help; exits 2 with a message on
// a bad value or a combination the harness cannot honour.
options take_options(int& argc, char** argv);

}  // namespace harness
