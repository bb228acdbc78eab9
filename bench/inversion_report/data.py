"""The data model: what the report reads of a JSON run of inversion_harness.
A run holds the dispatched path's process at its top level, every narrower
path's process under "processes" and the strong-scaling run under
"scaling" (with the twins of its threaded contenders timed beside a busy
neighbour, and the threaded batch's run under "batch_scaling"); each
process describes its contenders (role, library, path, threads), and the
report tells them apart by those fields alone."""

import json
import math

# One multiply-subtract pair is two floating-point operations; the harness
# counts pairs, the report shows GFLOP/s.
FLOPS_PER_PAIR = 2

PEER_TITLES = {"openblas": "OpenBLAS getrf+getri (1 thread)", "eigen": "Eigen inverse() (1 thread)"}
PEER_SHORT = {"openblas": "OpenBLAS", "eigen": "Eigen"}
FAMILY_TITLES = {"matrix": "invert_matrix_parallel", "openblas": "OpenBLAS getrf+getri",
                 "eigen": "Eigen inverse(), OpenMP"}


class NotARun(Exception):
    """The document is not a run of inversion_harness."""


class Contender:
    """One timed entry, as the harness describes it."""

    def __init__(self, entry, process):
        self.name = entry["name"]
        self.label = entry["label"]
        self.role = entry["role"]  # library, kernel, reference or peer
        self.library = entry["library"]  # matrix, openblas or eigen
        self.path = entry["path"]  # the library path, None for a peer
        self.dispatched = entry["dispatched"]
        self.threaded = entry["threaded"]
        self.threads = entry["threads"]
        # A batch contender inverts many small matrices a step and reports
        # the time per matrix; it has a panel of its own.
        self.batch = entry.get("batch", False)
        self.orders = entry.get("orders")
        self.process = process  # the path of the process that timed it

    def title(self):
        if self.batch:
            return self.label
        if self.role == "kernel":
            return f"tile kernel in L1 ({self.path})"
        if self.role == "reference":
            return "reference loop"
        if self.role == "peer":
            return PEER_TITLES.get(self.library, self.label)
        return f"fast inversion ({self.path})" if self.dispatched else f"fast inversion on {self.path} path"

    def short(self):
        if self.role == "reference":
            return "reference"
        if self.role == "peer":
            return PEER_SHORT.get(self.library, self.library)
        return f"{self.path} path"

    def compared(self):
        """Whether the fast inversion's speed-up over it is shown."""
        return self.role in ("reference", "peer")


def number(x):
    return x if isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) else None


def flops(pairs_rate):
    return None if pairs_rate is None else pairs_rate * FLOPS_PER_PAIR


