/*
 * Turns environment variables and command-line flags into one options value, compacting argv in
 * place to what Google Benchmark still has to read. take_options walks the arguments once, splits
 * each into a flag and an optional value, and hands the value to small parsers. These return a
 * checked result or end the process through usage_error, so no caller tests an error code. The
 * environment is read first, so a flag overrides it, and a repeated flag replaces its earlier
 * value. Call it before Google Benchmark parses argv.
 */
#include "options.hpp"

#include "context.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>

#include "invert.hpp"

namespace harness {
namespace {

// This build's paths, from the library's table, as "sse2, avx2 or avx512".
std::string path_names() {
  std::string names;
  const std::size_t count = matrix::all_simd_paths.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The separator goes before each name but the first. With three names, i = 1 gets ", " and i =
    // 2, the last, gets " or "; with two, the second gets " or " at once.
    if (i > 0) names += i + 1 == count ? " or " : ", ";
    names += matrix::simd_path_name(matrix::all_simd_paths[i]);
  }
  return names;
}

// The text is one printf format whose single %s takes the path names, so a literal percent sign
// added to it must be doubled. The defaults it quotes repeat the initializers in options.hpp and
// have to change with them.
void print_own_help(std::FILE* out) {
  const std::string paths = path_names();
  std::fprintf(out,
               "usage: inversion_harness [own options] [--benchmark_* options]\n"
               "\n"
               "Times the library's inversion, the reference loop and the installed peers beside the\n"
               "multiply-subtract peak of one core. Every option takes --name=value or --name value.\n"
               "\n"
               "own options:\n"
               "  --orders N,N,...    orders to time (env MATRIX_HARNESS_ORDERS); default 64,250,500,1000,2000,4000\n"
               "  --repetitions R     repetitions per measured point (env MATRIX_HARNESS_REPETITIONS); default 5\n"
               "  --slow_budget S     seconds one contender may spend at one order before its repetitions are\n"
               "                      cut, down to one (env MATRIX_HARNESS_SLOW_BUDGET); default 60\n"
               "  --path P            the library path this process times: %s; default the\n"
               "                      dispatched (widest) one, with the reference loop and the peers. Each path\n"
               "                      is timed in a process of its own, which runs nothing wider than it\n"
               "                      (bench/report.py runs one per path and merges them)\n"
               "  --threads T,T,...   also time the threaded inversion, OpenBLAS and Eigen at these thread counts;\n"
               "                      with --path of a narrower path, the threaded inversion on that path\n"
               "                      alone. 'all' is 1, 2, 4, ... up to the CPUs this process may run on (its\n"
               "                      affinity mask), that count included; default none. The dispatched\n"
               "                      path's process also times the library's own choice of count, as\n"
               "                      parallel-auto (threads = 0)\n"
               "  --busy_neighbour    time each threaded contender twice, point by point: quiet, then as\n"
               "                      <name>-busy, beside one child process spinning on floating-point work,\n"
               "                      pinned to the last CPU of the affinity mask (=true or =false; bare:\n"
               "                      true); needs --threads. Its CPU and busy time are in the JSON's summary\n"
               "  --help, -h          this text, then Google Benchmark's flags\n"
               "\n"
               "Google Benchmark's flags below apply as they do to any Google Benchmark program, for\n"
               "example --benchmark_filter=fast, --benchmark_min_time=0.1, --benchmark_format=json,\n"
               "--benchmark_out=FILE (its JSON carries the harness's summary), --benchmark_list_tests.\n"
               "The harness's differ in a few defaults: times in ms (--benchmark_time_unit), tabular\n"
               "counters where stdout is not a terminal, --benchmark_repetitions is --repetitions, a\n"
               "filter that selects an inversion also selects the peak beside it, and of the\n"
               "aggregates only median, min and max are reported, beside every repetition. Names\n"
               "carry no repeats:N, so runs with other repetition counts compare (compare.py).\n"
               "\n",
               paths.c_str());
}

// Being noreturn lets the parsers below end in a call to it without returning a value.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "inversion_harness: %s (see --help)\n", message.c_str());
  std::exit(2);
}

// Accepts decimal text only if strtol consumes it to the end: "12x" stops at the x and is refused.
// Empty text needs its own test, because there end already points at the terminator. errno is
// cleared first since strtol sets it on overflow but never resets it.
long parse_whole(const std::string& text, long low, long high, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    usage_error(std::string("bad ") + what + " '" + text + "'");
  }
  return value;
}

