#!/usr/bin/env python3
"""Runs the report on a tiny sweep and checks what it writes: a real PNG, a
plot whose legend names every series, and a Markdown table with one row per
order. Exits 77 (skipped) when gnuplot is not installed.

usage: report_test.py REPORT_SCRIPT HARNESS
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

ORDERS = [16, 24, 40]
failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def check_png(path):
    with open(path, "rb") as f:
        data = f.read()
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature")
    expect(data[12:16] == b"IHDR", "PNG lacks its header chunk")
    width, height = struct.unpack(">II", data[16:24])
    expect(width >= 800 and height >= 500, f"PNG only {width}x{height}")
    # A blank or axis-only image compresses to a few kB.
    expect(len(data) > 20000, f"PNG only {len(data)} bytes")


def legend_texts(svg_path):
    texts = []
    for element in ET.parse(svg_path).getroot().iter():
        if element.tag.endswith("text"):
            texts.append("".join(element.itertext()).strip())
    return texts


def main():
    if shutil.which("gnuplot") is None:
        print("gnuplot not installed: skipped")
        sys.exit(77)
    script, harness = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, script, "run", "--harness", harness, "--out", out,
                        "--orders", ",".join(map(str, ORDERS)), "--repetitions", "2", "--min-time", "0.002",
                        "--scaling-orders", "48", "--threads", "1,2"],
                       check=True, timeout=300, stdout=subprocess.DEVNULL)
        check_png(os.path.join(out, "inversion-rate.png"))

        sys.path.insert(0, os.path.dirname(script))
        import report
        run = report.RunData.load(os.path.join(out, "inversion-run.json"))
        wanted = [run.title(name) for name in run.series()]
        expect({"fast", "reference"} <= set(run.series()), f"series {run.series()}")
        for peer in ("openblas", "eigen"):
            if not run.context[peer].startswith("not built"):
                expect(peer in run.series(), f"{peer} is built but not a series")

        subprocess.run([sys.executable, script, "render", os.path.join(out, "inversion-run.json"), "--out", out,
                        "--image-format", "svg"], check=True, stdout=subprocess.DEVNULL)
        texts = legend_texts(os.path.join(out, "inversion-rate.svg"))
        for title in wanted + ["measured peak"]:
            expect(any(t.startswith(title) for t in texts), f"legend lacks '{title}'")

        with open(os.path.join(out, "inversion-report.md"), encoding="utf-8") as f:
            md, _, scaling = f.read().partition("## Strong scaling")
        # The scaling run: a row per order and thread count for each input,
        # its plot, and whether the cores were shared.
        scaling_rows = [line.split("|")[1:3] for line in scaling.splitlines() if re.match(r"^\| \d+ \| \d+ \|", line)]
        expect([[int(a), int(b)] for a, b in scaling_rows] == [[48, 1], [48, 2]] * 2, f"scaling rows {scaling_rows}")
        expect("inversion-scaling.svg" in scaling and "cores shared: " in scaling, "scaling section incomplete")
        check_png(os.path.join(out, "inversion-scaling.png"))
        for input_name in run.matrix_inputs:
            for name in run.series():
                for n in ORDERS:
                    rate, bounds = run.value(name, input_name, n, "gpairs_per_s"), run.rate_bounds(name, input_name, n)
                    # The JSON's six digits blur the bounds by about 1e-6.
                    expect(bounds is not None and bounds[0] * (1 - 1e-5) <= rate <= bounds[1] * (1 + 1e-5),
                           f"error bar of {name} {input_name} {n}: {bounds} around {rate}")
        rows = [line for line in md.splitlines() if re.match(r"^\| \d+ \|", line)]
        # One full table per input, each with a row per order.
        expect(run.matrix_inputs == ["benchmark", "general"], f"inputs {run.matrix_inputs}")
        expect([int(r.split("|")[1]) for r in rows] == ORDERS * len(run.matrix_inputs), f"table rows {rows}")
        # Every narrower path from a process of its own, against its own peak.
        paths = run.context["simd_paths_available"].split(",")
        expect(sorted(run.peaks) == sorted(paths), f"processes {sorted(run.peaks)} for paths {paths}")
        for path in paths:
            if path != run.dispatched():
                expect(run.process_of.get("path-" + path) == path, f"path-{path} not from its own process")
        header = next((line for line in md.splitlines() if line.startswith("| n |")), "")
        columns = header.count("|") - 1
        expect(all(r.count("|") - 1 == columns for r in rows), "rows and header differ in width")
        for needed in ("speed-up over reference", "of peak", "G pairs/s"):
            expect(needed in header, f"table lacks '{needed}'")
        for fact in ("cpu_model", "compiler", "dispatch_path", "build_flags"):
            expect(str(run.context[fact]) in md, f"report lacks the {fact}")
        expect("inversion-rate.svg" in md, "report does not show the plot")

        expect(re.search(r"\| \d+ %", md), "share of peak not in percent")
        full = subprocess.run([sys.executable, script, "table", "--full", os.path.join(out, "inversion-run.json")],
                              check=True, capture_output=True, text=True).stdout
        full_table = full[full.index("| n |"):]
        expect(full_table in md, "the full table command differs from the report's table")
        short = subprocess.run([sys.executable, script, "table", os.path.join(out, "inversion-run.json")],
                               check=True, capture_output=True, text=True).stdout
        expect(str(run.context["cpu_model"]) in short.splitlines()[0], "the short table does not name the machine")
        short_header = next(line for line in short.splitlines() if line.startswith("| n |"))
        expect("reference" not in short_header and "G pairs/s" not in short_header,
               f"the short table is not cut: {short_header}")
        for peer in ("OpenBLAS", "Eigen"):
            if peer.lower() in run.contenders:
                expect(f"speed-up over {peer}" in short_header, f"short table lacks the speed-up over {peer}")

        # A trial sweep must not land in the committed report.
        usage = subprocess.run([sys.executable, script, "run", "--help"], check=True, capture_output=True,
                               text=True).stdout
        expect("build/report" in usage and "(default:" in usage, "run --help shows no defaults outside docs/")
        missing = subprocess.run([sys.executable, script, "run", "--harness", os.path.join(out, "no-harness"),
                                  "--out", out], capture_output=True, text=True)
        expect(missing.returncode != 0 and "no harness" in missing.stderr, "a missing harness is not caught first")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
