#!/usr/bin/env python3
"""Runs inversion_harness on a tiny sweep and checks that its JSON is valid
and carries every measurement, derived figure and piece of context a report
is built from, and what Google Benchmark's compare.py needs to set two runs
side by side: each repetition as a row of its own, under a name that does not
change with the repetition count. The batch contenders are timed at the
orders their description lists and at no other.

usage: harness_json_test.py HARNESS PATHS

PATHS is the library's list of instruction sets for this build, comma
separated (matrix/CMakeLists.txt): every path the harness reports must be
one of them, and each path's process probes the peak of its own vector unit.
"""

import json
import math
import os
import re
import subprocess
import sys
import tempfile

# Eigen's fixed-size batch contender runs at n = 2..4 only.
ORDERS = [4, 40]
INPUTS = ["benchmark", "general"]
CONTEXT_KEYS = ["cpu_model", "cpu_signature", "vector_unit", "dispatch_path", "simd_paths_available", "compiler",
                "build_type", "build_flags", "run_date_utc", "openblas", "eigen", "openmp_engine", "tbb_engine"]
# The threaded schedule on other engines than the pool, where built: the
# harness fails a point whose result has other bits than invert_matrix's.
ENGINES = {"openmp_engine": ["omp"], "tbb_engine": ["tbb"]}

failures = []


def expect(condition, message):
    if not condition:
        failures.append(message)


def positive(x):
    return isinstance(x, (int, float)) and math.isfinite(x) and x > 0


BATCH_PEERS = {"calls-reference": ("reference", "matrix"), "batch-openblas": ("peer", "openblas"),
               "eigen-fixed": ("peer", "eigen"), "eigen-dynamic": ("peer", "eigen")}


def batch_describes(c, process, run_orders=ORDERS):
    """describes() for a batch contender, or None where the name is no
    batch contender's. Its orders are those of the run it runs at."""
    name = c["name"]
    if name in BATCH_PEERS:
        want = BATCH_PEERS[name] + (None, False)
    elif name in ("calls", "batch") or re.match(r"batch-(l3-|resident-)?t[0-9]+$", name):
        want = ("library", "matrix", process, True)
    elif name in (f"calls-{process}", f"batch-{process}"):
        want = ("library", "matrix", process, False)
    else:
        return None
    got = (c["role"], c["library"], c["path"], c["dispatched"])
    threaded = re.match(r"batch-(l3-|resident-)?t([0-9]+)$", name)
    threads = int(threaded.group(2)) if threaded else 1
    orders = [n for n in run_orders if 2 <= n <= 4] if name == "eigen-fixed" else [n for n in run_orders if n <= 128]
    if got != want or not c["batch"] or c["threaded"] != bool(threaded) or c["threads"] != threads:
        return f"{name} described as {got}, batch {c['batch']}, threads {c['threads']}, wanted {want}"
    if c["orders"] != orders:
        return f"{name}: orders {c['orders']}, wanted {orders}"
    return ""


