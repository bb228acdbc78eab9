// The measurement harness: times the library's inversion (as dispatched, and
// on each path this CPU runs), the reference loop and the installed peers on
// the benchmark matrix 0.5^|i-j|, beside the machine's multiply-subtract peak
// measured in the same run. Every figure it reports is a median of
// repetitions with its spread, and every comparison is a ratio of times taken
// in this one run, because the machines it runs on are shared and noisy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "inverse_check.hpp"
#include "invert.hpp"
#include "matrix/matrix.hpp"
#include "peak_probe.hpp"
#include "peers.hpp"

namespace {

// ---------------------------------------------------------------- options

struct options {
  std::vector<int> orders{64, 250, 500, 1000, 2000, 4000};
  int repetitions = 5;
  // Wall-clock seconds one contender may spend on its repetitions at one
  // order; long inversions (the reference loop at n = 4000 takes tens of
  // seconds) get fewer repetitions, never fewer than one.
  double slow_budget_s = 60;
};

// Ends the process with status 2, which keeps a bad command line apart from the 1 that main
// returns for a wrong inverse. Since it does not return, the parsers below need no error value of
// their own.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr,
               "inversion_harness: %s\n"
               "own options (the rest are Google Benchmark's --benchmark_* flags):\n"
               "  --orders=N,N,...   orders to time (env MATRIX_HARNESS_ORDERS); default 64,250,500,1000,2000,4000\n"
               "  --repetitions=R    repetitions per measurement (env MATRIX_HARNESS_REPETITIONS); default 5\n"
               "  --slow_budget=S    seconds one contender may spend at one order before its repetitions are\n"
               "                     cut, down to one (env MATRIX_HARNESS_SLOW_BUDGET); default 60\n",
               message.c_str());
  std::exit(2);
}

// Accepts a decimal number that fills the whole text and lies in low..high, bounds included. "12x"
// fails because strtol stops at the x, and an empty text needs its own test because strtol then
// stops at the terminator, as it does after a good number.
long parse_whole(const std::string& text, long low, long high, const char* what) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    usage_error(std::string("bad ") + what + " '" + text + "'");
  }
  return value;
}

// Returns the orders ascending and without duplicates: "500,64,500" gives 64, 500. register_all
// depends on this, as it takes back() for the largest order, and a repeated order would register
// the same benchmark names twice. An empty item, as in "64,,250", is refused by parse_whole.
std::vector<int> parse_orders(const std::string& text) {
  std::vector<int> orders;
  std::stringstream in(text);
  std::string item;
  // 46340^2 doubles is the largest square block an int32 count can address.
  while (std::getline(in, item, ',')) orders.push_back(static_cast<int>(parse_whole(item, 1, 46340, "order")));
  if (orders.empty()) usage_error("empty order list");
  std::sort(orders.begin(), orders.end());
  orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
  return orders;
}

double parse_seconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Written as !(value > 0) rather than value <= 0 so that "nan", which strtod accepts, is refused
  // too.
  if (text.empty() || *end != '\0' || !(value > 0)) usage_error("bad budget '" + text + "'");
  return value;
}

// Environment first, then flags; the harness's own flags are removed so
// Google Benchmark sees only its own.
options take_options(int& argc, char** argv) {
  // Defaults, environment and flags are applied in this order, each overwriting the one before, so
  // a flag wins over its environment variable. A malformed variable ends the run even when a flag
  // would have replaced it, because it is parsed first.
  options opt;
  if (const char* e = std::getenv("MATRIX_HARNESS_ORDERS")) opt.orders = parse_orders(e);
  if (const char* e = std::getenv("MATRIX_HARNESS_REPETITIONS")) {
    opt.repetitions = static_cast<int>(parse_whole(e, 1, 1000, "repetition count"));
  }
  if (const char* e = std::getenv("MATRIX_HARNESS_SLOW_BUDGET")) opt.slow_budget_s = parse_seconds(e);
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Matches the flag with its equals sign and returns what follows, possibly an empty string,
    // which the parsers refuse. A bare "--orders" does not match; it stays in argv and main then
    // stops on it as an unrecognized argument.
    auto value_of = [&](const char* flag) -> std::optional<std::string> {
      const std::string prefix = std::string(flag) + "=";
      if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
      return std::nullopt;
    };
    if (auto v = value_of("--orders")) {
      opt.orders = parse_orders(*v);
    } else if (auto v = value_of("--repetitions")) {
      opt.repetitions = static_cast<int>(parse_whole(*v, 1, 1000, "repetition count"));
    } else if (auto v = value_of("--slow_budget")) {
      opt.slow_budget_s = parse_seconds(*v);
    } else if (arg == "--help" || arg == "-h") {
      usage_error("usage");
    } else {
      // Compacts argv in place: kept never runs ahead of i, so no argument is overwritten before
      // it has been read. From "prog --orders=64 --benchmark_filter=fast" the filter moves from
      // index 2 to 1 and argc becomes 2.
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Keeps the C convention that argv[argc] is null after the list has shrunk.
  argv[argc] = nullptr;
  return opt;
}

// Looks up a Google Benchmark flag without removing it. The last occurrence wins, and an absent
// flag gives the same empty string as one with no value. It has to run before
// benchmark::Initialize, which takes the flags it knows out of argv.
std::string flag_value(int argc, char** argv, const std::string& flag) {
  const std::string prefix = flag + "=";
  std::string value;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) value = arg.substr(prefix.size());
  }
  return value;
}

