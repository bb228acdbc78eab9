#!/usr/bin/env python3
"""Runs inversion_harness with the command lines a user types first and checks
that each behaves as a command-line tool of its kind: help on standard
output with status 0, both spellings of a flag, Google Benchmark's formats
honoured, and no NaN where a figure was not measured.

usage: harness_cli_test.py HARNESS
"""

import csv
import io
import json
import re
import subprocess
import sys

# Tiny and quick: the points are only run to see what gets printed.
QUICK = ["--repetitions=2", "--benchmark_min_time=0.001"]
NAN = re.compile(r"\bnan\b", re.IGNORECASE)


def no_nan(done):
    text = done.stdout + done.stderr
    found = NAN.search(text)
    return None if found is None else "prints nan near: " + text[max(0, found.start() - 300):found.end() + 100]


def check_help(done):
    if done.stderr.strip():
        return "help wrote to stderr"
    for needed in ("--orders", "--repetitions", "--slow_budget", "--benchmark_filter", "--benchmark_format"):
        if needed not in done.stdout:
            return f"help lacks {needed}"
    return None


def check_filtered(done):
    if "fast" not in done.stdout or "reference/" in done.stdout:
        return "the filter did not select fast alone"
    # The peak is run with any inversion, so the fractions of peak exist.
    if not re.search(r"peak \(\w+, one core\): [0-9.]+ G pairs/s", done.stdout):
        return "peak not measured beside a filtered run"
    return no_nan(done)


def check_listing(done):
    lines = done.stdout.split()
    if "fast/benchmark/n:16/repeats:5/manual_time" not in lines:
        return f"listing lacks fast at n = 16: {lines}"
    if "G pairs/s" in done.stdout or "timing" in done.stderr:
        return "listing timed something"
    return no_nan(done)


def check_space_separated(done):
    rows = [line for line in done.stdout.splitlines() if line.startswith("fast ")]
    if not rows or {line.split()[2] for line in rows} != {"64"}:
        return f"--orders 64 did not time n = 64 alone: {rows}"
    return no_nan(done)


def check_csv(done):
    table = list(csv.reader(io.StringIO(done.stdout)))
    if not table or table[0][:4] != ["name", "iterations", "real_time", "cpu_time"]:
        return f"stdout is not Google Benchmark's csv: {done.stdout[:200]}"
    if any(len(row) != len(table[0]) for row in table):
        return "csv rows differ in width (the harness's tables belong on stderr)"
    names = [row[0] for row in table[1:]]
    if not any(name.startswith("fast/benchmark/n:16") and name.endswith("_median") for name in names):
        return f"csv lacks the median of fast: {names}"
    if any(name.endswith(("_mean", "_stddev", "_cv")) for name in names):
        return "csv carries a second measure of spread"
    if "speed-up of fast" not in done.stderr:
        return "the harness's tables are missing from stderr"
    return None


def check_json(done):
    try:
        document = json.loads(done.stdout)
    except json.JSONDecodeError as e:
        return f"stdout is not JSON: {e}"
    fast = [r for r in document["summary"]["results"] if r["contender"] == "fast"]
    return None if fast and fast[0]["time_s"] > 0 else f"summary lacks fast: {document['summary']}"


def check_threaded(done):
    rows = [line.split() for line in done.stdout.splitlines() if re.match(r"^\w+-t[12] ", line)]
    names = {row[0] for row in rows}
    want = {f"{peer}-t{t}" for peer in ("openblas", "eigen") for t in (1, 2) if f"{peer} " in done.stdout}
    if not want <= names or any(row[2] != "64" for row in rows):
        return f"threaded contenders {sorted(names)}, wanted at least {sorted(want)} at n = 64"
    if "fast " in done.stdout:
        return "the filter let the single-threaded inversion through"
    return no_nan(done)


def check_single_threaded_default(done):
    if re.search(r"-t\d+/", done.stdout):
        return "a run without --threads lists threaded contenders"
    return None


def check_refused(done):
    return None if "bad order '0'" in done.stderr else f"no reason given: {done.stderr}"


CASES = [
    # (what, arguments, expected exit status, check)
    ("help", ["--help"], 0, check_help),
    ("filter without the peak's name", ["--orders=16", "--benchmark_filter=fast"] + QUICK, 0, check_filtered),
    ("listing only", ["--orders", "16", "--benchmark_list_tests"], 0, check_listing),
    ("flag and value apart", ["--orders", "64", "--benchmark_filter", "^fast/", "--repetitions", "1",
                              "--benchmark_min_time", "0.001"], 0, check_space_separated),
    ("csv display", ["--orders=16", "--benchmark_format=csv", "--benchmark_filter=^(fast|reference)/"] + QUICK, 0,
     check_csv),
    ("json display", ["--orders=16", "--benchmark_format", "json", "--benchmark_filter=^fast/"] + QUICK, 0,
     check_json),
    ("threaded peers", ["--orders=64", "--threads", "1,2", "--benchmark_filter=[-]t[0-9]+/|^(openblas|eigen)/"]
     + QUICK, 0, check_threaded),
    ("no threads unless asked", ["--orders=64", "--benchmark_list_tests"], 0, check_single_threaded_default),
    ("bad order", ["--orders", "0"], 2, check_refused),
]


def main():
    harness = sys.argv[1]
    failures = []
    for what, args, status, check in CASES:
        done = subprocess.run([harness] + args, capture_output=True, text=True, timeout=120)
        if done.returncode != status:
            failures.append(f"{what}: exit {done.returncode}, wanted {status}\n{done.stdout[-800:]}\n{done.stderr[-800:]}")
            continue
        verdict = check(done)
        if verdict:
            failures.append(f"{what} ({' '.join(args)}): {verdict}")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
