"""The inversion benchmark report: runs inversion_harness over a sweep of
orders and turns its JSON into plots (with gnuplot) and a Markdown report.

  report.py run [--harness PATH] [--out DIR] [--orders N,N,...] [...]
      runs the harness, keeps its JSON as DIR/inversion-run.json, then renders
  report.py render RUN.json [--out DIR] [--image-format png|svg]
      writes DIR/inversion-rate.png (or .svg), DIR/inversion-scaling.png when
      the run has a scaling part, and DIR/inversion-report.md
  report.py table RUN.json [--full]
      prints the Markdown table of a run: the README's short one, or the
      report's full one

The default output folder is build/report in the source tree, so a trial
sweep never overwrites the committed report in docs/ (the matrix_report
target writes docs/ explicitly). Only the standard library is used; the plots
need gnuplot (Debian package gnuplot-nox) on the PATH.
"""

import argparse
import os
import sys

from .data import NotARun, RunData
from .markdown import batch_section, markdown_report, markdown_table, scaling_section
from .plot import GnuplotFailed, need_gnuplot, render_rates, render_scaling
from .run import HarnessFailed, run_all

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_HARNESS = os.path.join(SOURCE_DIR, "build", "release", "bench", "harness", "inversion_harness")
DEFAULT_OUT = os.path.join(SOURCE_DIR, "build", "report")
# About log-spaced, two points per octave, from 16 up to the benchmark's 4000.
DEFAULT_ORDERS = [16, 23, 32, 45, 64, 91, 128, 181, 256, 362, 512, 724, 1000, 1448, 2048, 2896, 4000]


def render(run, out_dir, image_format="png"):
    """Writes the plots and the report into out_dir."""
    gnuplot = need_gnuplot()
    os.makedirs(out_dir, exist_ok=True)
    image_name = render_rates(run, out_dir, image_format, gnuplot)
    report = markdown_report(run, image_name)
    if run.scaling is not None and run.scaling.times:
        report += "\n" + scaling_section(run.scaling, render_scaling(run.scaling, out_dir, image_format, gnuplot),
                                         run.scaling_busy)
    batches = batch_section(run)
    if batches:
        report += "\n" + batches
    report_path = os.path.join(out_dir, "inversion-report.md")
    with open(report_path, "w", encoding="utf-8") as f:
        f.write(report)
    print(f"wrote {os.path.join(out_dir, image_name)} and {report_path}")


def parser():
    top = argparse.ArgumentParser(prog="report.py", description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = top.add_subparsers(dest="command", required=True)
    defaults = argparse.ArgumentDefaultsHelpFormatter
    run = commands.add_parser("run", help="run the harness over a sweep, then render", formatter_class=defaults)
    run.add_argument("--harness", default=DEFAULT_HARNESS, help="path of inversion_harness")
    run.add_argument("--out", default=DEFAULT_OUT, help="directory for the JSON, the plots and the report")
    run.add_argument("--orders", default=",".join(map(str, DEFAULT_ORDERS)), help="orders n to time, comma-separated")
    run.add_argument("--repetitions", type=int, default=5, help="repetitions per point (the median is reported)")
    run.add_argument("--min-time", type=float, default=0.1, help="Google Benchmark's minimum seconds per repetition")
    run.add_argument("--slow-budget", type=float, default=60,
                     help="seconds one contender may spend at one order; longer points get fewer repetitions")
    run.add_argument("--scaling-orders", default="1000,2000,4000",
                     help="orders of the strong-scaling run of the threaded contenders; empty for none")
    run.add_argument("--threads", default="all",
                     help="thread counts of the scaling run: T,T,... or all (1, 2, 4, ... up to the usable CPUs)")
    run.add_argument("--busy-neighbour", action=argparse.BooleanOptionalAction, default=True,
                     help="time each point of the strong-scaling run again, right after it, beside a busy process on "
                          "one CPU of the mask")
    run.add_argument("--batch-scaling", action=argparse.BooleanOptionalAction, default=True,
                     help="time the threaded batch against the batch at the sweep's orders up to 128")
    run.add_argument("--image-format", choices=["png", "svg"], default="png", help="format of the plots")
    run.add_argument("--quiet", action="store_true", help="hide the harness's per-benchmark lines on stdout")
    rend = commands.add_parser("render", help="plots and report from a JSON run", formatter_class=defaults)
    rend.add_argument("json", help="a JSON run of inversion_harness")
    rend.add_argument("--out", default=DEFAULT_OUT, help="directory for the plots and the report")
    rend.add_argument("--image-format", choices=["png", "svg"], default="png", help="format of the plots")
    table = commands.add_parser("table", help="print the Markdown table of a JSON run", formatter_class=defaults)
    table.add_argument("json", help="a JSON run of inversion_harness")
    table.add_argument("--full", action="store_true", help="the report's full table instead of the README's")
    return top


def main(argv):
    args = parser().parse_args(argv)
    try:
        if args.command == "run":
            # Before the sweep, not after it.
            need_gnuplot()
            render(RunData.load(run_all(args)), args.out, args.image_format)
        elif args.command == "render":
            render(RunData.load(args.json), args.out, args.image_format)
        else:
            run = RunData.load(args.json)
            text, notes = markdown_table(run, args.full)
            sys.stdout.write(f"Measured on {run.machine()}.\n\n" + text)
            for note in notes:
                sys.stdout.write("\n" + note + "\n")
    except (HarnessFailed, NotARun, GnuplotFailed, OSError) as e:
        print(f"report.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("report.py: interrupted", file=sys.stderr)
        return 130
    return 0
