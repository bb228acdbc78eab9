#!/usr/bin/env python3
"""Runs the report on a tiny sweep and checks what it writes: a real PNG, a
plot whose legend names every series below the data, each peak line in the
colour of its path, GFLOP/s with the pairs named, a Markdown table with one
row per order and the caveat beside the benchmark matrix's speed-ups; and
that a refused argument ends in the harness's message, not a traceback.
Exits 77 (skipped) when gnuplot is not installed.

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


TRANSLATE = re.compile(r"translate\(([0-9.]+),([0-9.]+)\)")
COORDS = re.compile(r"[ML]([0-9.]+),([0-9.]+)")


def svg_groups(svg_path):
    """gnuplot's groups of one plot each: id -> (title, stroke colours, y of
    every path point, y of every text)."""
    groups = {}
    root = ET.parse(svg_path).getroot()
    for g in root.iter():
        gid = g.get("id", "")
        if not (g.tag.endswith("g") and gid.startswith("gnuplot_plot_")):
            continue
        title = next((("".join(t.itertext())) for t in g if t.tag.endswith("title")), "")
        strokes, ys, text_ys = [], [], []
        for e in g.iter():
            if e.tag.endswith("path"):
                if e.get("stroke", "").startswith("rgb"):
                    strokes.append(e.get("stroke").replace(" ", ""))
                ys += [float(y) for _, y in COORDS.findall(e.get("d", ""))]
            if e.tag.endswith("g") and TRANSLATE.search(e.get("transform", "")) and any(
                    t.tag.endswith("text") for t in e):
                text_ys.append(float(TRANSLATE.search(e.get("transform")).group(2)))
        groups[gid] = (title, strokes, ys, text_ys)
    return groups


def check_svg_plot(svg_path, run, peak_units):
    """The key lies below every data point and every axis label, and each
    process's peak line has the colour of the library path it times."""
    groups = svg_groups(svg_path)
    key = {title: (strokes, text_ys) for title, strokes, _, text_ys in groups.values() if text_ys}
    data_ys = [y for title, _, ys, text_ys in groups.values() if not text_ys for y in ys]
    expect(key and data_ys, f"no key or no data in {svg_path}")
    labels = [float(TRANSLATE.search(g.get("transform")).group(2)) for g in ET.parse(svg_path).getroot().iter()
              if g.tag.endswith("g") and "translate" in g.get("transform", "") and
              any("order n of the matrix" in "".join(t.itertext()) for t in g if t.tag.endswith("text"))]
    floor = max(data_ys + labels)
    for title, (_, text_ys) in key.items():
        expect(min(text_ys) > floor, f"key entry '{title}' at y {min(text_ys)} above the data or labels ({floor})")
    for path, unit in peak_units.items():
        library = [c for c in run.contenders.values() if c.process == path and c.role == "library" and not c.threaded]
        peak = next((v for t, v in key.items() if t.startswith(f"measured peak, one core, {unit}:")), None)
        series = key.get(library[0].title()) if library else None
        expect(peak is not None and series is not None and peak[0][:1] == series[0][:1],
               f"the {path} peak's colour {peak and peak[0][:1]} is not its path's {series and series[0][:1]}")


def check_rates_and_caveat(md, run):
    """GFLOP/s in the tables is 2 n^3 over the median time, and the caveat on
    skipped identity updates stands in the benchmark matrix's section, ahead
    of its table, and not in the general matrix's."""
    sections = {title: body for title, body in re.findall(r"^### (.*?)\n(.*?)(?=^### |^## |\Z)", md, re.M | re.S)}
    benchmark = next((body for title, body in sections.items() if title.startswith("benchmark matrix")), "")
    general = next((body for title, body in sections.items() if title.startswith("general matrix")), "")
    expect("skips updates" in benchmark[:benchmark.find("| n |")], "no skip caveat before the benchmark table")
    expect("skips updates" not in general, "the skip caveat stands beside the general matrix")
    expect("one multiply-subtract pair" in md and "2 flops" in md, "the report does not name the pairs")
    header = next(line for line in benchmark.splitlines() if line.startswith("| n |"))
    column = [c.strip() for c in header.split("|")[1:-1]].index("GFLOP/s", 1)
    expect(header.split("|")[column].strip() == "fast: time", f"the first GFLOP/s column is not fast's: {header}")
    for line in benchmark.splitlines():
        if re.match(r"^\| \d+ \|", line):
            cells = [c.strip() for c in line.split("|")[1:-1]]
            n = int(cells[0])
            time = run.value(run.fast, "benchmark", n, "time_s")
            want = 2 * n**3 / time / 1e9
            expect(abs(float(cells[column]) / want - 1) < 0.01, f"fast at n = {n}: {cells[column]} GFLOP/s, "
                                                                  f"wanted 2 n^3 / {time} s = {want:.3g}")


