// The measurement harness: times the library's inversion (as dispatched, and
// on each path this CPU runs), the reference loop and the installed peers,
// beside the machine's multiply-subtract peak measured in the same run. Every
// figure it reports is a median of repetitions with its spread, and every
// comparison is a ratio of times taken in this one run, because the machines
// it runs on are shared and noisy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "busy_neighbour.hpp"
#include "contenders.hpp"
#include "context.hpp"
#include "engines.hpp"
#include "invert.hpp"
#include "options.hpp"
#include "peak_probe.hpp"
#include "peers.hpp"
#include "progress.hpp"
#include "summary.hpp"
#include "tables.hpp"

namespace {

using harness::contender;
using harness::input_kind;
using harness::options;

// Google Benchmark's own limit on the iterations of one repetition.
constexpr double max_iterations = 1e9;

// The name of a registered point as the harness reports it: Google
// Benchmark's (1.7.1) without the "repeats:N" it adds for a point's own
// repetition count, so that a point keeps its name whatever the count.
std::string instance_name(const std::string& family, int n) {
  return family + "/n:" + std::to_string(n) + "/manual_time";
}

// Which points --benchmark_filter selects, as Google Benchmark selects them:
// an extended regular expression searched in the name, "-" in front to
// select the points it does not match, empty or "all" for every point. A
// filter that selects any inversion also selects the peak, so that every
// rate has the peak it is put against; the peak alone is not worth a run. A
// filter that leaves out what it matches leaves out the peak if it says so.
class selection {
 public:
  explicit selection(const std::string& filter) {
    std::string pattern = filter.empty() || filter == "all" ? "." : filter;
    if (pattern.front() == '-') {
      negative_ = true;
      pattern.erase(0, 1);
    }
    try {
      re_ = std::regex(pattern, std::regex::extended);
    } catch (const std::regex_error& e) {
      std::fprintf(stderr, "inversion_harness: bad --benchmark_filter '%s': %s\n", filter.c_str(), e.what());
      std::exit(2);
    }
  }

  // Takes the names of every point the run could register.
  void decide(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      if (!negative_ && !is_peak(name) && matches(name)) any_inversion_ = true;
    }
  }
  bool selects(const std::string& name) const { return matches(name) || (is_peak(name) && any_inversion_); }

 private:
  static bool is_peak(const std::string& name) { return name.rfind("peak/", 0) == 0; }
  bool matches(const std::string& name) const { return std::regex_search(name, re_) != negative_; }

  std::regex re_;
  bool negative_ = false;
  bool any_inversion_ = false;
};

struct registrar {
  const options& opt;
  harness::run_summary& summary;
  harness::progress& prog;
  // With no selection, registers nothing and only collects the names.
  const selection* chosen = nullptr;
  std::vector<std::string> names;
  // Let run while the twins' points are timed; null: none asked for.
  harness::busy_neighbour* neighbour = nullptr;

  bool wants(const std::string& family, int n) {
    const std::string name = instance_name(family, n);
    if (chosen == nullptr) {
      names.push_back(name);
      return false;
    }
    if (!chosen->selects(name)) return false;
    names.push_back(name);
    return true;
  }

