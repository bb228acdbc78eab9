"""Making a run: the harness once per path, each in a process of its own,
then the strong-scaling run (each point quiet and again beside a busy
neighbour) and the threaded batch's run, merged into one JSON document."""

import json
import os
import subprocess

# The largest order the harness times its batch contenders at
# (bench/harness/contenders_batch.hpp).
LARGEST_BATCH_ORDER = 128


class HarnessFailed(Exception):
    """The harness refused its arguments or failed; it has said why on
    standard error."""


def check_harness(path):
    """Fails before a sweep of many minutes rather than after it."""
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise HarnessFailed(f"no harness at {path} (build it: cmake --workflow --preset release, "
                            "with Google Benchmark installed; or pass --harness)")
    done = subprocess.run([path, "--help"], capture_output=True, text=True)
    if done.returncode != 0 or "--orders" not in done.stdout:
        raise HarnessFailed(f"{path} is not a working inversion_harness (--help exited {done.returncode})")


def harness_process(args, part, path=None, orders=None, extra=(), environment=None):
    """Runs one harness process and returns its JSON. Its progress and its
    messages go to this process's standard error as they come."""
    command = [args.harness, f"--orders={orders or args.orders}", f"--repetitions={args.repetitions}",
               f"--slow_budget={args.slow_budget}", f"--benchmark_min_time={args.min_time}",
               f"--benchmark_out={part}", "--benchmark_out_format=json"] + ([f"--path={path}"] if path else [])
    command += list(extra)
    print("running:", " ".join(command), flush=True)
    # The harness's progress lines and final tables go to stderr and stdout;
    # --quiet drops its per-benchmark lines.
    done = subprocess.run(command, env=environment, stdout=subprocess.DEVNULL if args.quiet else None)
    if done.returncode != 0:
        raise HarnessFailed(f"inversion_harness exited with status {done.returncode} (its message is above)")
    try:
        with open(part, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        raise HarnessFailed(f"inversion_harness left no JSON run in {part}: {e}") from None
    os.remove(part)
    return document


def run_all(args):
    """The whole sweep; returns the path of the merged JSON."""
    check_harness(args.harness)
    os.makedirs(args.out, exist_ok=True)
    env = dict(os.environ)
    # Read by OpenBLAS when it loads, before the harness pins it to one thread
    # itself, so no thread pool is even started.
    env.update(OPENBLAS_NUM_THREADS="1", GOTO_NUM_THREADS="1", OMP_NUM_THREADS="1")

    def part(name):
        return os.path.join(args.out, f"inversion-run-{name}.json")

    # Each path in a process of its own, so that none has run wider
    # instructions than the path it times; the dispatched path's process
    # (with the reference loop and the peers) is the run's top level.
    merged = harness_process(args, part("dispatched"), environment=env)
    dispatched = merged["context"]["dispatch_path"]
    # Widest first, as the tables and the plot list them.
    narrower = [p for p in reversed(merged["context"]["simd_paths_available"].split(",")) if p and p != dispatched]
    merged["processes"] = []
    for path in narrower:
        document = harness_process(args, part(path), path=path, environment=env)
        merged["processes"].append({"path": path, "context": document["context"], "summary": document["summary"],
                                    "benchmarks": document["benchmarks"]})
    # Threads grow OpenBLAS's pool on demand; idle workers of either peer
    # sleep at once instead of spinning through the next one's timing.
    threaded = dict(env, OPENBLAS_THREAD_TIMEOUT="4", OMP_WAIT_POLICY="passive")
    del threaded["OMP_NUM_THREADS"]

    def kept(document):
        return {"context": document["context"], "summary": document["summary"], "benchmarks": document["benchmarks"]}

    if args.scaling_orders:
        # The fixed counts and the library's own choice (parallel-auto); with
        # the neighbour, each point again beside it right after the quiet one
        # (the -busy twins), so that their ratio is not the drift of the
        # machine's other load between two runs.
        scaling = [f"--threads={args.threads}", "--benchmark_filter=^(parallel|openblas|eigen)-(t[0-9]+|auto)(-busy)?/"]
        scaling += ["--busy_neighbour"] if args.busy_neighbour else []
        merged["scaling"] = kept(harness_process(args, part("scaling"), orders=args.scaling_orders, extra=scaling,
                                                 environment=threaded))
    small = [int(n) for n in args.orders.split(",") if n.strip().isdigit() and int(n) <= LARGEST_BATCH_ORDER]
    if args.batch_scaling and small:
        # The threaded batch beside the batch it shares out, side by side in
        # one process.
        merged["batch_scaling"] = kept(harness_process(
            args, part("batch-scaling"), orders=",".join(map(str, small)),
            extra=[f"--threads={args.threads}", "--benchmark_filter=^batch(-l3)?(-t[0-9]+)?/"], environment=threaded))
    json_path = os.path.join(args.out, "inversion-run.json")
    with open(json_path, "w", encoding="utf-8") as f:
        json.dump(merged, f, indent=1)
        f.write("\n")
    return json_path