// ------------------------------------------------------ the benchmark matrix

class owned_matrix {
 public:
  // Owns an n by n matrix from alloc_matrix; a null result becomes an exception, so an object that
  // exists has a usable row table. Copying is deleted because two owners would free the same table
  // twice; the steps share one through shared_ptr instead.
  explicit owned_matrix(int n) : rows_(matrix::alloc_matrix<double>(n, n)) {
    if (rows_ == nullptr) throw std::bad_alloc();
  }
  ~owned_matrix() { matrix::free_matrix(rows_); }
  owned_matrix(const owned_matrix&) = delete;
  owned_matrix& operator=(const owned_matrix&) = delete;

  double** rows() const { return rows_; }
  // The first row's address serves as the start of the whole matrix: the steps copy n * n doubles
  // from here in one memcpy, which needs the rows to lie one after another without gaps.
  double* block() const { return rows_[0]; }

 private:
  double** rows_;
};

// The matrix is symmetric with ones on its diagonal; at n = 3 its rows are 1, 0.5, 0.25, then 0.5,
// 1, 0.5, then 0.25, 0.5, 1. Symmetry makes the reading by rows and by columns the same, which
// matters for a peer that stores by columns.
void fill_benchmark_matrix(const owned_matrix& a, int n) {
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) a.rows()[i][j] = std::pow(0.5, std::fabs(static_cast<double>(i - j)));
  }
}

// ------------------------------------------------------------ contenders

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point start, clock_type::time_point stop) {
  return std::chrono::duration<double>(stop - start).count();
}

// Filled by report_wrong while the benchmarks run and read by main afterwards for the exit status.
// It is kept apart from the summary, so the status does not depend on which runs a reporter was
// handed.
std::vector<std::string> wrong_results;

// Records the failure, prints it at once and marks the benchmark as failed. SkipWithError does not
// leave the benchmark's loop, so the caller has to break out itself.
void report_wrong(benchmark::State& state, const std::string& name, int n, const std::string& what) {
  const std::string message = "WRONG RESULT from " + name + " at n = " + std::to_string(n) + ": " + what;
  std::fprintf(stderr, "%s\n", message.c_str());
  wrong_results.push_back(message);
  state.SkipWithError(message.c_str());
}

// The name is more than a caption: it is the first half of the benchmark's name and of the key in
// the summary's results, and "fast" and the ratio peers are looked up by it. The two-stage prepare
// keeps allocation and filling out of the measured steps.
struct contender {
  std::string name;
  std::string label;
  // Sets up order n and returns one measured step: restore the input
  // (untimed), invert (timed: the seconds returned), check (the error text
  // left empty when the inverse is right).
  std::function<std::function<double(std::string&)>(int n)> prepare;
};

