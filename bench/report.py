#!/usr/bin/env python3
"""The inversion benchmark report: runs inversion_harness over a sweep of
orders and turns its JSON into a plot (with gnuplot) and a Markdown report.

  report.py run [--harness PATH] [--out DIR] [--orders N,N,...] [...]
      runs the harness, keeps its JSON as DIR/inversion-run.json, then renders
  report.py render RUN.json [--out DIR] [--image-format png|svg]
      writes DIR/inversion-rate.png (or .svg) and DIR/inversion-report.md
  report.py table RUN.json [--full]
      prints the Markdown table of a run: the README's short one, or the
      report's full one

The default output folder is build/report in the source tree, so a trial
sweep never overwrites the committed report in docs/ (the matrix_report
target writes docs/ explicitly). Only the standard library is used; the plot
needs gnuplot (Debian package gnuplot-nox) on the PATH.
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_HARNESS = os.path.join(SOURCE_DIR, "build", "release", "bench", "harness", "inversion_harness")
DEFAULT_OUT = os.path.join(SOURCE_DIR, "build", "report")
# About log-spaced, two points per octave, from 16 up to the benchmark's 4000.
DEFAULT_ORDERS = [16, 23, 32, 45, 64, 91, 128, 181, 256, 362, 512, 724, 1000, 1448, 2048, 2896, 4000]
WIDE_SPREAD = 0.10

PEER_TITLES = {
    "reference": "reference loop",
    "openblas": "OpenBLAS getrf+getri (1 thread)",
    "eigen": "Eigen inverse() (1 thread)",
}
SHORT_NAMES = {"reference": "reference", "openblas": "OpenBLAS", "eigen": "Eigen"}
INPUT_TITLES = {"benchmark": "benchmark matrix 0.5^|i−j|",
                "general": "general matrix: uniform [−1, 1) entries, fixed seed, n added on the diagonal"}


class RunData:
    """The parts of a harness JSON run the report uses. A run of the report
    holds the dispatched path's process at the top level and every narrower
    path's process under "processes"."""

    def __init__(self, document):
        try:
            self.context = document["context"]
            main = document["summary"]
            self.rows = {}
            self.peaks = {}  # process path -> its summary's peak
            self.peak_at = {}  # (process path, n) -> G pairs/s
            self.contenders, self.labels, self.process_of = [], {}, {}
            self.inputs = []
            parts = [(main.get("process_path", self.context.get("dispatch_path", "?")), main)]
            parts += [(p["path"], p["summary"]) for p in document.get("processes", [])]
            for path, summary in parts:
                self.peaks[path] = summary["peak"]
                for p in summary["peak"]["by_order"]:
                    self.peak_at[(path, p["n"])] = p["gpairs_per_s"]
                for c in summary["contenders"]:
                    # The batches of small matrices have a table of their own.
                    if c.get("batch"):
                        continue
                    self.contenders.append(c["name"])
                    self.labels[c["name"]] = c["label"]
                    self.process_of[c["name"]] = path
                # Runs from before the harness had several inputs timed the
                # benchmark matrix only.
                for i in summary.get("inputs", ["benchmark"]):
                    if i not in self.inputs:
                        self.inputs.append(i)
                for r in summary["results"]:
                    self.rows[(r["contender"], r.get("input", "benchmark"), r["n"])] = r
            self.peak = main["peak"]
        except (KeyError, TypeError) as missing:
            raise SystemExit(f"report.py: not a run of inversion_harness (no {missing})")
        self.matrix_inputs = [i for i in self.inputs if i != "tile"]
        self.scaling = Scaling(document["scaling"]) if "scaling" in document else None
        self.orders = sorted({n for (_, _, n) in self.rows} | {n for (_, n) in self.peak_at})

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def dispatched(self):
        return self.context.get("dispatch_path", "?")

    def machine(self):
        c = self.context
        return (f"{c.get('cpu_model', '?')} ({c.get('cpu_signature', '?')}), {c.get('compiler', '?')}, "
                f"dispatch path {self.dispatched()}, {c.get('run_date_utc', '?')}")

    def series(self):
        """Inversions to plot and tabulate: the fast inversion, each other
        path (from its own process, if the run has one), the reference loop
        and the peers. A path timed in the dispatched path's process is left
        out when it is the dispatched path itself."""
        inversions = [name for name in self.contenders
                      if name != "path-" + self.dispatched() and not name.startswith("kernel-")]
        paths = [name for name in inversions if name.startswith("path-")]
        others = [name for name in inversions if name != "fast" and not name.startswith("path-")]
        return (["fast"] if "fast" in inversions else []) + paths + others

    def kernels(self):
        return [name for name in self.contenders if name.startswith("kernel-")]

    def title(self, name):
        if name == "fast":
            return f"fast inversion ({self.dispatched()})"
        if name.startswith("path-"):
            return f"fast inversion on {name[5:]} path"
        if name.startswith("kernel-"):
            return f"tile kernel in L1 ({name[7:]})"
        return PEER_TITLES.get(name, name)

    def peak_of(self, name, n):
        return self.peak_at.get((self.process_of.get(name, self.dispatched()), n))

    def value(self, name, input_name, n, key):
        row = self.rows.get((name, input_name, n))
        if row is None or row.get("error") is not None:
            return None
        v = row.get(key)
        return v if isinstance(v, (int, float)) and math.isfinite(v) else None

    def rate_bounds(self, name, input_name, n):
        """The rates of the slowest and the fastest repetition."""
        rate = self.value(name, input_name, n, "gpairs_per_s")
        time = self.value(name, input_name, n, "time_s")
        low, high = (self.value(name, input_name, n, k) for k in ("time_s_max", "time_s_min"))
        if None in (rate, time, low, high):
            return None
        return rate * time / low, rate * time / high

    def speedup(self, name, input_name, n):
        fast = self.value("fast", input_name, n, "time_s")
        other = self.value(name, input_name, n, "time_s")
        return None if fast is None or other is None else other / fast


