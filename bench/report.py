#!/usr/bin/env python3
"""The inversion benchmark report: runs inversion_harness over a sweep of
orders and turns its JSON into a plot (with gnuplot) and a Markdown report.

  report.py run --harness PATH [--out DIR] [--orders N,N,...] [...]
      runs the harness, keeps its JSON as DIR/inversion-run.json, then renders
  report.py render RUN.json [--out DIR] [--image-format png|svg]
      writes DIR/inversion-rate.png (or .svg) and DIR/inversion-report.md
  report.py table RUN.json
      prints the Markdown table of a run

Only the standard library is used; the plot needs gnuplot (Debian package
gnuplot-nox) on the PATH.
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

# About log-spaced, two points per octave, from 16 up to the benchmark's 4000.
DEFAULT_ORDERS = [16, 23, 32, 45, 64, 91, 128, 181, 256, 362, 512, 724, 1000, 1448, 2048, 2896, 4000]
WIDE_SPREAD = 0.10

PEER_TITLES = {
    "reference": "reference loop",
    "openblas": "OpenBLAS getrf+getri (1 thread)",
    "eigen": "Eigen inverse() (1 thread)",
}


class RunData:
    """The parts of a harness JSON run the report uses."""

    def __init__(self, document):
        try:
            self.context = document["context"]
            summary = document["summary"]
            self.peak = summary["peak"]
            self.contenders = [c["name"] for c in summary["contenders"]]
            self.labels = {c["name"]: c["label"] for c in summary["contenders"]}
            self.rows = {(r["contender"], r["n"]): r for r in summary["results"]}
            self.ratios = {r["n"]: r for r in summary["ratios"]}
            self.peak_at = {p["n"]: p["gpairs_per_s"] for p in self.peak["by_order"]}
        except (KeyError, TypeError) as missing:
            raise SystemExit(f"report.py: not a run of inversion_harness (no {missing})")
        self.orders = sorted(self.ratios)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def dispatched(self):
        return self.context.get("dispatch_path", "?")

    def series(self):
        """Contenders to plot and tabulate: the fast inversion, each path
        other than the dispatched one (that one is the fast inversion), the
        reference loop and the peers."""
        out = []
        for name in self.contenders:
            if name == "path-" + self.dispatched():
                continue
            out.append(name)
        return out

    def title(self, name):
        if name == "fast":
            return f"fast inversion ({self.dispatched()})"
        if name.startswith("path-"):
            return f"fast inversion on {name[5:]} path"
        return PEER_TITLES.get(name, name)

    def value(self, name, n, key):
        row = self.rows.get((name, n))
        if row is None or row.get("error") is not None:
            return None
        v = row.get(key)
        return v if isinstance(v, (int, float)) and math.isfinite(v) else None


def format_time(seconds):
    if seconds is None:
        return "–"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def format_number(x, digits=3):
    return "–" if x is None else f"{x:.{digits}g}"


def format_fraction(x):
    return "–" if x is None else f"{x:.3f}"


def time_cell(run, name, n, notes):
    row = run.rows.get((name, n))
    if row is None:
        return "–"
    if row.get("error") is not None:
        notes.append(f"{run.title(name)} at n = {n} FAILED: {row['error']}")
        return "FAILED"
    cell = format_time(run.value(name, n, "time_s"))
    spread = run.value(name, n, "spread")
    if row.get("repetitions", 0) <= 1:
        cell += " ¹"
    elif spread is not None and spread > WIDE_SPREAD:
        cell += f" ⚠ {spread:.0%}"
    return cell


def markdown_table(run):
    """One row per order: the peak measured beside it; time, G pairs/s and
    fraction of that peak of the fast inversion; then each other series'
    time and rate with the fast inversion's speed-up over it."""
    # The other paths are in the plot and the JSON; here they would double
    # the width of a table that is already wide.
    others = [name for name in run.series() if name != "fast" and not name.startswith("path-")]
    head = ["n", "peak G pairs/s", "fast: time", "G pairs/s", "of peak"]
    for name in others:
        short = {"reference": "reference", "openblas": "OpenBLAS", "eigen": "Eigen"}.get(name, name)
        head += [f"{short}: time", "G pairs/s", f"speed-up over {short}"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    notes = []
    for n in run.orders:
        peak = run.peak_at.get(n)
        cells = [str(n), "–" if peak is None else f"{peak:.1f}", time_cell(run, "fast", n, notes),
                 format_number(run.value("fast", n, "gpairs_per_s")),
                 format_fraction(run.value("fast", n, "fraction_of_peak"))]
        for name in others:
            cells.append(time_cell(run, name, n, notes))
            cells.append(format_number(run.value(name, n, "gpairs_per_s")))
            fast = run.value("fast", n, "time_s")
            other = run.value(name, n, "time_s")
            cells.append("–" if fast is None or other is None else f"{other / fast:.2f}×")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n", notes


def context_lines(run):
    c = run.context
    peak = run.peak
    items = [
        ("CPU", f"{c.get('cpu_model', '?')} ({c.get('cpu_signature', '?')}), {c.get('num_cpus', '?')} logical CPUs"),
        ("vector unit probed", c.get("vector_unit", "?")),
        ("dispatch path that ran", f"{run.dispatched()} (paths available: {c.get('simd_paths_available', '?')})"),
        ("compiler", c.get("compiler", "?")),
        ("build", f"{c.get('build_type', '?')}: `{c.get('build_flags', '?')}`"),
        ("OpenBLAS", c.get("openblas", "?")),
        ("Eigen", c.get("eigen", "?")),
        ("date (UTC)", c.get("run_date_utc", c.get("date", "?"))),
        ("load average at start", ", ".join(f"{x:.2f}" for x in c.get("load_avg", [])) or "?"),
        ("multiply-subtract peak, one core",
         f"{peak['gpairs_per_s']:.3g} G pairs/s ({peak['unit']}; measured beside each order, median over the "
         f"orders; single repetitions {peak['gpairs_per_s_min']:.3g}–{peak['gpairs_per_s_max']:.3g})"),
        ("repetitions", f"{c.get('repetitions', '?')} per point, fewer where one inversion is long "
                        f"(budget {c.get('slow_budget_s', '?')} s per point)"),
    ]
    return "\n".join(f"- {k}: {v}" for k, v in items) + "\n"


def markdown_report(run, image_name):
    table, notes = markdown_table(run)
    wide = [(run.title(name), n, run.value(name, n, "spread"))
            for name in run.series() for n in run.orders
            if (run.value(name, n, "spread") or 0) > WIDE_SPREAD]
    text = ["# Inversion rate", "",
            "Gauss-Jordan inversion of the matrix 0.5^|i−j| of order n, timed by `inversion_harness`. "
            "Every contender is credited with n³ multiply-subtract pairs, so the rates compare; "
            "times are medians of repetitions, and every ratio is between times of this one run.", "",
            context_lines(run),
            f"![G multiply-subtract pairs per second against n]({image_name})", "",
            table]
    text.append("¹ a single repetition: no spread. ⚠ the repetitions spread by more than "
                f"{WIDE_SPREAD:.0%} (spread = (max − min) / median).")
    if wide:
        text.append("")
        text.append("Wide spread: " + "; ".join(f"{t} at n = {n}: {s:.0%}" for t, n, s in wide) + ".")
    for note in notes:
        text.append("")
        text.append(note)
    text.append("")
    text.append("The peak is measured beside every order, since the clock of a shared core drifts during a "
                "run; the fraction of peak is against the peak measured at the same order, the plot's line is the "
                "median over the orders.")
    text.append("")
    text.append("The peak is the measured rate of independent vector multiplies and subtracts (no fused "
                "multiply-add) on one core. The inversion may not fuse, but OpenBLAS and Eigen may, and they "
                "pivot; they are peers in speed, not in bits, and can pass that peak.")
    return "\n".join(text) + "\n"


def gnuplot_script(run, data_path, image_path, image_format):
    series = run.series()
    peak = run.peak["gpairs_per_s"]
    if image_format == "png":
        terminal = 'set terminal pngcairo size 1400,900 font "DejaVu Sans,20" linewidth 2'
    else:
        terminal = 'set terminal svg size 1400,900 font "DejaVu Sans,20" linewidth 2'
    styles = {"fast": "lc rgb '#1f77b4' pt 7 ps 1.3 lw 3", "reference": "lc rgb '#7f7f7f' pt 5 ps 1.2",
              "openblas": "lc rgb '#d62728' pt 9 ps 1.4", "eigen": "lc rgb '#2ca02c' pt 13 ps 1.4"}
    plots = []
    for column, name in enumerate(series, start=2):
        style = styles.get(name, "dt 2 pt 6 ps 1.2")
        plots.append(f"'{data_path}' using 1:{column} with linespoints {style} title '{run.title(name)}'")
    plots.append(f"{peak} with lines dt 3 lw 2 lc rgb 'black' "
                 f"title 'measured peak, one core ({run.peak['unit']}): {peak:.3g} G pairs/s'")
    rates = [run.value(name, n, "gpairs_per_s") for name in series for n in run.orders]
    # Head room above the highest curve and the peak line for the key in the
    # top left corner, one line of it per series.
    top = (1.2 + 0.1 * (len(series) + 1)) * max([peak] + [r for r in rates if r is not None])
    cpu = run.context.get("cpu_model", "?").replace("'", "")
    return "\n".join([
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
        f"set title \"{cpu}, {run.context.get('compiler', '?')}, {run.context.get('run_date_utc', '')}\" "
        "font 'DejaVu Sans,18'",
        "set format x '%g'",
        "plot " + ", \\\n     ".join(plots),
        "",
    ])


def render(run, out_dir, image_format="png"):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise SystemExit("report.py: gnuplot is not installed (apt-get install gnuplot-nox)")
    os.makedirs(out_dir, exist_ok=True)
    image_name = f"inversion-rate.{image_format}"
    image_path = os.path.join(out_dir, image_name)
    series = run.series()
    with tempfile.TemporaryDirectory() as scratch:
        data_path = os.path.join(scratch, "rates.dat")
        with open(data_path, "w", encoding="utf-8") as f:
            f.write("# n " + " ".join(series) + "\n")
            for n in run.orders:
                values = [run.value(name, n, "gpairs_per_s") for name in series]
                f.write(f"{n} " + " ".join("?" if v is None else repr(v) for v in values) + "\n")
        script = gnuplot_script(run, data_path, image_path, image_format)
        subprocess.run([gnuplot], input=script, text=True, check=True)
    report_path = os.path.join(out_dir, "inversion-report.md")
    with open(report_path, "w", encoding="utf-8") as f:
        f.write(markdown_report(run, image_name))
    print(f"wrote {image_path} and {report_path}")


def run_harness(args):
    os.makedirs(args.out, exist_ok=True)
    json_path = os.path.join(args.out, "inversion-run.json")
    env = dict(os.environ)
    # Read by OpenBLAS when it loads, before the harness pins it to one thread
    # itself, so no thread pool is even started.
    env.update(OPENBLAS_NUM_THREADS="1", GOTO_NUM_THREADS="1", OMP_NUM_THREADS="1")
    command = [args.harness, f"--orders={args.orders}", f"--repetitions={args.repetitions}",
               f"--slow_budget={args.slow_budget}", f"--benchmark_min_time={args.min_time}",
               f"--benchmark_out={json_path}", "--benchmark_out_format=json"]
    print("running:", " ".join(command), flush=True)
    subprocess.run(command, env=env, check=True)
    render(RunData.load(json_path), args.out, args.image_format)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run the harness over a sweep, then render")
    run.add_argument("--harness", required=True, help="path of inversion_harness")
    run.add_argument("--out", default="docs", help="directory for the JSON, the plot and the report")
    run.add_argument("--orders", default=",".join(map(str, DEFAULT_ORDERS)))
    run.add_argument("--repetitions", type=int, default=5)
    run.add_argument("--min-time", type=float, default=0.1, help="Google Benchmark's minimum seconds per repetition")
    run.add_argument("--slow-budget", type=float, default=60)
    run.add_argument("--image-format", choices=["png", "svg"], default="png")
    rend = commands.add_parser("render", help="plot and report from a JSON run")
    rend.add_argument("json")
    rend.add_argument("--out", default="docs")
    rend.add_argument("--image-format", choices=["png", "svg"], default="png")
    table = commands.add_parser("table", help="print the Markdown table of a JSON run")
    table.add_argument("json")
    args = parser.parse_args(argv)
    if args.command == "run":
        run_harness(args)
    elif args.command == "render":
        render(RunData.load(args.json), args.out, args.image_format)
    else:
        text, notes = markdown_table(RunData.load(args.json))
        sys.stdout.write(text)
        for note in notes:
            sys.stdout.write("\n" + note + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
