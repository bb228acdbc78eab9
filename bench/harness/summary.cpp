/*
 * Collects reported benchmark runs into one record per contender, input and order, and derives
 * rates, speed-ups, peak figures and the JSON text from those records. The reporters feed runs in
 * through take() and then call close(), which turns the load sample from start_load_watch() into
 * figures for the whole run; until then the load figures are NaN. A time that was not measured
 * stays NaN, passes through the arithmetic as NaN and ends as null in the JSON, so the derived
 * figures need few checks of their own.
 */
#include "summary.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace harness {

void run_summary::take(const benchmark::BenchmarkReporter::Run& run) {
  const auto fam = families.find(run.run_name.function_name);
  const auto order = run.counters.find("n");
  // Runs of unregistered names, or without the counter "n", are ignored.
  if (fam == families.end() || order == run.counters.end()) return;
  const int n = static_cast<int>(order->second.value);
  // The median, min and max arrive as separate runs; operator[] makes the record for the first and
  // finds it again for the others.
  measured& m = results_[{fam->second.contender, fam->second.input, n}];
  m.repetitions = static_cast<int>(run.repetitions);
  // The cast comes first so that n^3 is formed in double: n = 2000 gives 8e9, beyond a 32-bit int.
  m.pairs = fam->second.pairs_per_step > 0 ? fam->second.pairs_per_step : static_cast<double>(n) * n * n;
  // The times keep their values, NaN if none came before, and seconds() answers NaN for a record
  // with an error.
  if (run.error_occurred) {
    m.error = run.error_message;
    return;
  }
  // The adjusted time is per iteration in the run's own unit, and the multiplier is that unit's
  // count per second: 250 ms / 1000 = 0.25 s.
  const double s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration) {
    // Several repetitions come with their median, min and max as aggregates,
    // whether or not each repetition is reported too.
    if (run.repetitions <= 1) m.median_s = m.min_s = m.max_s = s;
  } else if (run.aggregate_name == "median") {
    m.median_s = s;
  } else if (run.aggregate_name == "min") {
    m.min_s = s;
  } else if (run.aggregate_name == "max") {
    m.max_s = s;
  }
}

void run_summary::start_load_watch() {
  cpus = online_cpus();
  usable_cpus = harness::usable_cpus();
  load_start_ = sample_load();
  // A negative reading, which close() takes as unknown, counts as zero here.
  if (neighbour != nullptr) neighbour_cpu_start_s_ = std::fmax(0.0, neighbour->cpu_s());
  watching_ = true;
}

void run_summary::close() {
  // Each summarizing reporter's Finalize() calls close(); the flag lets only the first call take
  // the figures, so later reporters print the same ones.
  if (!watching_) return;
  watching_ = false;
  const load_between load = load_since(load_start_);
  elapsed_s = load.elapsed_s;
  other_busy_cpus = load.other_busy_cpus;
  steal_cpus = load.steal_cpus;
  if (neighbour == nullptr) return;
  neighbour_record& r = neighbour_seen;
  r.cpu = neighbour->cpu();
  r.pid = neighbour->pid();
  r.spells = neighbour->spells();
  r.running_s = neighbour->running_s();
  const double cpu = neighbour->cpu_s();
  r.cpu_s = cpu >= 0 ? cpu : NAN;
  r.error = neighbour->error();
  // The neighbour is this run's own load, not another process's.
  if (std::isfinite(r.cpu_s) && elapsed_s > 0) {
    // Average CPUs over the run: with 3.0 busy and 50 s of neighbour time in 100 s, 2.5 remain.
    // The floor keeps the result from going negative when the neighbour's share exceeds the load
    // seen.
    other_busy_cpus = std::fmax(0.0, other_busy_cpus - ((r.cpu_s - neighbour_cpu_start_s_) / elapsed_s));
  }
}