class RunData:
    def __init__(self, document):
        try:
            self.context = document["context"]
            parts = [(document["summary"]["process_path"], document["summary"])]
            parts += [(p["path"], p["summary"]) for p in document.get("processes", [])]
            self.rows = {}
            self.peaks = {}  # process path -> its summary's peak
            self.peak_at = {}  # (process path, n) -> G pairs/s
            self.contenders = {}  # name -> Contender, in the harness's order
            self.inputs = []
            for path, summary in parts:
                self.peaks[path] = summary["peak"]
                for p in summary["peak"]["by_order"]:
                    self.peak_at[(path, p["n"])] = p["gpairs_per_s"]
                for entry in summary["contenders"]:
                    self.contenders[entry["name"]] = Contender(entry, path)
                self.inputs += [i for i in summary["inputs"] if i not in self.inputs]
                for r in summary["results"]:
                    self.rows[(r["contender"], r["input"], r["n"])] = r
            self.scaling = Scaling(document["scaling"]) if "scaling" in document else None
            # The scaling run's twins timed beside the busy neighbour, and the
            # threaded batch against the batch from a process of its own.
            busy = Scaling(document["scaling"], busy=True) if "scaling" in document else None
            self.scaling_busy = busy if busy is not None and busy.times else None
            self.batch_scaling = BatchScaling(document["batch_scaling"]) if "batch_scaling" in document else None
        except (KeyError, TypeError) as missing:
            raise NotARun(f"not a run of inversion_harness as this report reads it (no {missing}); a run made "
                          "before the harness described its contenders must be made again (report.py run)") from None
        self.peak = self.peaks[parts[0][0]]
        self.matrix_inputs = [i for i in self.inputs if i != "tile"]
        self.orders = sorted({n for (_, _, n) in self.rows} | {n for (_, n) in self.peak_at})
        single = [c for c in self.contenders.values() if not c.threaded and not c.batch]
        fast = [c for c in single if c.role == "library" and c.dispatched]
        self.fast = fast[0].name if fast else None

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            try:
                return cls(json.load(f))
            except json.JSONDecodeError as e:
                raise NotARun(f"{path} is not JSON ({e})") from None

    def dispatched(self):
        return self.context.get("dispatch_path", "?")

    def machine(self):
        c = self.context
        return (f"{c.get('cpu_model', '?')} ({c.get('cpu_signature', '?')}), {c.get('compiler', '?')}, "
                f"dispatch path {self.dispatched()}, {c.get('run_date_utc', '?')}")

    def series(self):
        """The single-threaded inversions to plot and tabulate, in this
        order: the fast inversion, each other path (from its own process),
        the reference loop and the peers."""
        rank = {"library": 1, "reference": 2, "peer": 3}
        inversions = [c for c in self.contenders.values() if c.role in rank and not c.threaded and not c.batch]
        return [c.name for c in sorted(inversions, key=lambda c: (rank[c.role], not c.dispatched))]

    def batches(self):
        """The batch contenders, in the harness's order."""
        return [c.name for c in self.contenders.values() if c.batch]

    def batch_orders(self):
        return sorted({n for (name, _, n) in self.rows if name in self.contenders and self.contenders[name].batch})

    def matrices_per_s(self, name, input_name, n):
        time = self.value(name, input_name, n, "time_s")
        return None if not time else 1 / time

    def peers(self):
        """The single-threaded peers the fast inversion is set against."""
        return [name for name in self.series() if self.contenders[name].role == "peer"]

    def kernels(self):
        return [c.name for c in self.contenders.values() if c.role == "kernel"]

    def title(self, name):
        return self.contenders[name].title()

    def value(self, name, input_name, n, key):
        row = self.rows.get((name, input_name, n))
        return None if row is None or row["error"] is not None else number(row.get(key))

    def gflops(self, name, input_name, n):
        return flops(self.value(name, input_name, n, "gpairs_per_s"))

    def peak_gflops(self, process, n=None):
        """The peak of a process, at one order or its median over them."""
        rate = self.peak_at.get((process, n)) if n is not None else self.peaks[process]["gpairs_per_s"]
        return flops(number(rate))

    def gflops_bounds(self, name, input_name, n):
        """The rates of the slowest and the fastest repetition."""
        rate = self.gflops(name, input_name, n)
        time = self.value(name, input_name, n, "time_s")
        low, high = (self.value(name, input_name, n, k) for k in ("time_s_max", "time_s_min"))
        if None in (rate, time, low, high):
            return None
        return rate * time / low, rate * time / high

    def speedup(self, name, input_name, n):
        fast = self.value(self.fast, input_name, n, "time_s") if self.fast else None
        other = self.value(name, input_name, n, "time_s")
        return None if fast is None or other is None else other / fast