def check_batch_section(text, run):
    """The batch contenders stay out of the main series and have a panel of
    their own: per input a row per order they ran at, each contender's
    matrices per second the inverse of its time per matrix."""
    batches = run.batches()
    expect({"calls", "batch", "calls-reference"} <= set(batches), f"batch contenders {batches}")
    expect(not set(batches) & set(run.series()), f"batch contenders among the series {run.series()}")
    text, _, threaded = text.partition("### The threaded batch against the batch")
    sections = re.findall(r"^### (.*?)\n(.*?)(?=^### |\Z)", text, re.M | re.S)
    expect(len(sections) == len(run.matrix_inputs), f"batch panel sections {[t for t, _ in sections]}")
    check_batch_scaling(threaded, run)
    for (title, body), input_name in zip(sections, run.matrix_inputs):
        expect(title.startswith(input_name), f"batch panel section {title} for {input_name}")
        header = next((line for line in body.splitlines() if line.startswith("| n |")), "")
        head = [c.strip() for c in header.split("|")[1:-1]]
        rows = [[c.strip() for c in line.split("|")[1:-1]] for line in body.splitlines()
                if re.match(r"^\| \d+ \|", line)]
        expect([int(r[0]) for r in rows] == ORDERS, f"batch rows at {[r[0] for r in rows]} for {input_name}")
        for name in ("calls", "batch"):
            column = head.index(f"{name}: matrices/s") if f"{name}: matrices/s" in head else None
            expect(column is not None and head[column + 1] == "of peak", f"batch panel lacks {name}: {head}")
            for r in rows if column is not None else []:
                want = 1 / run.value(name, input_name, int(r[0]), "time_s")
                expect(abs(float(r[column]) / want - 1) < 0.01, f"{name} at n = {r[0]}: {r[column]} for {want:.3g}")
                expect(r[column + 1].endswith(" %"), f"{name} at n = {r[0]}: share of peak {r[column + 1]}")


def table_rows(text):
    """The body rows of every Markdown table in text, as lists of cells."""
    return [[c.strip() for c in line.split("|")[1:-1]] for line in text.splitlines()
            if re.match(r"^\| \d+ \|", line)]


def ratio_cell(cell, want, what):
    """A cell "1.23×" against the ratio the JSON gives (two decimals)."""
    expect(want is not None and cell == f"{want:.2f}×", f"{what}: {cell}, wanted {want}")


def check_batch_scaling(text, run):
    """The threaded batch's speed-ups over the batch, per input a row per
    order up to 128 and a column per count, each the batch's time over the
    threaded one's from the same process: the batch that grows with the
    count, then the one within the shared cache, each in its own tables."""
    scaled = run.batch_scaling
    expect(scaled is not None and scaled.threads == [1, 2], "no batch scaling run at 1 and 2 threads")
    expect(scaled is not None and scaled.cache_threads == [1, 2], "no in-cache batch scaling at 1 and 2 threads")
    if scaled is None:
        return
    grown, _, cached = text.partition("### The threaded batch within the shared cache")
    for part, times, family in ((grown, scaled.times, "batch-t"), (cached, scaled.cache_times, "batch-l3-t")):
        tables = [p for p in part.split("\n\n") if p.startswith("| n |")]
        expect(len(tables) == len(scaled.inputs), f"{family} scaling tables: {len(tables)}")
        for body, input_name in zip(tables, scaled.inputs):
            rows = table_rows(body)
            expect([int(r[0]) for r in rows] == ORDERS, f"{family} scaling rows {[r[0] for r in rows]}")
            for r in rows:
                n = int(r[0])
                for cell, t in zip(r[1:], scaled.threads):
                    pair = times.get((None, input_name, n)), times.get((t, input_name, n))
                    ratio_cell(cell, None if None in pair else pair[0] / pair[1],
                               f"{family}{t} over batch, {input_name} n = {n}")