// The pointer stays valid while more runs are taken, as map insertions do not move elements.
const measured* run_summary::find(const point_key& key) const {
  const auto it = results_.find(key);
  return it == results_.end() ? nullptr : &it->second;
}

bool run_summary::has(const std::string& contender) const {
  return std::any_of(entrants.begin(), entrants.end(), [&](const entrant& e) { return e.name == contender; });
}

bool run_summary::measured_any(const std::string& contender) const {
  return std::any_of(results_.begin(), results_.end(), [&](const auto& r) { return r.first.contender == contender; });
}

double run_summary::seconds(const point_key& key) const {
  const measured* m = find(key);
  return m != nullptr && m->error.empty() ? m->median_s : NAN;
}

double run_summary::pairs_per_s(const point_key& key) const {
  const measured* m = find(key);
  return m != nullptr ? m->pairs / seconds(key) : NAN;
}

// 0.6 s for the other and 0.2 s for fast give 3; a missing or failed point on either side gives
// NaN.
double run_summary::speedup_over(const std::string& other, const std::string& input, int n) const {
  return seconds({other, input, n}) / seconds({"fast", input, n});
}

double run_summary::peak_at(int n) const {
  return peak_pairs_per_trial / seconds({"peak", "", n});
}

run_summary::peak_figures run_summary::peak() const {
  std::vector<double> medians;
  peak_figures f;
  for (const int n : orders) {
    const measured* m = find({"peak", "", n});
    if (m == nullptr || !m->error.empty()) continue;
    medians.push_back(peak_pairs_per_trial / m->median_s);
    // The slowest repetition gives the lowest rate, hence max_s for the minimum. fmin and fmax
    // ignore a single NaN operand, so the first measured order replaces the initial NaN.
    f.min = std::fmin(f.min, peak_pairs_per_trial / m->max_s);
    f.max = std::fmax(f.max, peak_pairs_per_trial / m->min_s);
  }
  if (medians.empty()) return f;
  std::sort(medians.begin(), medians.end());
  const std::size_t mid = medians.size() / 2;
  // Rates 10, 12, 14 and 20 have mid = 2 and give (12 + 14) / 2 = 13.
  f.median = medians.size() % 2 != 0 ? medians[mid] : (medians[mid - 1] + medians[mid]) / 2;
  return f;
}

std::vector<std::string> run_summary::errors() const {
  std::vector<std::string> out;
  for (const auto& [key, m] : results_) {
    if (!m.error.empty())
      out.push_back(key.contender + " " + key.input + " n = " + std::to_string(key.n) + ": " + m.error);
  }
  return out;
}