THREADED = re.compile(r"^(?P<family>[a-z0-9]+)-t(?P<threads>[0-9]+)$")
FAMILY_TITLES = {"parallel": "invert_matrix_parallel", "openblas": "OpenBLAS getrf+getri", "eigen": "Eigen inverse(), OpenMP"}


class Scaling:
    """The strong-scaling run: the threaded contenders at a few orders."""

    def __init__(self, document):
        self.context = document["context"]
        summary = document["summary"]
        self.load = summary.get("machine_load", {})
        self.inputs = [i for i in summary.get("inputs", []) if i != "tile"]
        self.times = {}  # (family, input, n, threads) -> row
        for r in summary["results"]:
            m = THREADED.match(r["contender"])
            if m and r.get("error") is None and isinstance(r.get("time_s"), (int, float)):
                self.times[(m["family"], r["input"], r["n"], int(m["threads"]))] = r
        self.families = [f for f in ("parallel", "openblas", "eigen") if any(k[0] == f for k in self.times)]
        self.orders = sorted({k[2] for k in self.times})
        self.threads = sorted({k[3] for k in self.times})

    def time(self, family, input_name, n, threads):
        row = self.times.get((family, input_name, n, threads))
        return None if row is None else row["time_s"]

    def base(self):
        """Speed-ups are over the library's inversion on one thread when the
        run has it, so that every curve is against the same time."""
        return "parallel" if "parallel" in self.families else None

    def speedup(self, family, input_name, n, threads):
        base = self.time(self.base() or family, input_name, n, 1)
        t = self.time(family, input_name, n, threads)
        return None if base is None or t is None else base / t


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def format_time(seconds):
    if seconds is None:
        return "–"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def format_number(x, digits=3):
    return "–" if x is None else f"{x:.{digits}g}"


def format_percent(x):
    return "–" if x is None else f"{x * 100:.0f} %"


def format_ratio(x):
    return "–" if x is None else f"{x:.2f}×"


def time_cell(run, name, input_name, n, notes):
    row = run.rows.get((name, input_name, n))
    if row is None:
        return "–"
    if row.get("error") is not None:
        notes.append(f"{run.title(name)} on the {input_name} matrix at n = {n} FAILED: {row['error']}")
        return "FAILED"
    cell = format_time(run.value(name, input_name, n, "time_s"))
    spread = run.value(name, input_name, n, "spread")
    if row.get("repetitions", 0) <= 1:
        cell += " ¹"
    elif spread is not None and spread > WIDE_SPREAD:
        cell += f" ⚠ {spread * 100:.0f} %"
    return cell