  // Registers one point: `measure` runs one timed call and returns its
  // seconds, leaving `error` non-empty for a wrong result. A step of
  // `matrices` matrices reports its time per matrix: it reaches the minimum
  // (and warm-up) time in that many times fewer seconds, so both are cut by
  // that factor to keep the point's wall time what the flags ask for. A
  // twin's point (`beside`) runs beside the busy neighbour.
  void add(const std::string& contender_name, const std::string& input, int n, int repetitions, double pairs,
           double pairs_per_step, const std::function<std::function<double(std::string&)>(int)>& prepare,
           int matrices = 1, bool beside = false) {
    const std::string family = input.empty() ? contender_name : contender_name + "/" + input;
    summary.families[family] = {contender_name, input, pairs_per_step};
    const std::string what =
        (input.empty() ? contender_name : contender_name + " " + input) + " n=" + std::to_string(n);
    const double min_time = opt.min_time_s / matrices;
    const double warmup_time = opt.min_warmup_time_s / matrices;
    harness::progress* const p = &prog;
    harness::busy_neighbour* const busy_one = beside ? neighbour : nullptr;
    // Google Benchmark calls a point for its warm-up (with
    // --benchmark_min_warmup_time) until one call lasts that long, then to
    // size the iteration count until one call lasts the minimum time, which is
    // its first repetition; the others follow with that count.
    struct calls {
      bool warm;
      int kept = 0;
    };
    auto seen = std::make_shared<calls>(calls{warmup_time <= 0});
    auto* b = benchmark::RegisterBenchmark(family.c_str(), [=](benchmark::State& state) {
      const harness::beside_neighbour busy(busy_one);
      const int order = static_cast<int>(state.range(0));
      auto measure = prepare(order);
      const std::string repetition =
          " repetition " + std::to_string(seen->kept + 1) + "/" + std::to_string(repetitions);
      p->begin(what + repetition);
      std::string error;
      double total = 0;
      long iterations = 0;
      for (auto _ : state) {
        const double seconds = measure(error);
        state.SetIterationTime(seconds);
        total += seconds;
        ++iterations;
        if (!error.empty()) {
          std::string message = "WRONG RESULT from ";
          message.append(what).append(": ").append(error);
          std::fprintf(stderr, "%s\n", message.c_str());
          state.SkipWithError(message.c_str());
          break;
        }
      }
      state.counters["n"] = benchmark::Counter(order);
      state.counters["pairs_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
      const bool long_enough = static_cast<double>(iterations) >= max_iterations;
      const bool warming = !seen->warm;
      if (warming) seen->warm = long_enough || total >= warmup_time;
      const bool kept = !warming && (seen->kept > 0 || long_enough || total >= min_time);
      char line[160];
      std::snprintf(line, sizeof line, ": %ld iteration(s), %.4g s each%s", iterations,
                    iterations > 0 ? total / static_cast<double>(iterations) : 0.0,
                    warming ? " (warming up)"
                    : kept  ? ""
                            : " (sizing the iteration count)");
      p->end(what + repetition + line, kept);
      if (kept) ++seen->kept;
    });
    b->Arg(n)->ArgName("n")->UseManualTime()->Unit(time_unit(opt.time_unit))->Repetitions(repetitions);
    if (matrices > 1) {
      b->MinTime(min_time);
      if (warmup_time > 0) b->MinWarmUpTime(warmup_time);
    }
    if (repetitions > 1) {
      b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
      b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
    }
  }

  static benchmark::TimeUnit time_unit(const std::string& name) {
    if (name == "ns") return benchmark::kNanosecond;
    if (name == "us") return benchmark::kMicrosecond;
    if (name == "s") return benchmark::kSecond;
    return benchmark::kMillisecond;
  }
};

// Seconds of one inversion at the calibration order, from which the cost of
// larger orders is estimated to cut their repetitions in time.
double expected_seconds(const contender& c, input_kind input, int calibration_order) {
  auto measure = c.prepare(calibration_order, input);
  std::string error;
  return measure(error);
}

// Registers the points `reg` wants, in the order they run: at each order the
// peak, then every inversion on each input, then the tile kernel.
void register_all(const options& opt, const std::vector<contender>& entrants, const harness::peak_probe* probe,
                  registrar& reg) {
  const int calibration_order = 1000;
  const bool calibrate = opt.orders.back() > calibration_order;
  std::map<std::pair<std::string, input_kind>, double> calibration_seconds;
  for (const int n : opt.orders) {
    if (reg.wants("peak", n)) {
      const double trial_pairs = probe != nullptr ? probe->pairs_per_trial() : 0;
      reg.add("peak", "", n, opt.repetitions, trial_pairs, trial_pairs,
              [probe](int) { return [probe](std::string&) { return probe->time_trial(); }; });
    }
    for (const input_kind input : harness::matrix_inputs) {
      for (const contender& c : entrants) {
        if (std::find(c.inputs.begin(), c.inputs.end(), input) == c.inputs.end()) continue;
        if (c.runs_at && !c.runs_at(n)) continue;
        if (!reg.wants(c.name + "/" + harness::input_name(input), n)) continue;
        int repetitions = opt.repetitions;
        if (calibrate && n > calibration_order && probe != nullptr) {
          auto& once_at_calibration = calibration_seconds[{c.name, input}];
          if (once_at_calibration == 0) {
            const std::string what = "calibrating " + c.name + " " + harness::input_name(input) +
                                     " at n=" + std::to_string(calibration_order);
            reg.prog.begin(what);
            const harness::beside_neighbour busy(c.beside_neighbour ? reg.neighbour : nullptr);
            once_at_calibration = expected_seconds(c, input, calibration_order);
            reg.prog.end(what + ": done", false);
          }
          const double scale = static_cast<double>(n) / calibration_order;
          // The last factor allows for the slow-down of leaving the caches:
          // the reference loop runs at about 1/2.5 of its n = 1000 rate at 4000.
          const double once = once_at_calibration * scale * scale * scale * (1 + 0.75 * std::log2(scale));
          repetitions = std::clamp(static_cast<int>(opt.slow_budget_s / once), 1, opt.repetitions);
        }
        const auto prepare = c.prepare;
        reg.add(
            c.name, harness::input_name(input), n, repetitions, static_cast<double>(n) * n * n, 0,
            [prepare, input](int order) { return prepare(order, input); },
            c.matrices_per_step ? c.matrices_per_step(n) : 1, c.beside_neighbour);
        if (c.threaded) {
          reg.summary.threads_asked[{c.name, harness::input_name(input), n}] =
              c.threads_at ? c.threads_at(n) : c.threads;
        }
      }
    }
    // The tile kernel beside every order's peak, as the peak drifts.
    for (const contender& c : entrants) {
      if (c.inputs != std::vector<input_kind>{input_kind::tile}) continue;
      if (!reg.wants(c.name + "/" + harness::input_name(input_kind::tile), n)) continue;
      const auto prepare = c.prepare;
      reg.add(c.name, harness::input_name(input_kind::tile), n, opt.repetitions, c.pairs_per_step, c.pairs_per_step,
              [prepare](int order) { return prepare(order, input_kind::tile); });
    }
  }
}

void add_context(const options& opt, const harness::run_summary& summary) {
#if defined(MATRIX_HARNESS_OPENBLAS)
  benchmark::AddCustomContext("openblas", harness::openblas_single_thread());
#else
  benchmark::AddCustomContext("openblas", "not built (OpenBLAS not found)");
#endif
#if defined(MATRIX_HARNESS_EIGEN)
  benchmark::AddCustomContext("eigen", harness::eigen_description());
#else
  benchmark::AddCustomContext("eigen", "not built (Eigen not found)");
#endif
#if defined(MATRIX_HARNESS_OPENMP_ENGINE)
  benchmark::AddCustomContext("openmp_engine", harness::openmp_engine_description());
#else
  benchmark::AddCustomContext("openmp_engine", "not built (OpenMP not found)");
#endif
#if defined(MATRIX_HARNESS_TBB_ENGINE)
  benchmark::AddCustomContext("tbb_engine", harness::tbb_engine_description());
#else
  benchmark::AddCustomContext("tbb_engine", "not built (oneTBB not found)");
#endif
  std::string paths;
  for (const matrix::simd_path path : matrix::all_simd_paths) {
    if (matrix::simd_path_available(path))
      paths += std::string(paths.empty() ? "" : ",") + matrix::simd_path_name(path);
  }
  benchmark::AddCustomContext("cpu_model", harness::cpu_model());
  benchmark::AddCustomContext("cpu_signature", harness::cpu_signature());
  benchmark::AddCustomContext("usable_cpus", std::to_string(harness::usable_cpus()));
  benchmark::AddCustomContext("vector_unit", summary.peak_unit);
  benchmark::AddCustomContext("process_path", summary.process_path);
  benchmark::AddCustomContext("dispatch_path", matrix::simd_path_name(matrix::best_simd_path()));
  benchmark::AddCustomContext("simd_paths_available", paths);
  benchmark::AddCustomContext("compiler", MATRIX_HARNESS_COMPILER);
  benchmark::AddCustomContext("build_type", MATRIX_HARNESS_BUILD_TYPE);
  benchmark::AddCustomContext("build_flags", MATRIX_HARNESS_BUILD_FLAGS);
  benchmark::AddCustomContext("run_date_utc", harness::utc_now());
  benchmark::AddCustomContext("repetitions", std::to_string(opt.repetitions));
  benchmark::AddCustomContext("slow_budget_s", harness::json_number(opt.slow_budget_s));
  benchmark::AddCustomContext("pairs_counted", "n^3 for every inversion; the tile kernel's own count for it");
  benchmark::AddCustomContext("spread", "(max - min) / median of the repetitions");
  std::string threads;
  for (const int t : opt.threads) threads += (threads.empty() ? "" : ",") + std::to_string(t);
  benchmark::AddCustomContext("thread_counts", threads.empty() ? "none (single-threaded contenders only)" : threads);
  benchmark::AddCustomContext("busy_neighbour",
                              summary.neighbour != nullptr
                                  ? "CPU " + std::to_string(summary.neighbour->cpu()) +
                                        ", spinning while the -busy twins of the threaded contenders are timed"
                                  : "none");
  for (const char* variable : {"OPENBLAS_NUM_THREADS", "OPENBLAS_THREAD_TIMEOUT", "OMP_WAIT_POLICY"}) {
    const char* value = std::getenv(variable);
    benchmark::AddCustomContext(std::string("env_") + variable, value != nullptr ? value : "unset");
  }
}

// Google Benchmark's console options from --benchmark_color and
// --benchmark_counters_tabular; a file gets no colour.
benchmark::ConsoleReporter::OutputOptions console_options(const options& opt, bool file) {
  using benchmark::ConsoleReporter;
  const bool terminal = !file && isatty(STDOUT_FILENO) != 0;
  const bool color = !file && (opt.color == "auto" ? terminal : opt.color == "true");
  const bool tabular = opt.counters_tabular.empty() ? !terminal : opt.counters_tabular == "true";
  return static_cast<ConsoleReporter::OutputOptions>((color ? ConsoleReporter::OO_Color : 0) |
                                                     (tabular ? ConsoleReporter::OO_Tabular : 0));
}

// Deprecated in Google Benchmark, still its csv format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::unique_ptr<benchmark::BenchmarkReporter> make_reporter(const options& opt, const std::string& format,
                                                            harness::run_summary& summary, bool feeds, bool file) {
  if (format == "json") return std::make_unique<harness::summarizing<benchmark::JSONReporter>>(summary, feeds);
  if (format == "csv") return std::make_unique<harness::summarizing<benchmark::CSVReporter>>(summary, feeds);
  return std::make_unique<harness::summarizing<benchmark::ConsoleReporter>>(summary, feeds, console_options(opt, file));
}
#pragma GCC diagnostic pop

}  // namespace