// A comma-separated list of whole numbers in [low, high], sorted, each once.
std::vector<int> parse_list(const std::string& text, long low, long high, const char* what) {
  // An empty item, as in "64,,250", reaches parse_whole and is refused there. The narrowing to int
  // is lossless as long as callers pass a high that fits an int.
  std::vector<int> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(static_cast<int>(parse_whole(item, low, high, what)));
  if (values.empty()) usage_error(std::string("empty list of ") + what + "s");
  // std::unique drops only adjacent repeats, so the sort has to come first: "500,64,500" becomes
  // 64, 500, 500 and then 64, 500.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// 46340^2 doubles is the largest square block an int32 count can address.
std::vector<int> parse_orders(const std::string& text) {
  // 46340 * 46340 is 2147395600, just under the int32 limit of 2147483647; 46341 squared is
  // already over it.
  return parse_list(text, 1, 46340, "order");
}

// The test is written !(value > 0) rather than value <= 0 so that NaN, for which every ordering is
// false, is refused along with zero and negative numbers.
double parse_seconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value > 0)) usage_error("bad budget '" + text + "'");
  return value;
}

// Unlike parse_seconds, this lets zero through and refuses infinity. The number must be bare:
// "0.5s" fails because parsing stops at the s.
double parse_nonnegative_seconds(const std::string& text, const char* flag) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= 0) || !std::isfinite(value)) {
    usage_error(std::string("bad ") + flag + " '" + text + "' (seconds)");
  }
  return value;
}

// Google Benchmark's spellings of a boolean; a bare flag is true.
bool parse_bool(const std::optional<std::string>& value, const std::string& flag) {
  // Both a missing value and an empty one, as in "--busy_neighbour=", count as the bare flag.
  if (!value || value->empty()) return true;
  static const char* const yes[] = {"true", "yes", "on", "1", "t", "y"};
  static const char* const no[] = {"false", "no", "off", "0", "f", "n"};
  std::string lower = *value;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::find(std::begin(yes), std::end(yes), lower) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), lower) != std::end(no)) return false;
  usage_error("bad " + flag + " '" + *value + "' (true or false)");
}

// Matches exactly, case included. The list for the message grows as candidates fail, so it is
// complete by the time the error is raised.
std::string parse_one_of(const std::string& value, const std::string& flag,
                         std::initializer_list<const char*> allowed) {
  std::string list;
  for (const char* a : allowed) {
    if (value == a) return value;
    list += std::string(list.empty() ? "" : ", ") + a;
  }
  usage_error("bad " + flag + " '" + value + "' (one of " + list + ")");
}

// Google Benchmark's flags that take a value (1.7.1); its boolean flags stand
// alone, so a following argument is never theirs.
const char* const benchmark_value_flags[] = {
    "--benchmark_filter",  "--benchmark_min_time",  "--benchmark_min_warmup_time", "--benchmark_repetitions",
    "--benchmark_format",  "--benchmark_out",       "--benchmark_out_format",      "--benchmark_color",
    "--benchmark_context", "--benchmark_time_unit", "--benchmark_perf_counters",   "--v",
};
// A flag whose value take_options dereferences must be in this table or the one above. Otherwise
// the form with a space leaves the value unset. --busy_neighbour is left out because it may stand
// bare.
const char* const own_value_flags[] = {"--orders", "--repetitions", "--slow_budget", "--path", "--threads"};

// For "all", powers of two below the usable count are followed by that count itself: 6 CPUs give
// 1, 2, 4, 6, and 8 give 1, 2, 4, 8. The strict comparison keeps a power of two from appearing
// twice.
std::vector<int> parse_threads(const std::string& text) {
  std::vector<int> counts;
  if (text == "all") {
    const int usable = usable_cpus();
    for (int t = 1; t < usable; t *= 2) counts.push_back(t);
    counts.push_back(usable);
    return counts;
  }
  return parse_list(text, 1, 1024, "thread count");
}

// Taking the array by reference lets the compiler deduce its size, so a table can grow without a
// count to update.
template <std::size_t size>
bool is_one_of(const std::string& flag, const char* const (&flags)[size]) {
  return std::any_of(std::begin(flags), std::end(flags), [&](const char* f) { return flag == f; });
}

}  // namespace

