#!/usr/bin/env python3
"""Runs inversion_harness with the command lines a user types first and checks
that each behaves as a command-line tool of its kind: help on standard
output with status 0, both spellings of a flag, every Google Benchmark flag
its help lists honoured or refused with a message and status 2, and no NaN
where a figure was not measured.

usage: harness_cli_test.py HARNESS
"""

import csv
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import time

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
    if "fast/benchmark/n:16/manual_time" not in lines:
        return f"listing lacks fast at n = 16: {lines}"
    if "repeats:" in done.stdout:
        return "listed names carry the repetition count"
    if "G pairs/s" in done.stdout or "timing" in done.stderr:
        return "listing timed something"
    return no_nan(done)


def check_filtered_listing(done):
    # The filter is matched against the names as listed, and the peak
    # comes with the inversions it selects.
    lines = done.stdout.split()
    wanted = ["peak/n:16/manual_time", "fast/benchmark/n:16/manual_time"]
    return None if lines == wanted else f"listed {lines}, wanted {wanted}"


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
    if "fast/benchmark/n:16/manual_time_median" not in names:
        return f"csv lacks the median of fast: {names}"
    # Every repetition beside the aggregates, under the aggregates' name.
    if names.count("fast/benchmark/n:16/manual_time") != 2:
        return f"csv lacks the two repetitions of fast: {names}"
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


BATCH = ("calls", "batch", "calls-reference", "eigen-dynamic")


def check_batch_listing(done):
    # The batch contenders run up to n = 128, Eigen's fixed sizes at 2..4
    # only; their names carry neither the repetition count nor the minimum
    # time the harness scales by the batch's size.
    listed = set(done.stdout.split())
    for name in BATCH + ("eigen-fixed",):
        if name == "eigen-dynamic" or name == "eigen-fixed":
            if not any(line.startswith("eigen/") for line in listed):
                continue  # Eigen not built
        for n, wanted in ((2, True), (64, name != "eigen-fixed"), (200, False)):
            point = f"{name}/general/n:{n}/manual_time"
            if (point in listed) != wanted:
                return f"{point} {'missing from' if wanted else 'in'} the listing"
    if any("min_time" in name or "repeats" in name for name in listed):
        return "listed names carry a time or a count"
    return None


def check_batch_run(done):
    rows = [line.split() for line in done.stdout.splitlines() if re.match(r"^(calls|batch)(-t2)?/", line)]
    names = {row[0] for row in rows}
    want = {f"{c}/{i}/n:8/manual_time" for c in ("calls", "batch", "batch-t2") for i in ("benchmark", "general")}
    if names != want | {w + s for w in want for s in ("_median", "_min", "_max")}:
        return f"batch rows {sorted(names)}, wanted {sorted(want)} with their aggregates"
    if any([row[0] for row in rows].count(w) != 2 for w in want):
        return "a batch point lacks one of its two repetitions"
    return no_nan(done)


NEIGHBOUR = re.compile(r"busy neighbour: pid (\d+) pinned to CPU (\d+)")


