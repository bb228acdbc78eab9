#!/usr/bin/env python3
"""Runs inversion_harness on a tiny sweep and checks that its JSON is valid
and carries every measurement, derived figure and piece of context a report
is built from.

usage: harness_json_test.py HARNESS PATHS

PATHS is the library's list of instruction sets for this build, comma
separated (matrix/CMakeLists.txt): every path the harness reports must be
one of them, and each path's process probes the peak of its own vector unit.
"""

import json
import math
import os
import subprocess
import sys
import tempfile

ORDERS = [16, 40]
INPUTS = ["benchmark", "general"]
CONTEXT_KEYS = ["cpu_model", "cpu_signature", "vector_unit", "dispatch_path", "simd_paths_available", "compiler",
                "build_type", "build_flags", "run_date_utc", "openblas", "eigen"]

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def positive(x):
    return isinstance(x, (int, float)) and math.isfinite(x) and x > 0


def run(harness, scratch, repetitions, path_args=()):
    out = os.path.join(scratch, f"run-{repetitions}{''.join(path_args)}.json")
    done = subprocess.run([harness, "--orders=" + ",".join(map(str, ORDERS)), f"--repetitions={repetitions}",
                           "--benchmark_min_time=0.002", f"--benchmark_out={out}", *path_args],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"harness exited {done.returncode}\n{done.stdout}\n{done.stderr}")
    with open(out, encoding="utf-8") as f:
        return json.load(f), done.stdout