def describes(c, process, run_orders=ORDERS):
    """What the harness says of a contender, against what its name and its
    process say of it: the report reads only the former. A threaded
    contender's twin beside the busy neighbour is described as the
    contender itself, and marked."""
    twin = c["name"].endswith("-busy")
    if c["busy_neighbour"] != twin or (twin and not c["threaded"]):
        return f"{c['name']}: busy_neighbour {c['busy_neighbour']}, threaded {c['threaded']}"
    if twin:
        c = dict(c, name=c["name"][:-len("-busy")])
    batch = batch_describes(c, process, run_orders)
    if batch is not None:
        return batch or None
    if c["batch"] or c["orders"] != run_orders:
        return f"{c['name']}: batch {c['batch']}, orders {c['orders']}"
    # parallel-auto is threaded at the count the library picks, which
    # depends on n: no one count, and each result says what it was.
    auto = c["name"] == "parallel-auto"
    threaded = "-t" in c["name"] or auto
    want = {"fast": ("library", "matrix", process, True), "parallel": ("library", "matrix", process, True),
            "path": ("library", "matrix", process, False), "kernel": ("kernel", "matrix", process, False),
            "reference": ("reference", "matrix", None, False), "openblas": ("peer", "openblas", None, False),
            "eigen": ("peer", "eigen", None, False)}.get(c["name"].split("-")[0])
    got = (c["role"], c["library"], c["path"], c["dispatched"])
    if got != want:
        return f"{c['name']} described as {got}, wanted {want}"
    threads = None if auto else int(c["name"].rsplit("-t", 1)[1]) if threaded else 1
    if c["threaded"] != threaded or c["threads"] != threads:
        return f"{c['name']}: threaded {c['threaded']}, threads {c['threads']}"
    return None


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
    for c in summary["contenders"]:
        wrong = describes(c, process)
        expect(wrong is None, label + f"{wrong}")
    expect(process == context["process_path"], label + f"process path {process} against {context['process_path']}")
    built = [peer for peer in ("openblas", "eigen") if not context[peer].startswith("not built")]
    if process == dispatched:
        expected = {"fast", "reference", "calls", "batch", "calls-reference"} | set(built)
        expected |= {"batch-openblas"} if "openblas" in built else set()
        expected |= {"eigen-fixed", "eigen-dynamic"} if "eigen" in built else set()
    else:
        # A narrower path's process times that path alone (and its kernel).
        expected = {"path-" + process, "calls-" + process, "batch-" + process}
        expect(not {"fast", "reference", "openblas", "eigen", "calls", "batch", "calls-reference"} & set(names),
               label + f"{process} process ran {names}")
    expect(expected <= set(names), label + f"contenders {names} lack some of {sorted(expected)}")
    expect(context["vector_unit"] == process, label + f"the {process} process probed the {context['vector_unit']} peak")
    inversions = [name for name in names if not name.startswith("kernel-")]
    peak = summary["peak"]
    expect(positive(peak["gpairs_per_s"]) and peak["gpairs_per_s_min"] <= peak["gpairs_per_s"]
           <= peak["gpairs_per_s_max"], label + f"implausible peak {peak}")
    peak_at = {p["n"]: p["gpairs_per_s"] for p in peak["by_order"]}
    expect(sorted(peak_at) == ORDERS and all(positive(p) for p in peak_at.values()),
           label + f"peak by order {peak['by_order']}")

    # Google Benchmark's own entries: every repetition, and with several
    # their aggregates too (median, min and max among them), all under names
    # that carry no repetition count.
    entries = {}
    for b in document["benchmarks"]:
        expect(not b.get("error_occurred", False), label + f"{b['name']} failed: {b.get('error_message')}")
        expect("repeats:" not in b["name"] and "repeats:" not in b["run_name"], label + f"{b['name']}: repeats")
        # The order is the benchmark's argument, echoed as the counter n.
        family = b["run_name"].split("/n:")[0]
        expect(b["run_name"].startswith(f"{family}/n:{int(b['n'])}/"), label + f"{b['name']}: counter n {b['n']}")
        key = family, int(b["n"])
        kind = b.get("aggregate_name", "single") if b["run_type"] == "aggregate" else "single"
        entries.setdefault(key, []).append(kind)
        expect(kind not in ("mean", "stddev", "cv"), label + f"{b['name']}: a second spread")
        if kind == "single":
            # What compare.py's U-test reads of each repetition.
            expect(b["name"] == b["run_name"] and b["repetitions"] == repetitions and
                   all(positive(b.get(k)) for k in ("real_time", "cpu_time")) and b.get("time_unit") == "ms",
                   label + f"{b['name']}: not a repetition compare.py can read: {b}")
        # The tile kernel's count is its own, checked against the summary below.
        if key[0] != "peak" and not key[0].startswith("kernel-") and "pairs_per_s" in b and \
                kind in ("single", "median"):
            n = key[1]
            seconds = b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1}[b["time_unit"]]
            expect(abs(b["pairs_per_s"] * seconds / n**3 - 1) < 1e-6,
                   label + f"{b['name']}: pairs_per_s is not n^3 over the measured time")
    orders_of = {c["name"]: c["orders"] for c in summary["contenders"]}
    families = [("peak", ORDERS)] + [(f"{name}/tile", ORDERS) if name.startswith("kernel-") else
                                     (f"{name}/{i}", orders_of[name]) for name in names
                                     for i in (INPUTS if not name.startswith("kernel-") else ["tile"])]
    for family, orders in families:
        for n in ORDERS:
            kinds = sorted(entries.get((family, n), []))
            wanted = sorted(["single"] * repetitions + (["max", "median", "min"] if repetitions > 1 else []))
            if n not in orders:
                wanted = []
            expect(kinds == wanted, label + f"{family}/{n}: entries {kinds}, wanted {wanted}")

    expect(summary["inputs"][:2] == INPUTS, label + f"inputs {summary['inputs']}")
    rows = {(r["contender"], r["input"], r["n"]): r for r in summary["results"]}
    points = [(name, i, n) for name in inversions for i in INPUTS for n in orders_of[name]]
    absent = [(name, i, n) for name in inversions for i in INPUTS for n in ORDERS if n not in orders_of[name]]
    expect(not [p for p in absent if p in rows], label + f"summary rows at orders not run: {absent}")
    expect(any(p[0] == "eigen-fixed" for p in absent) or "eigen-fixed" not in names,
           label + "eigen-fixed runs at every order")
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