std::string json_number(double x) {
  if (!std::isfinite(x)) return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", x);
  return text;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // The cast below matters where char is signed: UTF-8 bytes from 0x80 up would be negative and
  // look like control characters.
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

// Returns the member alone, without a comma before or a newline after it; the JSON reporter's
// Finalize() closes the benchmark array in front of it and the top-level object behind it.
std::string run_summary::json() const {
  std::ostringstream o;
  const auto p = peak();
  o << "  \"summary\": {\n    \"process_path\": " << json_string(process_path)
    << ",\n    \"peak\": {\"unit\": " << json_string(peak_unit) << ", \"gpairs_per_s\": " << json_number(p.median / 1e9)
    << ", \"gpairs_per_s_min\": " << json_number(p.min / 1e9) << ", \"gpairs_per_s_max\": " << json_number(p.max / 1e9)
    << ", \"by_order\": [";
  for (std::size_t i = 0; i < orders.size(); ++i) {
    const int n = orders[i];
    const measured* m = find({"peak", "", n});
    o << (i ? ", " : "") << "{\"n\": " << n << ", \"gpairs_per_s\": " << json_number(peak_at(n) / 1e9)
      << ", \"spread\": " << json_number(m != nullptr ? m->spread() : NAN) << "}";
  }
  o << "]},\n    \"machine_load\": {\"elapsed_s\": " << json_number(elapsed_s) << ", \"cpus\": " << cpus
    << ", \"usable_cpus\": " << usable_cpus << ", \"other_busy_cpus\": " << json_number(other_busy_cpus)
    << ", \"steal_cpus\": " << json_number(steal_cpus) << "},\n    \"busy_neighbour\": ";
  if (neighbour == nullptr) {
    o << "null";
  } else {
    const neighbour_record& r = neighbour_seen;
    o << "{\"cpu\": " << r.cpu << ", \"pid\": " << r.pid << ", \"ran\": " << (r.ran() ? "true" : "false")
      << ", \"spells\": " << r.spells << ", \"running_s\": " << json_number(r.running_s)
      << ", \"cpu_s\": " << json_number(r.cpu_s) << ", \"error\": " << (r.error.empty() ? "null" : json_string(r.error))
      << "}";
  }
  o << ",\n    \"inputs\": [";
  for (std::size_t i = 0; i < inputs.size(); ++i) o << (i ? ", " : "") << json_string(inputs[i]);
  o << "],\n    \"contenders\": [";
  for (std::size_t i = 0; i < entrants.size(); ++i) {
    const entrant& e = entrants[i];
    o << (i ? ",\n      " : "\n      ") << "{\"name\": " << json_string(e.name)
      << ", \"label\": " << json_string(e.label) << ", \"role\": " << json_string(e.role)
      << ", \"library\": " << json_string(e.library)
      << ", \"path\": " << (e.path.empty() ? "null" : json_string(e.path))
      << ", \"dispatched\": " << (e.dispatched ? "true" : "false")
      << ", \"threaded\": " << (e.threaded ? "true" : "false")
      << ", \"threads\": " << (e.threads > 0 ? std::to_string(e.threads) : "null")
      << ", \"batch\": " << (e.batch ? "true" : "false") << ", \"orders\": [";
    for (std::size_t k = 0; k < e.orders.size(); ++k) o << (k ? ", " : "") << e.orders[k];
    o << "], \"busy_neighbour\": " << (e.busy_neighbour ? "true" : "false") << "}";
  }
  o << "],\n    \"results\": [";
  bool first = true;
  for (const auto& [key, m] : results_) {
    if (key.contender == "peak") continue;
    // NaN for a failed point, so rate and fraction turn null while the error text says why.
    const double rate = pairs_per_s(key);
    o << (first ? "\n" : ",\n") << "      {\"contender\": " << json_string(key.contender)
      << ", \"input\": " << json_string(key.input) << ", \"n\": " << key.n;
    const auto asked = threads_asked.find(key);
    o << ", \"threads\": " << (asked != threads_asked.end() ? std::to_string(asked->second) : "null")
      << ", \"pairs\": " << json_number(m.pairs) << ", \"repetitions\": " << m.repetitions
      << ", \"time_s\": " << json_number(seconds(key)) << ", \"time_s_min\": " << json_number(m.min_s)
      << ", \"time_s_max\": " << json_number(m.max_s) << ", \"spread\": " << json_number(m.spread())
      << ", \"gpairs_per_s\": " << json_number(rate / 1e9)
      << ", \"fraction_of_peak\": " << json_number(rate / peak_at(key.n))
      << ", \"error\": " << (m.error.empty() ? "null" : json_string(m.error)) << "}";
    first = false;
  }
  o << "\n    ],\n    \"ratios\": [";
  first = true;
  for (const std::string& input : inputs) {
    if (input == "tile") continue;
    // Every order gets an entry even if nothing was measured there; its ratios are then null.
    for (const int n : orders) {
      o << (first ? "\n" : ",\n") << "      {\"input\": " << json_string(input) << ", \"n\": " << n;
      for (const char* peer : ratio_peers) {
        o << ", \"fast_vs_" << peer << "\": " << json_number(speedup_over(peer, input, n));
      }
      o << "}";
      first = false;
    }
  }
  o << "\n    ]\n  }";
  return o.str();
}

}  // namespace harness