def check_auto_and_neighbour(text, run):
    """The library's own count: a row in each scaling table and a table
    against the best fixed count, each ratio from the JSON and the verdict
    that follows from it; beside them the run with the busy neighbour, whose
    ratios are its times over the quiet ones."""
    from inversion_report.markdown import INPUT_TITLES
    scaling, busy = run.scaling, run.scaling_busy
    expect(bool(scaling.auto_times), "the scaling run has no threads = 0 times")
    expect(text.count("| 0 (the library picks) |") == len(scaling.inputs) * len(scaling.orders),
           "a threads = 0 row missing from the scaling tables")
    quiet_part, _, busy_part = text.partition("### Beside a busy neighbour")
    for input_name in scaling.inputs:
        title = INPUT_TITLES[input_name]
        section = quiet_part.split(f"### {title}", 1)[-1]
        auto = section.split("threads = 0 against the best fixed count:", 1)[-1].split("\n\n", 2)[1]
        for r in table_rows(auto):
            n = int(r[0])
            best = scaling.best_fixed(input_name, n)
            ratio = scaling.auto_time(input_name, n) / best[1]
            picked = scaling.auto_count(input_name, n)
            expect(picked is not None and r[2] == str(picked), f"count picked at {input_name} n = {n}: {r[2]}")
            expect(r[3] == str(best[0]), f"best fixed count at {input_name} n = {n}: {r[3]}, wanted {best[0]}")
            ratio_cell(r[5], ratio, f"threads = 0 over the best fixed, {input_name} n = {n}")
            expect(r[6] == ("yes" if ratio <= 1.10 else "no"), f"within 10 % at n = {n}: {r[6]} for {ratio}")
    expect(busy is not None and isinstance(busy.neighbour, dict) and busy.neighbour["ran"],
           f"the run beside the neighbour is missing or the neighbour did not run: {busy and busy.neighbour}")
    if busy is None:
        return
    expect(f"pinned to CPU {busy.neighbour['cpu']}" in busy_part, "the report does not say where the neighbour ran")
    every = scaling.all_cpus()
    for input_name in scaling.inputs:
        body = busy_part.split(f"{INPUT_TITLES[input_name]}:", 1)[-1]
        rows = table_rows(body.split("\n\n", 2)[1])
        expect([int(r[0]) for r in rows] == scaling.orders, f"neighbour rows {rows}")
        for r in rows:
            n = int(r[0])
            for k, family in enumerate(scaling.families):
                quiet, loaded = scaling.time(family, input_name, n, every), busy.time(family, input_name, n, every)
                ratio_cell(r[3 + 3 * k], loaded / quiet, f"{family} beside the neighbour, {input_name} n = {n}")
            ratio_cell(r[-1], busy.auto_time(input_name, n) / scaling.auto_time(input_name, n),
                       f"threads = 0 beside the neighbour, {input_name} n = {n}")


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

        sys.dont_write_bytecode = True
        sys.path.insert(0, os.path.dirname(script))
        from inversion_report.data import RunData
        run = RunData.load(os.path.join(out, "inversion-run.json"))
        wanted = [run.title(name) for name in run.series()]
        roles = {run.contenders[name].role for name in run.series()}
        expect(run.fast is not None and {"library", "reference"} <= roles, f"series {run.series()}")
        for peer in ("openblas", "eigen"):
            if not run.context[peer].startswith("not built"):
                expect(any(run.contenders[name].library == peer for name in run.series()),
                       f"{peer} is built but not a series")

        subprocess.run([sys.executable, script, "render", os.path.join(out, "inversion-run.json"), "--out", out,
                        "--image-format", "svg"], check=True, stdout=subprocess.DEVNULL)
        texts = legend_texts(os.path.join(out, "inversion-rate.svg"))
        for title in wanted + ["measured peak"]:
            expect(any(t.startswith(title) for t in texts), f"legend lacks '{title}'")
        expect(any("GFLOP/s" in t for t in texts) and any("pair = 2 flops" in t for t in texts),
               "the plot's axis is not in GFLOP/s with the pairs named")
        check_svg_plot(os.path.join(out, "inversion-rate.svg"), run, {p: run.peaks[p]["unit"] for p in run.peaks})

        with open(os.path.join(out, "inversion-report.md"), encoding="utf-8") as f:
            md, _, scaling = f.read().partition("## Strong scaling")
        scaling, _, batches = scaling.partition("## Many small matrices")
        check_batch_section(batches, run)
        # The scaling run: a row per order and thread count for each input,
        # its plot, and whether the cores were shared.
        scaling_rows = [line.split("|")[1:3] for line in scaling.splitlines() if re.match(r"^\| \d+ \| \d+ \|", line)]
        expect([[int(a), int(b)] for a, b in scaling_rows] == [[48, 1], [48, 2]] * 2, f"scaling rows {scaling_rows}")
        expect("inversion-scaling.svg" in scaling and "cores shared: " in scaling, "scaling section incomplete")
        check_auto_and_neighbour(scaling, run)
        check_png(os.path.join(out, "inversion-scaling.png"))
        for input_name in run.matrix_inputs:
            for name in run.series():
                for n in ORDERS:
                    rate, bounds = run.gflops(name, input_name, n), run.gflops_bounds(name, input_name, n)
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
            own = [c for c in run.contenders.values() if c.role == "library" and c.path == path and not c.threaded
                   and not c.batch]
            expect(len(own) == 1 and own[0].process == path, f"the {path} path not from a process of its own")
        check_rates_and_caveat(md, run)
        header = next((line for line in md.splitlines() if line.startswith("| n |")), "")
        columns = header.count("|") - 1
        expect(all(r.count("|") - 1 == columns for r in rows), "rows and header differ in width")
        for needed in ("speed-up over reference", "of peak", "GFLOP/s"):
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
        expect("reference" not in short_header and "GFLOP/s" not in short_header,
               f"the short table is not cut: {short_header}")
        for peer in ("OpenBLAS", "Eigen"):
            if peer.lower() in run.contenders:
                expect(f"speed-up over {peer}" in short_header, f"short table lacks the speed-up over {peer}")
        if run.peers():
            expect("skips updates" in short[short.index("| n |"):], "the short table lacks the skip caveat")

        # A trial sweep must not land in the committed report.
        usage = subprocess.run([sys.executable, script, "run", "--help"], check=True, capture_output=True,
                               text=True).stdout
        expect("build/report" in usage and "(default:" in usage, "run --help shows no defaults outside docs/")
        missing = subprocess.run([sys.executable, script, "run", "--harness", os.path.join(out, "no-harness"),
                                  "--out", out], capture_output=True, text=True)
        expect(missing.returncode != 0 and "no harness" in missing.stderr, "a missing harness is not caught first")

        # Refusals end in a message and a non-zero status, never a traceback.
        for what, argv, says in [
                ("an order the harness refuses", ["run", "--harness", harness, "--out", out, "--orders", "abc"],
                 "bad order 'abc'"),
                ("a file that is not a run", ["render", os.path.join(out, "inversion-report.md"), "--out", out],
                 "is not JSON"),
                ("a JSON file that is not a run", ["table", os.path.join(out, "scaling-only.json")],
                 "not a run of inversion_harness")]:
            with open(os.path.join(out, "scaling-only.json"), "w", encoding="utf-8") as f:
                f.write('{"context": {}}')
            done = subprocess.run([sys.executable, script] + argv, capture_output=True, text=True, timeout=120)
            expect(done.returncode != 0 and says in done.stderr and "Traceback" not in done.stderr,
                   f"{what}: exit {done.returncode}, stderr {done.stderr[-600:]}")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