options take_options(int& argc, char** argv) {
  // The rewritten arguments must outlive Google Benchmark's parsing.
  static std::deque<std::string> joined;
  options opt;
  // A variable that is set is checked even when a flag later overrides it, so a bad one still ends
  // the run.
  if (const char* e = std::getenv("MATRIX_HARNESS_ORDERS")) opt.orders = parse_orders(e);
  if (const char* e = std::getenv("MATRIX_HARNESS_REPETITIONS")) {
    opt.repetitions = static_cast<int>(parse_whole(e, 1, 1000, "repetition count"));
  }
  if (const char* e = std::getenv("MATRIX_HARNESS_SLOW_BUDGET")) opt.slow_budget_s = parse_seconds(e);
  // Index of the next argv slot to fill, starting after the program name. It never passes i, so
  // writing there cannot overwrite an argument still to be read.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_own_help(stdout);
      benchmark::PrintDefaultHelp();
      std::exit(0);
    }
    // Only the first '=' splits, so a value may contain more of them. Without one, substr(0, npos)
    // yields the whole argument as the flag.
    const std::size_t equals = arg.find('=');
    const std::string flag = arg.substr(0, equals);
    std::optional<std::string> value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (is_one_of(flag, own_value_flags) || is_one_of(flag, benchmark_value_flags)) {
      if (i + 1 >= argc) usage_error(flag + " needs a value");
      // Takes the next argument whatever it looks like, even one starting with dashes, and
      // advances i so that it is not read again as a flag.
      value = argv[++i];
    }
    if (flag == "--orders") {
      opt.orders = parse_orders(*value);
    } else if (flag == "--repetitions" || flag == "--benchmark_repetitions") {
      opt.repetitions = static_cast<int>(parse_whole(*value, 1, 1000, "repetition count"));
    } else if (flag == "--slow_budget") {
      opt.slow_budget_s = parse_seconds(*value);
    } else if (flag == "--path") {
      opt.path = *value;
    } else if (flag == "--threads") {
      opt.threads = parse_threads(*value);
    } else if (flag == "--busy_neighbour") {
      opt.busy_neighbour = parse_bool(value, flag);
    } else if (flag == "--benchmark_filter") {
      opt.filter = *value;
    } else if (flag == "--benchmark_list_tests") {
      opt.list_only = parse_bool(value, flag);
    } else if (flag == "--benchmark_time_unit") {
      opt.time_unit = parse_one_of(*value, flag, {"ns", "us", "ms", "s"});
    } else if (flag == "--benchmark_color") {
      // "auto" is tested first because parse_bool would refuse it.
      opt.color = *value == "auto" ? "auto" : parse_bool(value, flag) ? "true" : "false";
    } else if (flag == "--benchmark_counters_tabular") {
      opt.counters_tabular = parse_bool(value, flag) ? "true" : "false";
    } else {
      // Read here as well, and left in place for Google Benchmark; checked
      // here, since it answers some bad values with its usage text and a
      // status of 0.
      if (flag == "--benchmark_format") opt.display_format = parse_one_of(*value, flag, {"console", "json", "csv"});
      if (flag == "--benchmark_out") opt.out_file = *value;
      if (flag == "--benchmark_out_format") opt.out_format = parse_one_of(*value, flag, {"console", "json", "csv"});
      if (flag == "--benchmark_min_time") opt.min_time_s = parse_nonnegative_seconds(*value, flag.c_str());
      if (flag == "--benchmark_min_warmup_time") {
        opt.min_warmup_time_s = parse_nonnegative_seconds(*value, flag.c_str());
      }
      if (value && equals == std::string::npos) {
        // Here i already points at the value, so flag and value are joined into one new string.
        // Appending to a deque leaves its existing elements in place, so pointers stored in argv
        // earlier stay valid; a vector could move them.
        argv[kept++] = joined.emplace_back(flag + "=" + *value).data();
      } else {
        argv[kept++] = argv[i];
      }
    }
  }
  argc = kept;
  // Restores the null terminator argv is expected to end with; kept is at most the old argc, so
  // the slot exists.
  argv[argc] = nullptr;
  // Tested after the loop so that the two flags may come in either order.
  if (opt.busy_neighbour && opt.threads.empty()) {
    usage_error("--busy_neighbour runs beside the threaded contenders only: give --threads too");
  }
  return opt;
}

}  // namespace harness
