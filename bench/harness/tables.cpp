/*
 * Prints a finished summary as plain text: the peak and the machine's load first, then one row per
 * measured point, then the speed-ups of the fast inversion. The figures come from the summary, and
 * little more than display scaling and the fraction of the peak is worked out here. The summary
 * must be closed first, or the load line is left out and a busy neighbour is reported as not
 * having run. In the table cells a NaN prints as a dash.
 */
#include "tables.hpp"

#include <string>

namespace harness {
namespace {

// `format` must take exactly one double; with "%.1f%%", 12.34 becomes 12.3%.
std::string fixed(double x, const char* format) {
  if (!std::isfinite(x)) return "-";
  char text[40];
  std::snprintf(text, sizeof text, format, x);
  return text;
}

void print_row(std::FILE* out, const std::string& name, const std::string& input, int n, const std::string& time,
               double rate, double of_peak, const measured& m) {
  const double spread = m.spread();
  // The mark takes the eighth column of the spread field, so the row lines up with the header's
  // %8s. A spread of 0.125 prints as 12.5%!; a single repetition has a NaN spread, which prints as
  // a dash and compares false, leaving the mark blank.
  std::fprintf(out, "%-16s %-10s %6d %12s %9s %8s %7s%s %5d\n", name.c_str(), input.c_str(), n, time.c_str(),
               fixed(rate / 1e9, "%.3f").c_str(), fixed(of_peak * 100, "%.1f%%").c_str(),
               fixed(spread * 100, "%.1f%%").c_str(), spread > 0.10 ? "!" : " ", m.repetitions);
}

}  // namespace

void print_tables(const run_summary& summary, std::FILE* out) {
  const auto peak = summary.peak();
  if (std::isfinite(peak.median)) {
    std::fprintf(out,
                 "\nmultiply-subtract peak (%s, one core): %.2f G pairs/s, median over the orders "
                 "(single repetitions %.2f..%.2f)\n",
                 summary.peak_unit.c_str(), peak.median / 1e9, peak.min / 1e9, peak.max / 1e9);
  } else {
    std::fprintf(out, "\nmultiply-subtract peak (%s, one core): not measured in this run\n", summary.peak_unit.c_str());
  }
  if (std::isfinite(summary.other_busy_cpus)) {
    std::fprintf(out,
                 "machine: %d CPUs online, %d usable by this run; while it ran (%.0f s) other processes kept %.1f CPUs "
                 "busy and the hypervisor took %.1f\n",
                 summary.cpus, summary.usable_cpus, summary.elapsed_s, summary.other_busy_cpus, summary.steal_cpus);
  }
  if (summary.neighbour != nullptr) {
    const neighbour_record& r = summary.neighbour_seen;
    if (r.ran()) {
      std::fprintf(out,
                   "busy neighbour: pid %ld on CPU %d, let run %d time(s) for %.1f s beside the -busy points, "
                   "%.1f s of CPU (its own load, not counted above)\n",
                   r.pid, r.cpu, r.spells, r.running_s, r.cpu_s);
    } else {
      std::fprintf(out, "busy neighbour: asked for, on CPU %d, but it did not run%s%s\n", r.cpu,
                   r.error.empty() ? " (no -busy point was timed)" : ": ", r.error.c_str());
    }
  }
  std::fprintf(out, "\n%-16s %-10s %6s %12s %9s %8s %8s %5s\n", "contender", "input", "n", "median ms", "G pairs/s",
               "of peak", "spread", "reps");
  for (const int n : summary.orders) {
    if (const measured* m = summary.find({"peak", "", n}); m != nullptr && m->error.empty()) {
      // The peak row has no time, and the NaN given as its fraction of the peak prints as a dash.
      print_row(out, "peak " + summary.peak_unit, "", n, "", summary.peak_at(n), NAN, *m);
    }
    for (const std::string& input : summary.inputs) {
      for (const entrant& c : summary.entrants) {
        const point_key key{c.name, input, n};
        const measured* m = summary.find(key);
        // A contender need not be timed at each input and order; such points get no row.
        if (m == nullptr) continue;
        if (!m->error.empty()) {
          std::fprintf(out, "%-16s %-10s %6d  FAILED: %s\n", c.name.c_str(), input.c_str(), n, m->error.c_str());
          continue;
        }
        const double rate = summary.pairs_per_s(key);
        // A rate of 8e9 pairs/s beside a peak of 2e10 shows as 40.0%.
        print_row(out, c.name, input, n, fixed(m->median_s * 1e3, "%.3f"), rate, rate / summary.peak_at(n), *m);
      }
    }
  }
  std::fprintf(out,
               "(of peak: against the peak measured beside each order, - where it was not measured; spread = "
               "(max - min) / median of the repetitions, ! marks > 10%%)\n");
  bool any_peer = false;
  for (const char* peer : ratio_peers) any_peer = any_peer || summary.measured_any(peer);
  // Ratios need fast and at least one peer; without both the output ends here.
  if (!summary.measured_any("fast") || !any_peer) return;
  std::fprintf(out, "\nspeed-up of fast = time of the other / time of fast, same run\n%-10s %6s", "input", "n");
  for (const char* peer : ratio_peers) {
    // The same test as in the rows below, so that headings and cells keep matching.
    if (summary.measured_any(peer)) std::fprintf(out, " %12s", (std::string("vs ") + peer).c_str());
  }
  std::fprintf(out, "\n");
  for (const std::string& input : summary.inputs) {
    if (input == "tile") continue;
    for (const int n : summary.orders) {
      std::fprintf(out, "%-10s %6d", input.c_str(), n);
      for (const char* peer : ratio_peers) {
        if (summary.measured_any(peer)) {
          // A peer measured elsewhere but not at this point shows a dash.
          std::fprintf(out, " %12s", fixed(summary.speedup_over(peer, input, n), "%.2f").c_str());
        }
      }
      std::fprintf(out, "\n");
    }
  }
}

}  // namespace harness