def process_state(pid):
    """The state letter of a process, None once it is gone (a zombie left
    to a parent that never reaps it counts as gone: it runs nothing)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None
    return None if state in ("Z", "X") else state


def gone_soon(pid, seconds=5.0):
    deadline = time.monotonic() + seconds
    while process_state(pid) is not None:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def neighbour_gone(done):
    """The neighbour the harness announced is no longer running once the
    harness has exited."""
    found = NEIGHBOUR.search(done.stderr)
    if found is None:
        return f"no busy neighbour announced: {done.stderr[-400:]}"
    pid = int(found.group(1))
    return None if gone_soon(pid) else f"busy neighbour {pid} still {process_state(pid)} after the harness exited"


def check_neighbour_ran(done):
    found = NEIGHBOUR.search(done.stderr)
    if found is None:
        return f"no busy neighbour announced: {done.stderr[-400:]}"
    if int(found.group(2)) not in os.sched_getaffinity(0):
        return f"the neighbour's CPU {found.group(2)} is outside the affinity mask {sorted(os.sched_getaffinity(0))}"
    ran = re.search(r"busy neighbour: pid \d+ on CPU \d+, let run (\d+) time\(s\) for ([0-9.]+) s", done.stdout)
    if not re.search(r"^parallel-t2-busy +benchmark +64 ", done.stdout, re.M):
        return f"no twin timed beside the neighbour: {done.stdout[-600:]}"
    if ran is None or int(ran.group(1)) == 0:
        return f"the summary does not say the neighbour ran: {done.stdout[-600:]}"
    return neighbour_gone(done)


def all_of(*checks):
    def check(done):
        return next((verdict for verdict in (c(done) for c in checks) if verdict), None)
    return check


def says(*needles):
    """A refusal that names what it refuses, on stderr, with no usage text
    on stdout."""
    def check(done):
        missing = [n for n in needles if n not in done.stderr]
        if missing:
            return f"stderr lacks {missing}: {done.stderr[-400:]}"
        return "usage text on stdout" if "--benchmark_list_tests" in done.stdout else None
    return check


def shows_unit(unit):
    def check(done):
        rows = [line.split() for line in done.stdout.splitlines() if line.startswith("fast/benchmark/")]
        if not rows or any(row[2] != unit for row in rows):
            return f"times not in {unit}: {rows}"
        return None
    return check


def check_display_aggregates_only(done):
    names = [line.split()[0] for line in done.stdout.splitlines() if line.startswith("fast/")]
    return None if names and all(name.endswith(("_median", "_min", "_max")) for name in names) else \
        f"--benchmark_display_aggregates_only showed {names}"


def check_colour(wanted):
    def check(done):
        coloured = "\x1b[" in done.stdout
        return None if coloured == wanted else f"colour {'missing' if wanted else 'where none was asked for'}"
    return check


def check_tabular(wanted):
    def check(done):
        header = next((line for line in done.stdout.splitlines() if line.startswith("Benchmark")), "")
        tabular = "pairs_per_s" in header
        return None if tabular == wanted else f"counters {'not ' if wanted else ''}in columns: {header}"
    return check


QUICK_FAST = ["--orders=16", "--benchmark_filter=^fast/benchmark/"] + QUICK
# Before a flag that must be refused: a harness that takes it runs briefly.
BRIEF = ["--orders=16", "--repetitions=1", "--benchmark_min_time=0.001"]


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
    ("batch orders", ["--orders=2,64,200", "--benchmark_list_tests"], 0, check_batch_listing),
    ("batch contenders", ["--orders=8", "--threads=2", "--benchmark_filter=^(calls|batch)(-t2)?/"] + QUICK, 0,
     check_batch_run),
    ("no threads unless asked", ["--orders=64", "--benchmark_list_tests"], 0, check_single_threaded_default),
    ("listing a filter", ["--orders=16", "--benchmark_filter=^fast/benchmark/n:16/manual_time$",
                          "--benchmark_list_tests=true"], 0, check_filtered_listing),
    ("time unit", QUICK_FAST + ["--benchmark_time_unit=us"], 0, shows_unit("us")),
    ("time unit apart", QUICK_FAST + ["--benchmark_time_unit", "ns"], 0, shows_unit("ns")),
    ("display aggregates only", QUICK_FAST + ["--benchmark_display_aggregates_only=true"], 0,
     check_display_aggregates_only),
    ("colour asked for", QUICK_FAST + ["--benchmark_color=true"], 0, check_colour(True)),
    ("no colour", QUICK_FAST + ["--benchmark_color=false"], 0, check_colour(False)),
    ("counters in columns", QUICK_FAST + ["--benchmark_counters_tabular=true"], 0, check_tabular(True)),
    ("counters inline", QUICK_FAST + ["--benchmark_counters_tabular=false"], 0, check_tabular(False)),
    ("warm-up, interleaving, verbosity", QUICK_FAST + ["--benchmark_min_warmup_time=0.001",
                                                       "--benchmark_enable_random_interleaving=true", "--v=0"], 0,
     shows_unit("ms")),
    # Refused, each with a message naming what is wrong.
    ("bad order", ["--orders", "0"], 2, says("bad order '0'")),
    ("bad time unit", BRIEF + ["--benchmark_time_unit=xs"], 2, says("--benchmark_time_unit", "'xs'")),
    ("bad format", BRIEF + ["--benchmark_format=xml"], 2, says("--benchmark_format", "'xml'")),
    ("bad file format", BRIEF + ["--benchmark_out_format=yaml"], 2, says("--benchmark_out_format", "'yaml'")),
    ("bad colour", BRIEF + ["--benchmark_color=maybe"], 2, says("--benchmark_color", "'maybe'")),
    ("bad tabular", BRIEF + ["--benchmark_counters_tabular=maybe"], 2, says("--benchmark_counters_tabular")),
    ("bad listing", BRIEF + ["--benchmark_list_tests=maybe"], 2, says("--benchmark_list_tests")),
    ("bad minimum time", BRIEF + ["--benchmark_min_time=abc"], 2, says("--benchmark_min_time", "'abc'")),
    ("bad warm-up", BRIEF + ["--benchmark_min_warmup_time=-1"], 2, says("--benchmark_min_warmup_time")),
    ("bad repetitions", BRIEF + ["--benchmark_repetitions=0"], 2, says("repetition count '0'")),
    ("bad filter", BRIEF + ["--benchmark_filter=("], 2, says("--benchmark_filter", "'('")),
    ("filter selects nothing", ["--orders=16", "--benchmark_filter=^nothing"] + QUICK, 2,
     says("selects no point")),
    ("unknown flag", BRIEF + ["--benchmark_nonsense=1"], 2, says("--benchmark_nonsense")),
    ("unknown path", BRIEF + ["--path=mmx"], 2, says("'mmx'")),
    # The busy neighbour: refused where it cannot be honoured, and never
    # left running, whether the harness ends well or refuses after starting
    # it.
    ("neighbour, bad value", BRIEF + ["--threads=1", "--busy_neighbour=maybe"], 2,
     says("--busy_neighbour", "'maybe'")),
    ("neighbour without threads", BRIEF + ["--busy_neighbour"], 2, says("--busy_neighbour", "--threads")),
    ("neighbour turned off", QUICK_FAST + ["--busy_neighbour=false"], 0, shows_unit("ms")),
    ("neighbour beside a threaded point", ["--orders=64", "--threads=2", "--busy_neighbour",
                                           "--benchmark_filter=^parallel-t2(-busy)?/benchmark/"] + QUICK, 0,
     check_neighbour_ran),
    ("neighbour at a refusal after it started", ["--orders=16", "--threads=1", "--busy_neighbour=true",
                                                 "--benchmark_filter=^nothing"] + QUICK, 2,
     all_of(says("selects no point"), neighbour_gone)),
]


def json_run(harness, args):
    """A run with a JSON file beside the console output."""
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "run.json")
        done = subprocess.run([harness, f"--benchmark_out={out}"] + args, capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            return None, f"exit {done.returncode}: {done.stderr[-400:]}"
        with open(out, encoding="utf-8") as f:
            return json.load(f), None


def rows_of(document, contender):
    return [b for b in document["benchmarks"] if b["run_name"].startswith(contender + "/")]


def json_cases(harness):
    """The flags whose effect shows in the JSON file."""
    failures = []
    document, error = json_run(harness, QUICK_FAST[:-2] + ["--benchmark_min_time=0.001",
                                                           "--benchmark_repetitions=3"])
    if error:
        return [f"--benchmark_repetitions: {error}"]
    fast = rows_of(document, "fast")
    singles = [b for b in fast if b["run_type"] == "iteration"]
    if len(singles) != 3 or any(b["repetitions"] != 3 for b in fast):
        failures.append(f"--benchmark_repetitions=3 gave {[(b['name'], b['repetitions']) for b in fast]}")

    document, error = json_run(harness, QUICK_FAST + ["--benchmark_report_aggregates_only=true"])
    if error:
        return failures + [f"--benchmark_report_aggregates_only: {error}"]
    kinds = {b["run_type"] for b in rows_of(document, "fast")}
    if kinds != {"aggregate"}:
        failures.append(f"--benchmark_report_aggregates_only=true left {kinds} in the file")
    summary = [r for r in document["summary"]["results"] if r["contender"] == "fast"]
    if not summary or not summary[0]["time_s"] > 0:
        failures.append("aggregates alone leave the summary without fast")

    document, error = json_run(harness, QUICK_FAST + ["--benchmark_context=tester=cli test",
                                                      "--benchmark_time_unit=s"])
    if error:
        return failures + [f"--benchmark_context: {error}"]
    if document["context"].get("tester") != "cli test":
        failures.append(f"--benchmark_context missing from {sorted(document['context'])}")
    if {b["time_unit"] for b in document["benchmarks"]} != {"s"}:
        failures.append("--benchmark_time_unit=s not in the file")
    return failures


def neighbour_killed_with_harness(harness):
    """A harness killed outright (no destructor, no handler) takes its
    neighbour with it: the neighbour's parent-death signal."""
    with tempfile.TemporaryFile(mode="w+") as err:
        # The peak first (about 5 s), then the twin's point, long enough to be
        # killed while it runs.
        proc = subprocess.Popen([harness, "--orders=1000", "--threads=2", "--busy_neighbour", "--repetitions=100",
                                 "--benchmark_min_time=0.05", "--benchmark_filter=^parallel-t2-busy/general/"],
                                stdout=subprocess.DEVNULL, stderr=err)
        try:
            pid, deadline = None, time.monotonic() + 30
            while pid is None or process_state(pid) != "R":
                if time.monotonic() > deadline or proc.poll() is not None:
                    err.seek(0)
                    return [f"the neighbour was never seen spinning (pid {pid}): {err.read()[-400:]}"]
                err.seek(0)
                found = NEIGHBOUR.search(err.read())
                pid = int(found.group(1)) if found else None
                time.sleep(0.02)
        finally:
            proc.kill()
            proc.wait()
    return [] if gone_soon(pid) else [f"busy neighbour {pid} still {process_state(pid)} after SIGKILL of the harness"]


def main():
    harness = sys.argv[1]
    failures = []
    for what, args, status, check in CASES:
        try:
            done = subprocess.run([harness] + args, capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            failures.append(f"{what}: still running after 120 s")
            continue
        if done.returncode != status:
            failures.append(f"{what}: exit {done.returncode}, wanted {status}\n{done.stdout[-800:]}\n{done.stderr[-800:]}")
            continue
        verdict = check(done)
        if verdict:
            failures.append(f"{what} ({' '.join(args)}): {verdict}")
    failures += json_cases(harness)
    failures += neighbour_killed_with_harness(harness)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