def check_threaded_run(harness, scratch):
    """A threaded run beside the busy neighbour: the library's own count
    among the fixed ones, and the neighbour's record in the summary (on a
    CPU of the mask, alive to the end, its busy time within the time it was
    let run); a quiet run records none."""
    out = os.path.join(scratch, "threaded.json")
    # From order 128 on the library takes more than one thread, and so do
    # the engines that run its schedule.
    orders = [40, 200]
    args = [harness, "--orders=" + ",".join(map(str, orders)), "--repetitions=1", "--benchmark_min_time=0.002",
            "--threads=1,2", f"--benchmark_out={out}", "--benchmark_filter=^parallel-"]
    for busy in (True, False):
        done = subprocess.run(args + (["--busy_neighbour"] if busy else []), capture_output=True, text=True,
                              timeout=300)
        if done.returncode != 0:
            sys.exit(f"harness exited {done.returncode}\n{done.stdout}\n{done.stderr}")
        with open(out, encoding="utf-8") as f:
            document = json.load(f)
        summary = document["summary"]
        label = f"[threads, neighbour {busy}] "
        for c in summary["contenders"]:
            wrong = describes(c, summary["process_path"], orders)
            expect(wrong is None, label + f"{wrong}")
        rows = {(r["contender"], r["input"]) for r in summary["results"]}
        names = [c["name"] for c in summary["contenders"]]
        threaded = [c["name"] for c in summary["contenders"] if c["threaded"] and not c["busy_neighbour"]]
        # Each twin right after its contender, so that at every point the two
        # are timed one after the other.
        twins = [name for name in threaded if name + "-busy" in names]
        expect(twins == (threaded if busy else []) and
               all(names[names.index(t) + 1] == t + "-busy" for t in twins),
               label + f"twins {twins} of the threaded {threaded} in {names}")
        engines = [e for key, built in ENGINES.items() if not document["context"][key].startswith("not built")
                   for e in built]
        kinds = ["t1", "t2", "auto"] + [f"{e}-{t}" for e in engines for t in ("t1", "t2")]
        wanted = {f"parallel-{k}{twin}" for k in kinds for twin in ("", "-busy")[:1 + busy]}
        expect({(name, i) for name in wanted for i in INPUTS} <= rows and
               not {r for r in rows if r[0].endswith("-busy")} - {(name, i) for name in wanted for i in INPUTS},
               label + f"threaded results {sorted(rows)}")
        # Every threaded point says the count it asked for: the fixed count
        # or fewer (the library takes fewer where more would not pay), and
        # for parallel-auto what the library picked, within the CPUs this
        # process may use.
        cpus = len(os.sched_getaffinity(0))
        for r in summary["results"]:
            name = r["contender"].removesuffix("-busy")
            asked = cpus if name == "parallel-auto" else int(name.rsplit("-t", 1)[1])
            expect(isinstance(r["threads"], int) and 1 <= r["threads"] <= min(asked, cpus),
                   label + f"{r['contender']} at n = {r['n']} asked for {r['threads']} threads")
            if r["n"] == orders[-1] and name != "parallel-auto":
                expect(r["threads"] == min(asked, cpus),
                       label + f"{r['contender']} at n = {r['n']} took {r['threads']} of {min(asked, cpus)} threads")
        neighbour = summary.get("busy_neighbour", "absent")
        if not busy:
            expect(neighbour is None and document["context"]["busy_neighbour"] == "none",
                   label + f"a quiet run records a neighbour: {neighbour}")
            continue
        if not isinstance(neighbour, dict):
            failures.append(label + f"no neighbour record: {neighbour}")
            continue
        expect(neighbour["cpu"] in os.sched_getaffinity(0), label + f"neighbour on CPU {neighbour['cpu']}, outside "
                                                                    f"the mask {sorted(os.sched_getaffinity(0))}")
        expect(f"CPU {neighbour['cpu']}" in document["context"]["busy_neighbour"],
               label + f"context {document['context']['busy_neighbour']}")
        # One spell per call of a twin's point function, at least one per
        # point: three twins at least, two inputs, two orders.
        expect(neighbour["ran"] is True and neighbour["error"] is None and neighbour["spells"] >= 12,
               label + f"the neighbour did not run beside every threaded point: {neighbour}")
        expect(positive(neighbour["running_s"]) and positive(neighbour["cpu_s"]) and
               neighbour["cpu_s"] <= neighbour["running_s"] * 1.05 + 0.01 and
               neighbour["running_s"] <= summary["machine_load"]["elapsed_s"],
               label + f"neighbour times out of order: {neighbour}")