// The library's entry points all take the row table in place.
std::function<std::function<double(std::string&)>(int)> in_place(
    const std::function<void(double**, std::int32_t)>& invert) {
  // The step outlives this call, so it holds both matrices through shared_ptr captured by value;
  // std::function also needs a copyable callable, which owned_matrix itself would not allow.
  // Copies of a step share the same work matrix and so must not run at the same time.
  return [invert](int n) {
    auto input = std::make_shared<owned_matrix>(n);
    auto work = std::make_shared<owned_matrix>(n);
    fill_benchmark_matrix(*input, n);
    // Widened before multiplying, since the byte count soon passes an int: n = 46340 needs about
    // 17 GB.
    const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
    return std::function<double(std::string&)>([=](std::string& error) {
      // The inversion overwrites its input, so without this copy the second step would invert the
      // inverse. It stands before the first clock reading, and the check after the second, so that
      // neither is timed.
      std::memcpy(work->block(), input->block(), bytes);
      const auto start = clock_type::now();
      invert(work->rows(), n);
      const auto stop = clock_type::now();
      double** const m = work->rows();
      error = harness::check_benchmark_inverse([m](int i, int j) { return m[i][j]; }, n);
      return seconds_between(start, stop);
    });
  };
}

// Builds the list whose order sets the order of registration and of the table rows. The dispatched
// path is timed twice, as "fast" and under its own "path-" name, and the two rows show how far
// equal code differs within a run. Paths this CPU cannot run are left out, as are peers that were
// not built.
std::vector<contender> contenders() {
  std::vector<contender> all;
  const std::string dispatched = matrix::simd_path_name(matrix::best_simd_path());
  all.push_back({"fast", std::string("matrix::invert_matrix (dispatch: ") + dispatched + ")",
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
  // Works on the contiguous block instead of the row table. LAPACK stores by columns, which makes
  // no difference for a symmetric matrix. The inverter is made once per prepared step, outside the
  // timed part.
  all.push_back({"openblas", "OpenBLAS dgetrf+dgetri, 1 thread", [](int n) {
                   auto input = std::make_shared<owned_matrix>(n);
                   auto work = std::make_shared<owned_matrix>(n);
                   auto lapack = std::make_shared<harness::openblas_inverter>(n);
                   fill_benchmark_matrix(*input, n);
                   const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * sizeof(double);
                   return std::function<double(std::string&)>([=](std::string& error) {
                     std::memcpy(work->block(), input->block(), bytes);
                     const auto start = clock_type::now();
                     const bool ok = lapack->invert(work->block());
                     const auto stop = clock_type::now();
                     double** const m = work->rows();
                     // The entries are checked only after LAPACK reports success; on failure the
                     // block need not hold an inverse.
                     error = ok ? harness::check_benchmark_inverse([m](int i, int j) { return m[i][j]; }, n)
                                : "LAPACK reported failure";
                     return seconds_between(start, stop);
                   });
                 }});
#endif
#if defined(MATRIX_HARNESS_EIGEN)
  all.push_back({"eigen", "Eigen MatrixXd::inverse(), 1 thread", [](int n) {
                   owned_matrix input(n);
                   fill_benchmark_matrix(input, n);
                   // inverse() leaves its input alone, so no copy is needed between iterations.
                   auto eigen = std::make_shared<harness::eigen_inverter>(input.block(), n);
                   return std::function<double(std::string&)>([=](std::string& error) {
                     const auto start = clock_type::now();
                     eigen->invert();
                     const auto stop = clock_type::now();
                     error = harness::check_benchmark_inverse([&](int i, int j) { return eigen->inverse_at(i, j); }, n);
                     return seconds_between(start, stop);
                   });
                 }});
#endif
  return all;
}

// ------------------------------------------------------------ collection

struct measured {
  // The times start as NAN, so a figure that was not reported carries through the later arithmetic
  // and comes out as null in the JSON and "-" in the tables.
  int repetitions = 0;
  double median_s = NAN;
  double min_s = NAN;
  double max_s = NAN;
  std::string error;

  // With min 9, median 10 and max 12 the spread is 0.3. A single repetition has no spread, and NAN
  // keeps it from passing for a perfectly steady 0.
  double spread() const { return repetitions > 1 ? (max_s - min_s) / median_s : NAN; }
};

// Collects what the reporters see and derives the figures from it. main fills in the orders,
// contenders and peak before the run, take adds results during it, and the JSON and the tables
// read them at the end. The peak is stored in results under "peak" but is not among the entrants,
// so loops over contenders do not meet it.
struct run_summary {
  const char* peak_unit = "";
  double peak_pairs_per_trial = NAN;
  std::vector<int> orders;
  std::vector<contender> entrants;
  std::map<std::pair<std::string, int>, measured> results;

  // Null when nothing was reported for the pair, as happens when a benchmark filter leaves it out.
  // Callers skip such rows.
  const measured* find(const std::string& name, int n) const {
    const auto it = results.find({name, n});
    return it == results.end() ? nullptr : &it->second;
  }
  bool has(const std::string& name) const {
    return std::any_of(entrants.begin(), entrants.end(), [&](const contender& c) { return c.name == name; });
  }
  // NAN for a missing or failed measurement, so ratios and rates built on it need no test of their
  // own.
  double seconds(const std::string& name, int n) const {
    const measured* m = find(name, n);
    return m != nullptr && m->error.empty() ? m->median_s : NAN;
  }
  // The time of `other` over the time of the fast inversion: how many times
  // faster the fast inversion is.
  double speedup_over(const std::string& other, int n) const { return seconds(other, n) / seconds("fast", n); }
  // The cast comes first so that the product is taken in doubles; 4000^3 is 6.4e10, far beyond an
  // int.
  double pairs_per_s(const std::string& name, int n) const { return static_cast<double>(n) * n * n / seconds(name, n); }

  // The peak is measured beside every order, as the clock of a shared or
  // thermally limited core drifts during a run; each rate is put against
  // the peak taken next to it.
  double peak_at(int n) const { return peak_pairs_per_trial / seconds("peak", n); }
  struct peak_figures {
    double median = NAN, min = NAN, max = NAN;
  };
  // The median over the orders of the per-order medians, and the extreme
  // single repetitions.
  peak_figures peak() const {
    // Each usable order adds one rate. Orders whose peak is missing or failed are passed over, and
    // if none is left the three figures stay NAN.
    std::vector<double> medians;
    peak_figures f;
    for (const int n : orders) {
      const measured* m = find("peak", n);
      if (m == nullptr || !m->error.empty()) continue;
      medians.push_back(peak_pairs_per_trial / m->median_s);
      // Time and rate run opposite ways, so the longest time gives the lowest rate. fmin and fmax
      // ignore a NAN operand, which lets the NAN start value give way to the first real rate.
      f.min = std::fmin(f.min, peak_pairs_per_trial / m->max_s);
      f.max = std::fmax(f.max, peak_pairs_per_trial / m->min_s);
    }
    if (medians.empty()) return f;
    std::sort(medians.begin(), medians.end());
    const std::size_t mid = medians.size() / 2;
    // An even count takes the mean of the middle two: rates 3, 4, 6 and 9 give 5.
    f.median = medians.size() % 2 != 0 ? medians[mid] : (medians[mid - 1] + medians[mid]) / 2;
    return f;
  }

  // Takes in one reported run, either a single repetition or one aggregate; the aggregates of a
  // benchmark arrive as separate runs and fill the same entry field by field. Names have the form
  // register_all gives them: "fast/1000" splits at its last slash into "fast" and 1000. A name
  // without a slash is ignored.
  void take(const benchmark::BenchmarkReporter::Run& run) {
    const std::string& full = run.run_name.function_name;
    const std::size_t slash = full.rfind('/');
    if (slash == std::string::npos) return;
    measured& m = results[{full.substr(0, slash), std::stoi(full.substr(slash + 1))}];
    m.repetitions = static_cast<int>(run.repetitions);
    // A failed run has no usable time, so the time fields are left alone and the error text marks
    // the entry for seconds() and the tables.
    if (run.error_occurred) {
      m.error = run.error_message;
      return;
    }
    // The reported time is per iteration in the run's own unit, and the multiplier is units per
    // second: 250 ms / 1000 = 0.25 s.
    const double s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration) {
      // Only a single repetition is reported run by run.
      m.median_s = m.min_s = m.max_s = s;
    } else if (run.aggregate_name == "median") {
      m.median_s = s;
    } else if (run.aggregate_name == "min") {
      m.min_s = s;
    } else if (run.aggregate_name == "max") {
      m.max_s = s;
    }
  }
};

// Shared by the registration, the reporters and the printing. The steps do not touch it.
run_summary summary;

// JSON has no way to write NAN or infinity, so both become null. Other values keep six significant
// digits.
std::string json_number(double x) {
  if (!std::isfinite(x)) return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", x);
  return text;
}

// Escapes quotes, backslashes and control characters. The cast to unsigned char keeps the bytes of
// UTF-8 text, negative where char is signed, from being taken for control characters.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// These have to match names in contenders(). A peer that was not built yields null in the JSON
// ratios and no column in the printed table.
const char* const ratio_peers[] = {"reference", "openblas", "eigen"};

// The derived figures, as a JSON member placed after Google Benchmark's own
// "benchmarks" list.
std::string summary_json() {
  // Returns a bare member without the enclosing braces, indented to fit inside the document;
  // Finalize supplies the comma before it and the closing brace after it.
  std::ostringstream o;
  const auto p = summary.peak();
  o << "  \"summary\": {\n    \"peak\": {\"unit\": " << json_string(summary.peak_unit)
    << ", \"gpairs_per_s\": " << json_number(p.median / 1e9) << ", \"gpairs_per_s_min\": " << json_number(p.min / 1e9)
    << ", \"gpairs_per_s_max\": " << json_number(p.max / 1e9) << ", \"by_order\": [";
  for (std::size_t i = 0; i < summary.orders.size(); ++i) {
    const int n = summary.orders[i];
    const measured* m = summary.find("peak", n);
    o << (i ? ", " : "") << "{\"n\": " << n << ", \"gpairs_per_s\": " << json_number(summary.peak_at(n) / 1e9)
      << ", \"spread\": " << json_number(m != nullptr ? m->spread() : NAN) << "}";
  }
  o << "]},\n";
  o << "    \"contenders\": [";
  for (std::size_t i = 0; i < summary.entrants.size(); ++i) {
    o << (i ? ", " : "") << "{\"name\": " << json_string(summary.entrants[i].name)
      << ", \"label\": " << json_string(summary.entrants[i].label) << "}";
  }
  o << "],\n    \"results\": [";
  bool first = true;
  for (const int n : summary.orders) {
    for (const contender& c : summary.entrants) {
      // Pairs that were not run are left out of the list, while failed ones stay, with a null time
      // and the error text.
      const measured* m = summary.find(c.name, n);
      if (m == nullptr) continue;
      // NAN for a failed measurement, which turns the rate and the fraction of peak into null.
      const double rate = summary.pairs_per_s(c.name, n);
      o << (first ? "\n" : ",\n") << "      {\"contender\": " << json_string(c.name) << ", \"n\": " << n
        << ", \"repetitions\": " << m->repetitions << ", \"time_s\": " << json_number(summary.seconds(c.name, n))
        << ", \"time_s_min\": " << json_number(m->min_s) << ", \"time_s_max\": " << json_number(m->max_s)
        << ", \"spread\": " << json_number(m->spread()) << ", \"gpairs_per_s\": " << json_number(rate / 1e9)
        << ", \"fraction_of_peak\": " << json_number(rate / summary.peak_at(n))
        << ", \"error\": " << (m->error.empty() ? "null" : json_string(m->error)) << "}";
      first = false;
    }
  }
  o << "\n    ],\n    \"ratios\": [";
  first = true;
  for (const int n : summary.orders) {
    o << (first ? "\n" : ",\n") << "      {\"n\": " << n;
    // The ratio members are written for every order, null where a side is missing, so the objects
    // have the same keys.
    for (const char* peer : ratio_peers) {
      o << ", \"fast_vs_" << peer << "\": " << json_number(summary.speedup_over(peer, n));
    }
    o << "}";
    first = false;
  }
  o << "\n    ]\n  }";
  return o.str();
}

class summarizing_console : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  // Feeds the summary, then leaves the display to the base class.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) summary.take(run);
    ConsoleReporter::ReportRuns(runs);
  }
};