def short_table(run):
    """The README's table: one row per order; per input the fast
    inversion's time, its share of the peak and its speed-ups over the
    peers."""
    notes = []
    peers = [name for name in ("openblas", "eigen") if name in run.contenders]
    several = len(run.matrix_inputs) > 1
    head = ["n"]
    for input_name in run.matrix_inputs:
        prefix = f"{input_name} matrix, " if several else ""
        head += [f"{prefix}fast: time", "of peak"] + [f"speed-up over {SHORT_NAMES[p]}" for p in peers]
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    for n in run.orders:
        cells = [str(n)]
        for input_name in run.matrix_inputs:
            cells.append(time_cell(run, "fast", input_name, n, notes))
            cells.append(format_percent(run.value("fast", input_name, n, "fraction_of_peak")))
            cells += [format_ratio(run.speedup(p, input_name, n)) for p in peers]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n", notes


def full_table(run, input_name):
    """The report's table for one input: the peak of every process beside
    each order; each series' time, rate and share of its own process's peak
    (a path's share is of its own instruction set's peak), and the fast
    inversion's speed-up over the reference loop and the peers."""
    notes = []
    processes = list(run.peaks)
    head = ["n"] + [f"peak {run.peaks[p]['unit']}" for p in processes]
    for name in run.series():
        short = SHORT_NAMES.get(name, f"{name[5:]} path" if name.startswith("path-") else name)
        head += [f"{short}: time", "G pairs/s"]
        head.append(f"speed-up over {short}" if name in SHORT_NAMES else "of peak")
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    for n in run.orders:
        cells = [str(n)] + [format_number(run.peak_at.get((p, n))) for p in processes]
        for name in run.series():
            cells.append(time_cell(run, name, input_name, n, notes))
            cells.append(format_number(run.value(name, input_name, n, "gpairs_per_s")))
            if name in SHORT_NAMES:
                cells.append(format_ratio(run.speedup(name, input_name, n)))
            else:
                cells.append(format_percent(run.value(name, input_name, n, "fraction_of_peak")))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n", notes


def kernel_table(run):
    """Each path's tile kernel in L1 against the peak of its own
    instruction set, measured beside it in the same process."""
    if not run.kernels():
        return ""
    lines = ["| tile kernel | G pairs/s (median over the orders) | of the same instruction set's peak | range |",
             "|---|---:|---:|---:|"]
    for name in run.kernels():
        fractions = [run.value(name, "tile", n, "fraction_of_peak") for n in run.orders]
        rates = [run.value(name, "tile", n, "gpairs_per_s") for n in run.orders]
        got = [f for f in fractions if f is not None]
        span = f"{min(got) * 100:.0f}–{max(got) * 100:.0f} %" if got else "–"
        lines.append(f"| {run.title(name)} | {format_number(median(rates))} | "
                     f"{format_percent(median(fractions))} | {span} |")
    return "\n".join(lines) + "\n"