def repetition_names(document):
    return sorted({b["name"] for b in document["benchmarks"] if b["run_type"] == "iteration"})


def main():
    harness = sys.argv[1]
    paths = sys.argv[2].split(",")
    with tempfile.TemporaryDirectory() as scratch:
        # An odd count keeps the median rate equal to n^3 over the median time.
        runs = {}
        for repetitions in (3, 1):
            document, stdout = run(harness, scratch, repetitions)
            check_run(document, stdout, repetitions, paths)
            runs[repetitions] = document
        # compare.py pairs the rows of two runs by name.
        expect(repetition_names(runs[3]) == repetition_names(runs[1]),
               "names change with the repetition count: "
               f"{sorted(set(repetition_names(runs[3])) ^ set(repetition_names(runs[1])))}")
        # Every narrower path in a process of its own, its threaded inversion
        # too when threads are asked for.
        for path in document["context"]["simd_paths_available"].split(","):
            if path != document["context"]["dispatch_path"]:
                narrower, stdout = run(harness, scratch, 1, (f"--path={path}", "--threads=1,2"))
                check_run(narrower, stdout, 1, paths)
                threaded = {c["name"] for c in narrower["summary"]["contenders"] if c["threaded"]}
                expect(threaded == {f"path-{path}-t1", f"path-{path}-t2"},
                       f"--path={path} --threads=1,2 timed the threaded {sorted(threaded)}")
        check_threaded_run(harness, scratch)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