int main(int argc, char** argv) {
  const options opt = harness::take_options(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  std::optional<matrix::simd_path> path;
  for (const matrix::simd_path p : matrix::all_simd_paths) {
    if (opt.path.empty() ? p == harness::default_path() : opt.path == matrix::simd_path_name(p)) path = p;
  }
  if (!path || !matrix::simd_path_available(*path)) {
    std::fprintf(stderr, "inversion_harness: no path '%s' in this build or on this CPU\n", opt.path.c_str());
    return 2;
  }

  if (!opt.threads.empty() &&
      (std::getenv("OPENBLAS_THREAD_TIMEOUT") == nullptr || std::getenv("OMP_WAIT_POLICY") == nullptr)) {
    // Idle OpenBLAS workers spin for about 0.1 s and OpenMP's for a while
    // too, through the next contender's timing; on a core count they fill,
    // that slows the next one several times over.
    std::fprintf(stderr,
                 "inversion_harness: note: for threaded runs set OPENBLAS_THREAD_TIMEOUT=4 and "
                 "OMP_WAIT_POLICY=passive, or idle peer threads spin through the next contender's time\n");
  }

  harness::run_summary summary;
  harness::progress prog;
  std::vector<contender> entrants = harness::contenders_for(*path, opt.threads);
  if (opt.busy_neighbour) harness::add_busy_twins(entrants);
  summary.process_path = matrix::simd_path_name(*path);
  summary.orders = opt.orders;
  for (const input_kind input : {input_kind::benchmark, input_kind::general, input_kind::tile}) {
    const bool used = std::any_of(entrants.begin(), entrants.end(), [&](const contender& c) {
      return std::find(c.inputs.begin(), c.inputs.end(), input) != c.inputs.end();
    });
    if (used) summary.inputs.emplace_back(harness::input_name(input));
  }
  for (const contender& c : entrants) {
    std::vector<int> orders;
    for (const int n : opt.orders) {
      if (!c.runs_at || c.runs_at(n)) orders.push_back(n);
    }
    summary.entrants.push_back({c.name, c.label, harness::role_name(c.kind), c.library, c.path, c.dispatched,
                                c.threaded, c.threads, c.batch, orders, c.beside_neighbour});
  }

  // The names come first, without timing anything, so that the filter is
  // applied to the names the harness reports.
  registrar reg{opt, summary, prog, nullptr, {}};
  register_all(opt, entrants, nullptr, reg);
  selection chosen(opt.filter);
  chosen.decide(reg.names);
  if (opt.list_only) {
    for (const std::string& name : reg.names) {
      if (chosen.selects(name)) std::printf("%s\n", name.c_str());
    }
    return 0;
  }
  reg.chosen = &chosen;
  reg.names.clear();

  // Started from the main thread, which lives as long as the process: the
  // neighbour's parent-death signal follows the thread that forked it.
  std::unique_ptr<harness::busy_neighbour> neighbour;
  if (opt.busy_neighbour) {
    neighbour = std::make_unique<harness::busy_neighbour>();
    if (!neighbour->started()) {
      std::fprintf(stderr, "inversion_harness: %s\n", neighbour->error().c_str());
      return 1;
    }
    std::fprintf(stderr,
                 "inversion_harness: busy neighbour: pid %ld pinned to CPU %d, spinning while the -busy twins of "
                 "the threaded contenders are timed\n",
                 static_cast<long>(neighbour->pid()), neighbour->cpu());
    summary.neighbour = neighbour.get();
    reg.neighbour = neighbour.get();
  }

  // Only a run that times anything measures the peak (and calibrates), in the
  // vector unit of the path this process times.
  const auto probe = std::make_unique<harness::peak_probe>(0.005, *path);
  summary.peak_unit = probe->unit();
  summary.peak_pairs_per_trial = probe->pairs_per_trial();
  add_context(opt, summary);
  register_all(opt, entrants, probe.get(), reg);
  if (reg.names.empty()) {
    std::fprintf(stderr,
                 "inversion_harness: --benchmark_filter '%s' selects no point (--benchmark_list_tests lists them)\n",
                 opt.filter.c_str());
    return 2;
  }

  const auto display = make_reporter(opt, opt.display_format, summary, true, false);
  std::unique_ptr<benchmark::BenchmarkReporter> file;
  if (!opt.out_file.empty()) file = make_reporter(opt, opt.out_format, summary, false, true);
  summary.start_load_watch();
  benchmark::RunSpecifiedBenchmarks(display.get(), file.get(), ".");
  summary.close();
  if (neighbour) neighbour->stop();

  if (summary.any_measured()) print_tables(summary, opt.display_format == "console" ? stdout : stderr);
  benchmark::Shutdown();
  const std::vector<std::string> errors = summary.errors();
  if (!errors.empty()) {
    std::fprintf(stderr, "\n%zu measurement(s) failed:\n", errors.size());
    for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", e.c_str());
    return 1;
  }
  return 0;
}
