// The figures a run yields: per measured point the median, min and max of
// the repetitions, the rates and the fractions of the peak measured beside
// each order, the speed-ups of the fast inversion, and the summary's JSON.
// Google Benchmark's reporters feed it as they report.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <compare>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "busy_neighbour.hpp"
#include "context.hpp"

namespace harness {

struct measured {
  int repetitions = 0;
  // Multiply-subtract pairs of one step: n^3 for an inversion.
  double pairs = NAN;
  double median_s = NAN;
  double min_s = NAN;
  double max_s = NAN;
  std::string error;

  // The one measure of spread the harness reports: (max - min) / median of
  // the repetitions, the same extremes the report draws as error bars.
  double spread() const { return repetitions > 1 ? (max_s - min_s) / median_s : NAN; }
};

struct point_key {
  std::string contender;
  std::string input;  // empty for the peak
  int n = 0;
  auto operator<=>(const point_key&) const = default;
};

// What one registered benchmark measures; the order travels as the
// benchmark's argument and comes back as its counter "n".
struct family {
  std::string contender;
  std::string input;
  double pairs_per_step = 0;  // zero: n^3
};

// A contender as the JSON describes it (contenders.hpp says what each field
// means).
struct entrant {
  std::string name;
  std::string label;
  std::string role;
  std::string library;
  std::string path;  // empty: none
  bool dispatched = false;
  bool threaded = false;
  int threads = 1;  // 0: the library picks (JSON null; each result says what it asked for)
  bool batch = false;
  // The orders of the run it is timed at.
  std::vector<int> orders;
  bool busy_neighbour = false;
};

// The busy neighbour as the run saw it: where it ran and how busy it kept
// its CPU while the threaded contenders were timed.
struct neighbour_record {
  int cpu = -1;
  long pid = -1;
  int spells = 0;
  double running_s = NAN;
  double cpu_s = NAN;
  std::string error;
  // Whether it actually spun: let run at least once, alive to the end, and
  // some CPU time taken.
  bool ran() const { return error.empty() && spells > 0 && cpu_s > 0; }
};

class run_summary {
 public:
  std::string process_path;
  std::string peak_unit;
  double peak_pairs_per_trial = NAN;
  std::vector<int> orders;
  std::vector<std::string> inputs;
  std::vector<entrant> entrants;
  std::map<std::string, family> families;  // by Google Benchmark's function name
  // The threads a threaded contender asked for at each of its points
  // (contender::threads_at); absent for the single-threaded ones.
  std::map<point_key, int> threads_asked;
  // The busy neighbour of this run, if one was asked for: its CPU time is
  // not counted among the other processes' load, and close() records it.
  const busy_neighbour* neighbour = nullptr;
  neighbour_record neighbour_seen;
  // The machine while the benchmarks ran, from start_load_watch() to the
  // first close(): the reporters close the summary before they print it.
  void start_load_watch();
  void close();
  double elapsed_s = NAN;
  int cpus = 0;
  int usable_cpus = 0;
  double other_busy_cpus = NAN;
  double steal_cpus = NAN;

  // Takes one of Google Benchmark's reported runs (single, or an aggregate).
  void take(const benchmark::BenchmarkReporter::Run& run);

  const measured* find(const point_key& key) const;
  bool has(const std::string& contender) const;
  // Whether any point of the contender was measured in this run.
  bool measured_any(const std::string& contender) const;
  bool any_measured() const { return !results_.empty(); }
  double seconds(const point_key& key) const;
  double pairs_per_s(const point_key& key) const;
  // The time of `other` over the time of the fast inversion on the same
  // input and order: how many times faster the fast inversion is.
  double speedup_over(const std::string& other, const std::string& input, int n) const;

  // The peak is measured beside every order, as the clock of a shared or
  // thermally limited core drifts during a run; each rate is put against
  // the peak taken next to it. NaN where the peak was not measured.
  double peak_at(int n) const;
  struct peak_figures {
    double median = NAN, min = NAN, max = NAN;
  };
  // The median over the orders of the per-order medians, and the extreme
  // single repetitions.
  peak_figures peak() const;

  // Every point that reported an error, as "contender input n: error".
  std::vector<std::string> errors() const;

  // The derived figures, as the JSON member "summary".
  std::string json() const;

 private:
  std::map<point_key, measured> results_;
  load_sample load_start_;
  double neighbour_cpu_start_s_ = 0;
  bool watching_ = false;
};

// The peers the fast inversion's speed-ups are taken over.
inline constexpr const char* ratio_peers[] = {"reference", "openblas", "eigen"};

std::string json_number(double x);
std::string json_string(const std::string& s);

// One of Google Benchmark's reporters that feeds the summary (when `feeds`)
// and passes on every repetition and of the aggregates only those the
// harness reports, median, min and max: its mean, standard deviation and
// coefficient of variation would put a second measure of spread beside the
// harness's own. Names lose the "repeats:N" Google Benchmark puts in them
// when a point sets its own repetition count (the harness cuts the count of
// long points), so that runs with other counts compare name by name (as
// Google Benchmark's compare.py matches them); nor the "min_time:T" and
// "min_warmup_time:T" of the batch points, whose times the harness scales by
// the batch's size. The JSON reporter appends the
// summary as a last top-level member.
template <class Base>
class summarizing : public Base {
 public:
  template <class... Args>
  summarizing(run_summary& summary, bool feeds, Args&&... args)
      : Base(std::forward<Args>(args)...), summary_(summary), feeds_(feeds) {}

  void ReportRuns(const std::vector<benchmark::BenchmarkReporter::Run>& runs) override {
    std::vector<benchmark::BenchmarkReporter::Run> kept;
    for (const auto& run : runs) {
      if (run.aggregate_name == "mean" || run.aggregate_name == "stddev" || run.aggregate_name == "cv") continue;
      if (feeds_) summary_.take(run);
      kept.push_back(run);
      kept.back().run_name.repetitions.clear();
      kept.back().run_name.min_time.clear();
      kept.back().run_name.min_warmup_time.clear();
    }
    if (!kept.empty()) Base::ReportRuns(kept);
  }

  void Finalize() override {
    summary_.close();
    if constexpr (std::is_same_v<Base, benchmark::JSONReporter>) {
      this->GetOutputStream() << "\n  ],\n" << summary_.json() << "\n}\n";
    } else {
      Base::Finalize();
    }
  }

 private:
  run_summary& summary_;
  bool feeds_;
};

}  // namespace harness