def scaling_table(scaling, input_name):
    """One row per order and thread count: each family's time and speed-up
    (over the library on one thread), the library's parallel efficiency and
    its speed-up over each peer at the same thread count."""
    head = ["n", "threads"]
    for f in scaling.families:
        head += [f"{FAMILY_TITLES[f]}: time", "speed-up"]
    if "parallel" in scaling.families:
        head.append("efficiency")
        head += [f"over {SHORT_NAMES[f]}" for f in scaling.families if f != "parallel"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    for n in scaling.orders:
        for t in scaling.threads:
            cells = [str(n), str(t)]
            for f in scaling.families:
                cells.append(format_time(scaling.time(f, input_name, n, t)))
                cells.append(format_ratio(scaling.speedup(f, input_name, n, t)))
            if "parallel" in scaling.families:
                s_up = scaling.speedup("parallel", input_name, n, t)
                cells.append(format_percent(None if s_up is None else s_up / t))
                mine = scaling.time("parallel", input_name, n, t)
                for f in scaling.families:
                    if f != "parallel":
                        other = scaling.time(f, input_name, n, t)
                        cells.append(format_ratio(None if None in (mine, other) else other / mine))
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def scaling_section(scaling, image_name):
    c, load = scaling.context, scaling.load
    base = ("the library's inversion on one thread" if scaling.base() else "each library's own one-thread time")
    shared = load.get("other_busy_cpus")
    text = ["## Strong scaling", "",
            f"The threaded inversion beside OpenBLAS getrf+getri (its pthread pool, `openblas_set_num_threads`) "
            f"and Eigen's inverse() with OpenMP (`Eigen::setNbThreads`), at {', '.join(map(str, scaling.threads))} "
            f"threads and n = {', '.join(map(str, scaling.orders))}, interleaved in one process. Speed-ups are over "
            f"{base}; efficiency is the library's speed-up divided by its threads; “over OpenBLAS” and “over Eigen” "
            "are the peer's time over the library's at the same thread count.", "",
            f"- machine: {c.get('num_cpus', '?')} logical CPUs, {load.get('usable_cpus', c.get('usable_cpus', '?'))} "
            f"usable by the run (its affinity mask)",
            "- cores shared: " + (f"{'yes' if shared >= 0.5 else 'no'}: other processes kept {shared:.1f} CPUs busy on average during the "
                                  f"{load.get('elapsed_s', 0):.0f} s of the run (hypervisor steal "
                                  f"{load.get('steal_cpus', 0):.1f} CPUs)" if isinstance(shared, (int, float))
                                  else "unknown"),
            f"- idle threads: OPENBLAS_THREAD_TIMEOUT={c.get('env_OPENBLAS_THREAD_TIMEOUT', '?')}, "
            f"OMP_WAIT_POLICY={c.get('env_OMP_WAIT_POLICY', '?')}, so that one library's idle workers do not "
            "spin through the next one's timing", "",
            f"![speed-up against threads]({image_name})", ""]
    for input_name in scaling.inputs:
        text += [f"### {INPUT_TITLES.get(input_name, input_name)}", "", scaling_table(scaling, input_name)]
    if "parallel" not in scaling.families:
        text.append("The library's threaded inversion is not in this build (no `invert_matrix_parallel` "
                    "declared); the peers' speed-ups are over their own one-thread times.")
        text.append("")
    return "\n".join(text)


def scaling_script(scaling, data_paths, image_path, image_format):
    panels = len(scaling.inputs)
    font = 'font "DejaVu Sans,18" linewidth 2'
    size = f"size {1200 * panels},900"
    terminal = (f"set terminal pngcairo {size} {font}" if image_format == "png" else f"set terminal svg {size} {font}")
    top = max(scaling.threads) * 1.1
    colours = {"parallel": "#1f77b4", "openblas": "#d62728", "eigen": "#2ca02c"}
    dashes = {n: k + 1 for k, n in enumerate(scaling.orders)}
    lines = [terminal, f"set output '{image_path}'", "set datafile missing '?'", "set logscale xy 2",
             f"set xrange [0.9:{top}]", f"set yrange [0.1:{top}]", "set grid xtics ytics lc rgb '#dddddd'",
             "set key inside left top Left reverse box opaque samplen 3 spacing 1.05 font ',14'",
             "set xlabel 'threads'",
             "set ylabel 'speed-up over " + ("the library on one thread" if scaling.base() else "one thread") + "'",
             "set format x '%g'", "set format y '%g'",
             f"set multiplot layout 1,{panels} title \"strong scaling: {scaling.context.get('cpu_model', '?')}, "
             f"{scaling.context.get('num_cpus', '?')} logical CPUs\" font 'DejaVu Sans,18'"]
    for input_name in scaling.inputs:
        plots, column = [], 2
        for f in scaling.families:
            for n in scaling.orders:
                plots.append(f"'{data_paths[input_name]}' using 1:{column} with linespoints lc rgb '{colours[f]}' "
                             f"dt {dashes[n]} pt {5 + 2 * dashes[n]} title '{FAMILY_TITLES[f]}, n = {n}' noenhanced")
                column += 1
        plots.append("x with lines dt 3 lc rgb 'black' title 'ideal'")
        lines += panel(input_name, input_name == scaling.inputs[0], plots)
    lines += ["unset multiplot", ""]
    return "\n".join(lines)


def render_scaling(scaling, out_dir, image_format, gnuplot):
    image_name = f"inversion-scaling.{image_format}"
    with tempfile.TemporaryDirectory() as scratch:
        data_paths = {}
        for input_name in scaling.inputs:
            data_paths[input_name] = os.path.join(scratch, f"scaling-{input_name}.dat")
            with open(data_paths[input_name], "w", encoding="utf-8") as f:
                for t in scaling.threads:
                    values = [scaling.speedup(fam, input_name, n, t) for fam in scaling.families for n in scaling.orders]
                    f.write(f"{t} " + " ".join("?" if v is None else repr(v) for v in values) + "\n")
        script = scaling_script(scaling, data_paths, os.path.join(out_dir, image_name), image_format)
        subprocess.run([gnuplot], input=script, text=True, check=True)
    return image_name


def markdown_table(run, full):
    """The README's short table, or the report's full tables (one per
    input, then the tile kernels)."""
    if not full:
        return short_table(run)
    parts, notes = [], []
    for input_name in run.matrix_inputs:
        table, more = full_table(run, input_name)
        parts.append(f"### {INPUT_TITLES.get(input_name, input_name)}\n\n{table}")
        notes += more
    kernels = kernel_table(run)
    if kernels:
        parts.append("### Tile kernel in L1\n\n" + kernels)
    return "\n".join(parts), notes


def context_lines(run):
    c = run.context
    peak = run.peak

    def peak_text():
        texts = []
        for path, p in run.peaks.items():
            if not isinstance(p.get("gpairs_per_s"), (int, float)):
                texts.append(f"{p.get('unit', path)}: not measured")
                continue
            texts.append(f"{p['gpairs_per_s']:.3g} G pairs/s in {p['unit']} (the {path} path's process; single "
                         f"repetitions {p['gpairs_per_s_min']:.3g}–{p['gpairs_per_s_max']:.3g})")
        return "; ".join(texts) + "; each measured beside every order, median over the orders"

    items = [
        ("CPU", f"{c.get('cpu_model', '?')} ({c.get('cpu_signature', '?')}), {c.get('num_cpus', '?')} logical CPUs, "
                f"{c.get('usable_cpus', '?')} usable by the run"),
        ("vector units probed", ", ".join(p.get("unit", "?") for p in run.peaks.values())),
        ("dispatch path that ran", f"{run.dispatched()} (paths available: {c.get('simd_paths_available', '?')}; "
                                   f"each timed in a process of its own: {', '.join(run.peaks)})"),
        ("compiler", c.get("compiler", "?")),
        ("build", f"{c.get('build_type', '?')}: `{c.get('build_flags', '?')}`"),
        ("OpenBLAS", c.get("openblas", "?")),
        ("Eigen", c.get("eigen", "?")),
        ("date (UTC)", c.get("run_date_utc", c.get("date", "?"))),
        ("load average at start", ", ".join(f"{x:.2f}" for x in c.get("load_avg", [])) or "?"),
        ("multiply-subtract peak, one core", peak_text()),
        ("repetitions", f"{c.get('repetitions', '?')} per point, fewer where one inversion is long "
                        f"(budget {c.get('slow_budget_s', '?')} s per point)"),
    ]
    return "\n".join(f"- {k}: {v}" for k, v in items) + "\n"


def markdown_report(run, image_name):
    tables, notes = markdown_table(run, full=True)
    wide = [(run.title(name), input_name, n, run.value(name, input_name, n, "spread"))
            for input_name in run.matrix_inputs for name in run.series() for n in run.orders
            if (run.value(name, input_name, n, "spread") or 0) > WIDE_SPREAD]
    text = ["# Inversion rate", "",
            "Gauss-Jordan inversion of order n, timed by `inversion_harness` on two inputs: the benchmark "
            "matrix 0.5^|i−j| and a general, well-conditioned matrix (uniform [−1, 1) entries from a fixed seed, "
            "n added on the diagonal so that no pivot is small). Every inversion is credited with n³ "
            "multiply-subtract pairs, so the rates compare; times are medians of repetitions, and every ratio is "
            "between times of one process's run.", "",
            context_lines(run),
            f"![G multiply-subtract pairs per second against n]({image_name})", "",
            "The error bars span the slowest and the fastest repetition.", "",
            "Each library path is timed in a process of its own that runs nothing wider than that path (the "
            "report starts the harness once per path with `--path`), beside a peak probe of the same "
            "instruction set: once AVX-512 code has run, AVX2 and SSE2 code run at the lower AVX-512 clock too. "
            "The dispatched path's process also times the reference loop and the peers; the other paths' "
            "shares of peak are of their own instruction set's peak.", "",
            "On the benchmark matrix the library skips updates whose product is provably too small to change "
            "the element (subnormal products far below it): they are the identity, and they are credited as "
            "done, as every inversion is credited with n³ pairs. The general matrix has none to skip, so its "
            "rates are of work actually done.", "",
            tables]
    text.append("¹ a single repetition: no spread. ⚠ the repetitions spread by more than "
                f"{WIDE_SPREAD * 100:.0f} % (spread = (max − min) / median, the harness's one measure of spread). "
                "“of peak” is the percentage of the one-core multiply-subtract peak measured beside the same "
                "order in the same process.")
    if wide:
        text.append("")
        text.append("Wide spread: " + "; ".join(f"{t} on the {i} matrix at n = {n}: {s * 100:.0f} %"
                                                for t, i, n, s in wide) + ".")
    for note in notes:
        text.append("")
        text.append(note)
    text.append("")
    text.append("The peak is measured beside every order, since the clock of a shared core drifts during a "
                "run; the share of peak is against the peak measured at the same order, the plot's lines are the "
                "medians over the orders.")
    text.append("")
    text.append("The peak is the measured rate of independent vector multiplies and subtracts (no fused "
                "multiply-add) on one core. The inversion may not fuse, but OpenBLAS and Eigen may, and they "
                "pivot; they are peers in speed, not in bits, and can pass that peak.")
    return "\n".join(text) + "\n"


STYLES = {"fast": "lc rgb '#1f77b4' pt 7 ps 1.3 lw 3", "reference": "lc rgb '#7f7f7f' pt 5 ps 1.2",
          "openblas": "lc rgb '#d62728' pt 9 ps 1.4", "eigen": "lc rgb '#2ca02c' pt 13 ps 1.4",
          "path-avx2": "dt 2 lc rgb '#17becf' pt 6 ps 1.2", "path-sse2": "dt 2 lc rgb '#bcbd22' pt 4 ps 1.2"}
PLOT_TITLES = {"benchmark": "benchmark matrix 0.5^{|i−j|}", "general": "general matrix (uniform [−1, 1) + n on the diagonal)"}


def gnuplot_script(run, data_paths, image_path, image_format):
    """One panel per input; each series' points carry error bars from its
    slowest to its fastest repetition."""
    series = run.series()
    peak = max([p["gpairs_per_s"] for p in run.peaks.values() if isinstance(p.get("gpairs_per_s"), (int, float))],
               default=None)
    panels = len(run.matrix_inputs)
    width = 1400 if panels == 1 else 1200 * panels
    font = 'font "DejaVu Sans,18" linewidth 2'
    terminal = (f"set terminal pngcairo size {width},900 {font}" if image_format == "png"
                else f"set terminal svg size {width},900 {font}")
    highs = [b[1] for name in series for i in run.matrix_inputs for n in run.orders
             if (b := run.rate_bounds(name, i, n)) is not None]
    # Head room above the highest curve and the peak line for the key in the
    # top left corner, one line of it per series.
    top = (1.2 + 0.1 * (len(series) + len(run.peaks))) * max([peak or 0] + highs + [1e-3])
    cpu = run.context.get("cpu_model", "?").replace("'", "").replace('"', "")
    lines = [
        terminal,
        f"set output '{image_path}'",
        "set datafile missing '?'",
        "set logscale x 2",
        "set xrange [*:*]",
        f"set yrange [0:{top}]",
        "set grid xtics ytics lc rgb '#dddddd'",
        "set key inside left top Left reverse box opaque samplen 3 spacing 1.05",
        "set xlabel 'order n of the matrix (log scale)'",
        "set ylabel 'G multiply-subtract pairs per second (n^3 / time / 10^9)'",
        "set format x '%g'",
        "set bars small",
        f"set multiplot layout 1,{panels} title \"{cpu}, {run.context.get('compiler', '?')}, "
        f"{run.context.get('run_date_utc', '')}\" font 'DejaVu Sans,18'",
    ]
    for input_name in run.matrix_inputs:
        plots = []
        for k, name in enumerate(series):
            column = 2 + 3 * k
            style = STYLES.get(name, "dt 2 pt 6 ps 1.2")
            plots.append(f"'{data_paths[input_name]}' using 1:{column}:{column + 1}:{column + 2} "
                         f"with yerrorlines {style} title '{run.title(name)}'")
        for (path, p), colour in zip(run.peaks.items(), ("black", "#9467bd", "#8c564b")):
            if isinstance(p.get("gpairs_per_s"), (int, float)):
                plots.append(f"{p['gpairs_per_s']} with lines dt 3 lw 2 lc rgb '{colour}' "
                             f"title 'measured peak, one core, {p['unit']}: {p['gpairs_per_s']:.3g}'")
        lines += panel(input_name, input_name == run.matrix_inputs[0], plots)
    lines += ["unset multiplot", ""]
    return "\n".join(lines)


def panel(input_name, first, plots):
    """One input's panel of a multiplot; the first panel carries the key
    for all of them."""
    lines = [f"set title '{PLOT_TITLES.get(input_name, input_name + ' matrix')}'"]
    if not first:
        lines.append("unset key")
    return lines + ["plot " + ", \\\n     ".join(plots)]


def need_gnuplot():
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise SystemExit("report.py: gnuplot is not installed (apt-get install gnuplot-nox)")
    return gnuplot


def render(run, out_dir, image_format="png"):
    gnuplot = need_gnuplot()
    os.makedirs(out_dir, exist_ok=True)
    image_name = f"inversion-rate.{image_format}"
    image_path = os.path.join(out_dir, image_name)
    series = run.series()
    with tempfile.TemporaryDirectory() as scratch:
        data_paths = {}
        for input_name in run.matrix_inputs:
            data_paths[input_name] = os.path.join(scratch, f"rates-{input_name}.dat")
            with open(data_paths[input_name], "w", encoding="utf-8") as f:
                f.write("# n " + " ".join(f"{s} {s}_low {s}_high" for s in series) + "\n")
                for n in run.orders:
                    cells = []
                    for name in series:
                        rate = run.value(name, input_name, n, "gpairs_per_s")
                        bounds = run.rate_bounds(name, input_name, n) or (rate, rate)
                        cells += ["?" if v is None else repr(v) for v in (rate, *bounds)]
                    f.write(f"{n} " + " ".join(cells) + "\n")
        script = gnuplot_script(run, data_paths, image_path, image_format)
        subprocess.run([gnuplot], input=script, text=True, check=True)
    report = markdown_report(run, image_name)
    if run.scaling is not None and run.scaling.times:
        report += "\n" + scaling_section(run.scaling, render_scaling(run.scaling, out_dir, image_format, gnuplot))
    report_path = os.path.join(out_dir, "inversion-report.md")
    with open(report_path, "w", encoding="utf-8") as f:
        f.write(report)
    print(f"wrote {image_path} and {report_path}")


def check_harness(path):
    """Fails before a sweep of many minutes rather than after it."""
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise SystemExit(f"report.py: no harness at {path} (build it: cmake --workflow --preset release, "
                         "with Google Benchmark installed; or pass --harness)")
    done = subprocess.run([path, "--help"], capture_output=True, text=True)
    if done.returncode != 0 or "--orders" not in done.stdout:
        raise SystemExit(f"report.py: {path} is not a working inversion_harness (--help exited {done.returncode})")


def run_harness(args):
    need_gnuplot()
    check_harness(args.harness)
    os.makedirs(args.out, exist_ok=True)
    json_path = os.path.join(args.out, "inversion-run.json")
    env = dict(os.environ)
    # Read by OpenBLAS when it loads, before the harness pins it to one thread
    # itself, so no thread pool is even started.
    env.update(OPENBLAS_NUM_THREADS="1", GOTO_NUM_THREADS="1", OMP_NUM_THREADS="1")

    def one_process(path, orders=args.orders, extra=(), environment=env, name=None):
        part = os.path.join(args.out, f"inversion-run-{name or path or 'dispatched'}.json")
        command = [args.harness, f"--orders={orders}", f"--repetitions={args.repetitions}",
                   f"--slow_budget={args.slow_budget}", f"--benchmark_min_time={args.min_time}",
                   f"--benchmark_out={part}", "--benchmark_out_format=json"] + ([f"--path={path}"] if path else [])
        command += list(extra)
        print("running:", " ".join(command), flush=True)
        # The harness's progress lines and final tables go to stderr and
        # stdout; --quiet drops its per-benchmark lines.
        subprocess.run(command, env=environment, check=True, stdout=subprocess.DEVNULL if args.quiet else None)
        with open(part, encoding="utf-8") as f:
            document = json.load(f)
        os.remove(part)
        return document

    # Each path in a process of its own, so that none has run wider
    # instructions than the path it times; the dispatched path's process
    # (with the reference loop and the peers) is the run's top level.
    merged = one_process(None)
    dispatched = merged["context"]["dispatch_path"]
    # Widest first, as the tables and the plot list them.
    narrower = [p for p in reversed(merged["context"]["simd_paths_available"].split(",")) if p and p != dispatched]
    merged["processes"] = []
    for path in narrower:
        document = one_process(path)
        merged["processes"].append({"path": path, "context": document["context"], "summary": document["summary"],
                                    "benchmarks": document["benchmarks"]})
    if args.scaling_orders:
        # Threads grow OpenBLAS's pool on demand; idle workers of either peer
        # sleep at once instead of spinning through the next one's timing.
        threaded = dict(env, OPENBLAS_THREAD_TIMEOUT="4", OMP_WAIT_POLICY="passive")
        del threaded["OMP_NUM_THREADS"]
        document = one_process(None, args.scaling_orders, [f"--threads={args.threads}",
                                                           "--benchmark_filter=[-]t[0-9]+/"], threaded, "scaling")
        merged["scaling"] = {"context": document["context"], "summary": document["summary"],
                             "benchmarks": document["benchmarks"]}
    with open(json_path, "w", encoding="utf-8") as f:
        json.dump(merged, f, indent=1)
        f.write("\n")
    render(RunData.load(json_path), args.out, args.image_format)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    defaults = argparse.ArgumentDefaultsHelpFormatter
    run = commands.add_parser("run", help="run the harness over a sweep, then render", formatter_class=defaults)
    run.add_argument("--harness", default=DEFAULT_HARNESS, help="path of inversion_harness")
    run.add_argument("--out", default=DEFAULT_OUT, help="directory for the JSON, the plot and the report")
    run.add_argument("--orders", default=",".join(map(str, DEFAULT_ORDERS)), help="orders n to time, comma-separated")
    run.add_argument("--repetitions", type=int, default=5, help="repetitions per point (the median is reported)")
    run.add_argument("--min-time", type=float, default=0.1, help="Google Benchmark's minimum seconds per repetition")
    run.add_argument("--slow-budget", type=float, default=60,
                     help="seconds one contender may spend at one order; longer points get fewer repetitions")
    run.add_argument("--scaling-orders", default="1000,2000,4000",
                     help="orders of the strong-scaling run of the threaded contenders; empty for none")
    run.add_argument("--threads", default="all",
                     help="thread counts of the scaling run: T,T,... or all (1, 2, 4, ... up to the usable CPUs)")
    run.add_argument("--image-format", choices=["png", "svg"], default="png", help="format of the plot")
    run.add_argument("--quiet", action="store_true", help="hide the harness's per-benchmark lines on stdout")
    rend = commands.add_parser("render", help="plot and report from a JSON run", formatter_class=defaults)
    rend.add_argument("json", help="a JSON run of inversion_harness")
    rend.add_argument("--out", default=DEFAULT_OUT, help="directory for the plot and the report")
    rend.add_argument("--image-format", choices=["png", "svg"], default="png", help="format of the plot")
    table = commands.add_parser("table", help="print the Markdown table of a JSON run", formatter_class=defaults)
    table.add_argument("json", help="a JSON run of inversion_harness")
    table.add_argument("--full", action="store_true", help="the report's full table instead of the README's")
    args = parser.parse_args(argv)
    if args.command == "run":
        run_harness(args)
    elif args.command == "render":
        render(RunData.load(args.json), args.out, args.image_format)
    else:
        run = RunData.load(args.json)
        text, notes = markdown_table(run, args.full)
        sys.stdout.write(f"Measured on {run.machine()}.\n\n" + text)
        for note in notes:
            sys.stdout.write("\n" + note + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