class Scaling:
    """The strong-scaling run: the threaded contenders at a few orders,
    grouped by library. Speed-ups are over the library's own inversion on one
    thread, so that every curve is against the same time. The library's own
    choice of count (threads = 0, described with no count) is kept apart from
    the fixed counts."""

    BASE = "matrix"

    def __init__(self, document, busy=False):
        """The quiet points, or with `busy` their twins timed beside the busy
        neighbour (contenders marked busy_neighbour)."""
        self.context = document["context"]
        summary = document["summary"]
        self.load = summary["machine_load"]
        # Where the busy neighbour ran and how busy it kept its CPU; None for
        # a run without one.
        self.neighbour = summary.get("busy_neighbour")
        self.inputs = [i for i in summary["inputs"] if i != "tile"]
        threaded = {e["name"]: Contender(e, summary["process_path"]) for e in summary["contenders"]
                    if e["threaded"] and not e.get("batch", False) and e.get("busy_neighbour", False) == busy}
        self.times = {}  # (library, input, n, threads) -> seconds
        self.auto_times = {}  # (library, input, n) -> seconds, at the count the library picks
        self.auto_threads = {}  # (library, input, n) -> the count it picked, where the run says
        for r in summary["results"]:
            c = threaded.get(r["contender"])
            if c is None or r["error"] is not None or number(r["time_s"]) is None:
                continue
            if c.threads is None:
                self.auto_times[(c.library, r["input"], r["n"])] = r["time_s"]
                if isinstance(r.get("threads"), int):
                    self.auto_threads[(c.library, r["input"], r["n"])] = r["threads"]
            else:
                self.times[(c.library, r["input"], r["n"], c.threads)] = r["time_s"]
        order = list(FAMILY_TITLES)
        self.families = sorted({k[0] for k in self.times}, key=lambda f: (order.index(f) if f in order else len(order), f))
        self.orders = sorted({k[2] for k in self.times} | {k[2] for k in self.auto_times})
        self.threads = sorted({k[3] for k in self.times})

    def time(self, family, input_name, n, threads):
        return self.times.get((family, input_name, n, threads))

    def speedup(self, family, input_name, n, threads):
        base = self.time(self.BASE, input_name, n, 1)
        t = self.time(family, input_name, n, threads)
        return None if base is None or t is None else base / t

    def auto_time(self, input_name, n, family=BASE):
        return self.auto_times.get((family, input_name, n))

    def auto_count(self, input_name, n, family=BASE):
        return self.auto_threads.get((family, input_name, n))

    def auto_speedup(self, input_name, n):
        base, t = self.time(self.BASE, input_name, n, 1), self.auto_time(input_name, n)
        return None if base is None or t is None else base / t

    def best_fixed(self, input_name, n, family=BASE):
        """The fixed count with the shortest time, and that time; None where
        no fixed count was timed."""
        timed = [(t, self.time(family, input_name, n, t)) for t in self.threads]
        timed = [(t, s) for t, s in timed if s is not None]
        return min(timed, key=lambda x: x[1]) if timed else None

    def all_cpus(self):
        """The largest count timed: every CPU of the mask with --threads all."""
        return self.threads[-1] if self.threads else None


class BatchScaling:
    """The threaded batch beside the single-threaded batch (batch) in one
    process: speed-ups of each count over the batch, per order of the small
    matrices, for each size of threaded batch: `batch-t<T>` (8 T times the
    batch's step) in `times` and `threads`, `batch-l3-t<T>` (a quarter of
    the shared cache at every count) in `cache_times` and `cache_threads`."""

    BASE = "batch"
    FAMILIES = ("batch-t", "batch-l3-t")

    def __init__(self, document):
        summary = document["summary"]
        self.load = summary["machine_load"]
        self.inputs = [i for i in summary["inputs"] if i != "tile"]
        counts = {e["name"]: e["threads"] for e in summary["contenders"]
                  if e.get("batch", False) and e["threaded"] and e["library"] == "matrix"}
        self.labels = {e["name"]: e["label"] for e in summary["contenders"]}
        times = {f: {} for f in self.FAMILIES}  # (threads or None for the batch, input, n) -> s per matrix
        for r in summary["results"]:
            if r["error"] is not None or number(r["time_s"]) is None:
                continue
            name = r["contender"]
            if name == self.BASE:
                for f in self.FAMILIES:
                    times[f][(None, r["input"], r["n"])] = r["time_s"]
            elif name in counts:
                family = next((f for f in self.FAMILIES if name == f"{f}{counts[name]}"), None)
                if family is not None:
                    times[family][(counts[name], r["input"], r["n"])] = r["time_s"]
        self.times, self.cache_times = times["batch-t"], times["batch-l3-t"]
        self.orders = sorted({k[2] for k in self.times})
        self.threads = sorted({k[0] for k in self.times if k[0] is not None})
        self.cache_threads = sorted({k[0] for k in self.cache_times if k[0] is not None})

    def speedup(self, input_name, n, threads, cached=False):
        times = self.cache_times if cached else self.times
        base, t = times.get((None, input_name, n)), times.get((threads, input_name, n))
        return None if base is None or t is None else base / t


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