def check_run(document, stdout, repetitions, paths):
    label = f"[{repetitions} repetition(s)] "
    context = document["context"]
    for key in CONTEXT_KEYS:
        expect(str(context.get(key, "")).strip() != "", label + f"context lacks {key}")
    available = context.get("simd_paths_available", "").split(",")
    expect(set(available) <= set(paths) and context.get("dispatch_path") in available,
           label + f"paths {available}, dispatched {context.get('dispatch_path')}, outside the build's {paths}")

    summary = document["summary"]
    names = [c["name"] for c in summary["contenders"]]
    dispatched = context["dispatch_path"]
    process = summary["process_path"]
    expect(process == context["process_path"], label + f"process path {process} against {context['process_path']}")
    if process == dispatched:
        expected = {"fast", "reference"}
        expected |= {peer for peer in ("openblas", "eigen") if not context[peer].startswith("not built")}
    else:
        # A narrower path's process times that path alone (and its kernel).
        expected = {"path-" + process}
        expect(not {"fast", "reference", "openblas", "eigen"} & set(names), label + f"{process} process ran {names}")
    expect(expected <= set(names), label + f"contenders {names} lack some of {sorted(expected)}")
    expect(context["vector_unit"] == process, label + f"the {process} process probed the {context['vector_unit']} peak")
    inversions = [name for name in names if not name.startswith("kernel-")]
    # Each contender lists the orders of the run it runs at: all of them, but
    # for the batches of small matrices (and Eigen's fixed sizes, at 2 to 4).
    runs_at = {c["name"]: c["orders"] for c in summary["contenders"]}
    for name, orders in runs_at.items():
        expect(set(orders) <= set(ORDERS), label + f"{name} runs at {orders}, not all asked for")
        if not name.startswith("eigen-fixed"):
            expect(orders == ORDERS, label + f"{name} runs at {orders} of {ORDERS}")
    peak = summary["peak"]
    expect(positive(peak["gpairs_per_s"]) and peak["gpairs_per_s_min"] <= peak["gpairs_per_s"]
           <= peak["gpairs_per_s_max"], label + f"implausible peak {peak}")
    peak_at = {p["n"]: p["gpairs_per_s"] for p in peak["by_order"]}
    expect(sorted(peak_at) == ORDERS and all(positive(p) for p in peak_at.values()),
           label + f"peak by order {peak['by_order']}")

    # Google Benchmark's own entries: with several repetitions only their
    # aggregates (median, min, max among them), with one the single run.
    entries = {}
    for b in document["benchmarks"]:
        expect(not b.get("error_occurred", False), label + f"{b['name']} failed: {b.get('error_message')}")
        # The order is the benchmark's argument, echoed as the counter n.
        family = b["run_name"].split("/n:")[0]
        expect(b["run_name"].startswith(f"{family}/n:{int(b['n'])}/"), label + f"{b['name']}: counter n {b['n']}")
        key = family.split("/")[0], int(b["n"])
        entries.setdefault(key, set()).add(b.get("aggregate_name", "single"))
        expect(b.get("aggregate_name") not in ("mean", "stddev", "cv"), label + f"{b['name']}: a second spread")
        # The tile kernel's count is its own, checked against the summary below.
        if key[0] != "peak" and not key[0].startswith("kernel-") and "pairs_per_s" in b and \
                b.get("aggregate_name") in (None, "median"):
            n = key[1]
            seconds = b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1}[b["time_unit"]]
            expect(abs(b["pairs_per_s"] * seconds / n**3 - 1) < 1e-6,
                   label + f"{b['name']}: pairs_per_s is not n^3 over the measured time")
    for name in names + ["peak"]:
        for n in runs_at.get(name, ORDERS):
            kinds = entries.get((name, n), set())
            wanted = {"median", "min", "max"} if repetitions > 1 else {"single"}
            expect(wanted <= kinds, label + f"{name}/{n}: entries {sorted(kinds)}, wanted {sorted(wanted)}")

    expect(summary["inputs"][:2] == INPUTS, label + f"inputs {summary['inputs']}")
    rows = {(r["contender"], r["input"], r["n"]): r for r in summary["results"]}
    points = [(name, i, n) for name in inversions for i in INPUTS for n in runs_at[name]]
    points += [(name, "tile", n) for name in names if name.startswith("kernel-") for n in ORDERS]
    for name, input_name, n in points:
        r = rows.get((name, input_name, n))
        if r is None:
            failures.append(label + f"summary lacks {name} {input_name} {n}")
            continue
        pairs = n**3 if input_name != "tile" else r["pairs"]
        expect(pairs > 0 and abs(r["pairs"] / pairs - 1) < 1e-5, label + f"{name}/{n}: pairs {r['pairs']}")
        expect(r["error"] is None and r["repetitions"] == repetitions, label + f"{name}/{n}: {r}")
        expect(positive(r["time_s"]) and r["time_s_min"] <= r["time_s"] <= r["time_s_max"],
               label + f"{name}/{n}: times out of order {r}")
        expect(abs(r["gpairs_per_s"] * 1e9 * r["time_s"] / pairs - 1) < 1e-3, label + f"{name}/{n}: rate")
        expect(abs(r["fraction_of_peak"] * peak_at.get(n, math.nan) / r["gpairs_per_s"] - 1) < 1e-3,
               label + f"{name}/{n}: fraction of peak")
        expect((r["spread"] is None) == (repetitions == 1), label + f"{name}/{n}: spread {r['spread']}")
    ratios = {(r["input"], r["n"]): r for r in summary["ratios"]}
    expect(sorted(ratios) == sorted((i, n) for i in INPUTS for n in ORDERS), label + f"ratios for {sorted(ratios)}")
    for input_name in INPUTS:
        for n in ORDERS:
            for peer in ("reference", "openblas", "eigen"):
                value = ratios.get((input_name, n), {}).get(f"fast_vs_{peer}")
                if peer in names and "fast" in names:
                    want = rows[(peer, input_name, n)]["time_s"] / rows[("fast", input_name, n)]["time_s"]
                    expect(positive(value) and abs(value / want - 1) < 1e-3,
                           label + f"fast_vs_{peer} at {input_name} {n}: {value}")
                else:
                    expect(value is None, label + f"fast_vs_{peer} at {n} without that peer")
    if "fast" not in names:
        return
    expect("speed-up of fast" in stdout and "multiply-subtract peak" in stdout, label + "no ratio table printed")


def main():
    harness = sys.argv[1]
    paths = sys.argv[2].split(",")
    with tempfile.TemporaryDirectory() as scratch:
        # An odd count keeps the median rate equal to n^3 over the median time.
        for repetitions in (3, 1):
            document, stdout = run(harness, scratch, repetitions)
            check_run(document, stdout, repetitions, paths)
        # Every narrower path in a process of its own.
        for path in document["context"]["simd_paths_available"].split(","):
            if path != document["context"]["dispatch_path"]:
                narrower, stdout = run(harness, scratch, 1, (f"--path={path}",))
                check_run(narrower, stdout, 1, paths)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