// Google Benchmark's JSON with the summary appended as a last top-level
// member. Only the display reporter feeds the summary, so runs are counted
// once when both reporters are active.
class summarizing_json : public benchmark::JSONReporter {
 public:
  // Two reporters see the same runs when there is also an output file. main passes true for the
  // one on display and false for the one writing the file.
  explicit summarizing_json(bool feeds) : feeds_(feeds) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    if (feeds_) {
      for (const Run& run : runs) summary.take(run);
    }
    JSONReporter::ReportRuns(runs);
  }
  // Replaces the base class's ending, which would close the list and the document at once: it
  // closes the list with a comma, adds the summary and then closes the outer object. Calling the
  // base version as well would break the JSON. The summary is complete here because the runs have
  // been reported by then.
  void Finalize() override { GetOutputStream() << "\n  ],\n" << summary_json() << "\n}\n"; }

 private:
  bool feeds_;
};

// ------------------------------------------------------------ printing

std::string fixed(double x, const char* format) {
  // A dash stands for a figure that is missing, so the columns keep their place.
  if (!std::isfinite(x)) return "-";
  char text[40];
  std::snprintf(text, sizeof text, format, x);
  return text;
}

// Prints the results grouped by order, with the peak first in each group, then the speed-ups. The
// caller chooses the stream, as standard output may be carrying JSON.
void print_tables(std::FILE* out) {
  const auto peak = summary.peak();
  std::fprintf(out,
               "\nmultiply-subtract peak (%s, one core): %.2f G pairs/s, median over the orders "
               "(single repetitions %.2f..%.2f)\n",
               summary.peak_unit, peak.median / 1e9, peak.min / 1e9, peak.max / 1e9);
  std::fprintf(out, "\n%-16s %6s %12s %9s %8s %8s %5s\n", "contender", "n", "median ms", "G pairs/s", "of peak",
               "spread", "reps");
  for (const int n : summary.orders) {
    // The peak row leaves the time and fraction columns blank: its trial is a loop of its own, not
    // an inversion of order n.
    if (const measured* m = summary.find("peak", n); m != nullptr && m->error.empty()) {
      const double spread = m->spread();
      std::fprintf(out, "%-16s %6d %12s %9s %8s %7s%s %5d\n", (std::string("peak ") + summary.peak_unit).c_str(), n, "",
                   fixed(summary.peak_at(n) / 1e9, "%.3f").c_str(), "", fixed(spread * 100, "%.1f%%").c_str(),
                   spread > 0.10 ? "!" : " ", m->repetitions);
    }
    for (const contender& c : summary.entrants) {
      const measured* m = summary.find(c.name, n);
      if (m == nullptr) continue;
      // A wrong inverse gets no time in the table, only its error.
      if (!m->error.empty()) {
        std::fprintf(out, "%-16s %6d  FAILED: %s\n", c.name.c_str(), n, m->error.c_str());
        continue;
      }
      const double rate = summary.pairs_per_s(c.name, n);
      // NAN after a single repetition; it prints as a dash, and the comparison with 0.10 is false,
      // so no mark is set.
      const double spread = m->spread();
      std::fprintf(out, "%-16s %6d %12s %9s %8s %7s%s %5d\n", c.name.c_str(), n,
                   fixed(m->median_s * 1e3, "%.3f").c_str(), fixed(rate / 1e9, "%.3f").c_str(),
                   fixed(rate / summary.peak_at(n), "%.3f").c_str(), fixed(spread * 100, "%.1f%%").c_str(),
                   spread > 0.10 ? "!" : " ", m->repetitions);
    }
  }
  std::fprintf(out,
               "(of peak: against the peak measured beside each order; spread = (max - min) / median over the "
               "repetitions; ! marks > 10%%)\n");
  std::fprintf(out, "\nspeed-up of fast = time of the other / time of fast, same run\n%6s", "n");
  for (const char* peer : ratio_peers) {
    // The heading and the rows below use the same has() test, which keeps the columns aligned.
    if (summary.has(peer)) std::fprintf(out, " %12s", (std::string("vs ") + peer).c_str());
  }
  std::fprintf(out, "\n");
  for (const int n : summary.orders) {
    std::fprintf(out, "%6d", n);
    for (const char* peer : ratio_peers) {
      if (summary.has(peer)) std::fprintf(out, " %12s", fixed(summary.speedup_over(peer, n), "%.2f").c_str());
    }
    std::fprintf(out, "\n");
  }
}

// ------------------------------------------------------------ context

// The first processor's entry of /proc/cpuinfo, as "model name" and
// "family F model M stepping S" (a hypervisor may hide the name but rarely
// the signature).
std::map<std::string, std::string> cpu_fields() {
  std::map<std::string, std::string> fields;
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Entries are separated by a blank line, so reading ends with the first processor.
  while (std::getline(cpuinfo, line) && !line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Keys are padded with tabs before the colon; without trimming, a lookup such as "model name"
    // would fail.
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::size_t start = line.find_first_not_of(" \t", colon + 1);
    fields[key] = start == std::string::npos ? "" : line.substr(start);
  }
  return fields;
}

std::string cpu_model(const std::map<std::string, std::string>& f) {
  const auto it = f.find("model name");
  return it == f.end() ? "unknown" : it->second;
}

// Family and model are required, since without them the text would identify nothing; the vendor
// and stepping are added where present.
std::string cpu_signature(const std::map<std::string, std::string>& f) {
  if (!f.contains("cpu family") || !f.contains("model")) return "unknown";
  std::string s = (f.contains("vendor_id") ? f.at("vendor_id") + " " : std::string()) + "family " + f.at("cpu family") +
                  " model " + f.at("model");
  if (f.contains("stepping")) s += " stepping " + f.at("stepping");
  return s;
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// ------------------------------------------------------------ registration

// Seconds of one inversion at the calibration order, from which the cost of
// larger orders is estimated to cut their repetitions in time.
double expected_seconds(const contender& c, int calibration_order) {
  // Runs one whole step, set-up and check included, and returns just its timed part. The error
  // text is dropped here; the registered benchmarks check their own results again.
  auto step = c.prepare(calibration_order);
  std::string error;
  return step(error);
}

void add_statistics(benchmark::internal::Benchmark* b, int repetitions) {
  // Manual time makes Google Benchmark use the seconds passed to SetIterationTime, so the
  // restoring and checking inside a step do not count.
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(repetitions);
  // With several repetitions only aggregates are reported, and min and max are added under the
  // names that take looks for. A single repetition has no aggregates and reaches take as an
  // ordinary run.
  if (repetitions > 1) {
    b->ReportAggregatesOnly(true);
    b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
  }
}

// Registers the benchmarks order by order, the peak ahead of that order's contenders. They run in
// this sequence by default, which is what puts each peak next to the rates compared with it. The
// probe is captured by reference and must outlive the run.
void register_all(const options& opt, const harness::peak_probe& probe) {
  const int calibration_order = 1000;
  // Relies on main having set summary.orders, which is sorted and not empty. Without an order
  // above 1000 no calibration is run.
  const bool calibrate = summary.orders.back() > calibration_order;
  std::map<std::string, double> calibration_seconds;
  for (const int n : opt.orders) {
    const double trial_pairs = probe.pairs_per_trial();
    add_statistics(benchmark::RegisterBenchmark(("peak/" + std::to_string(n)).c_str(),
                                                [&probe, trial_pairs](benchmark::State& state) {
                                                  // The state drives the iterations, and each one
                                                  // reports the time of one trial.
                                                  for (auto _ : state) state.SetIterationTime(probe.time_trial());
                                                  state.counters["pairs_per_s"] = benchmark::Counter(
                                                      trial_pairs, benchmark::Counter::kIsIterationInvariantRate);
                                                }),
                   opt.repetitions);
    for (const contender& c : summary.entrants) {
      int repetitions = opt.repetitions;
      if (calibrate && n > calibration_order) {
        // Measured once for a contender, at its first order above 1000, and reused for the larger
        // ones. This happens during registration, before the benchmarks start, so a run with large
        // orders begins with a pause.
        if (!calibration_seconds.contains(c.name)) calibration_seconds[c.name] = expected_seconds(c, calibration_order);
        const double scale = static_cast<double>(n) / calibration_order;
        // The last factor allows for the slow-down of leaving the caches: the
        // reference loop runs at about 1/2.5 of its n = 1000 rate at 4000.
        const double once = calibration_seconds[c.name] * scale * scale * scale * (1 + 0.75 * std::log2(scale));
        // A contender needing 0.2 s at 1000 is expected to take 32 s at 4000; a budget of 60 s
        // gives 1.875, cut to 1 repetition. At 2000 it takes 2.8 s, which would allow 21, held to
        // the 5 asked for.
        repetitions = std::clamp(static_cast<int>(opt.slow_budget_s / once), 1, opt.repetitions);
      }
      const double pairs = static_cast<double>(n) * n * n;
      const std::string name = c.name;
      const auto prepare = c.prepare;
      // The function runs after this one has returned, so it holds copies of the name, the order
      // and prepare.
      auto* b = benchmark::RegisterBenchmark((name + "/" + std::to_string(n)).c_str(), [=](benchmark::State& state) {
        // Google Benchmark may call the function several times, while it looks for an iteration
        // count and for each repetition. Each call sets up fresh matrices here, outside the loop,
        // and frees them on return.
        auto step = prepare(n);
        std::string error;
        for (auto _ : state) {
          const double seconds = step(error);
          state.SetIterationTime(seconds);
          // The first wrong inverse ends the measurement. The break is required after
          // SkipWithError, which does not stop a range-for over the state.
          if (!error.empty()) {
            report_wrong(state, name, n, error);
            break;
          }
        }
        // An iteration-invariant rate is multiplied by the iteration count and divided by the
        // time, so the pairs of one inversion are given here.
        state.counters["pairs_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
      });
      add_statistics(b, repetitions);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The order matters: the harness's own flags go first, the output flags are read while still in
  // argv, and then Initialize removes its own. What remains is unknown and ends the run with
  // status 2.
  const options opt = take_options(argc, argv);
  const std::string out_file = flag_value(argc, argv, "--benchmark_out");
  const std::string out_format = flag_value(argc, argv, "--benchmark_out_format");
  const bool display_json = flag_value(argc, argv, "--benchmark_format") == "json";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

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

  // Must be set before register_all, which reads both the orders and the contenders from the
  // summary.
  summary.orders = opt.orders;
  summary.entrants = contenders();
  // Lives until the benchmarks have run: the peak benchmarks use it.
  static const harness::peak_probe probe(0.005);
  summary.peak_unit = probe.unit();
  // The summary turns each peak time into a rate with this count, so it has to come from the same
  // probe that the peak benchmarks time.
  summary.peak_pairs_per_trial = probe.pairs_per_trial();

  std::string paths;
  for (const matrix::simd_path path : matrix::all_simd_paths) {
    if (matrix::simd_path_available(path))
      paths += std::string(paths.empty() ? "" : ",") + matrix::simd_path_name(path);
  }
  const auto cpu = cpu_fields();
  benchmark::AddCustomContext("cpu_model", cpu_model(cpu));
  benchmark::AddCustomContext("cpu_signature", cpu_signature(cpu));
  benchmark::AddCustomContext("vector_unit", probe.unit());
  benchmark::AddCustomContext("dispatch_path", matrix::simd_path_name(matrix::best_simd_path()));
  benchmark::AddCustomContext("simd_paths_available", paths);
  benchmark::AddCustomContext("compiler", MATRIX_HARNESS_COMPILER);
  benchmark::AddCustomContext("build_type", MATRIX_HARNESS_BUILD_TYPE);
  benchmark::AddCustomContext("build_flags", MATRIX_HARNESS_BUILD_FLAGS);
  benchmark::AddCustomContext("run_date_utc", utc_now());
  benchmark::AddCustomContext("repetitions", std::to_string(opt.repetitions));
  benchmark::AddCustomContext("slow_budget_s", json_number(opt.slow_budget_s));
  benchmark::AddCustomContext("pairs_counted", "n^3 for every contender");

  register_all(opt, probe);

  std::unique_ptr<benchmark::BenchmarkReporter> display;
  if (display_json) {
    // Whichever reporter is on display feeds the summary, so it is filled with or without an
    // output file.
    display = std::make_unique<summarizing_json>(true);
  } else {
    display = std::make_unique<summarizing_console>(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                                          : benchmark::ConsoleReporter::OO_Tabular);
  }
  // A file reporter may only be handed over when there is a file; other
  // formats than JSON are left to Google Benchmark.
  std::unique_ptr<summarizing_json> file;
  if (!out_file.empty() && (out_format.empty() || out_format == "json"))
    file = std::make_unique<summarizing_json>(false);
  benchmark::RunSpecifiedBenchmarks(display.get(), file.get());

  // With JSON on standard output the tables go to standard error, so the JSON can still be parsed.
  print_tables(display_json ? stderr : stdout);
  benchmark::Shutdown();
  // The run goes on past a wrong inverse so that the other figures are still produced; the
  // failures are repeated here, below the tables, and decide the exit status.
  if (!wrong_results.empty()) {
    std::fprintf(stderr, "\n%zu measurement(s) gave a wrong inverse:\n", wrong_results.size());
    for (const std::string& w : wrong_results) std::fprintf(stderr, "  %s\n", w.c_str());
    return 1;
  }
  return 0;
}
