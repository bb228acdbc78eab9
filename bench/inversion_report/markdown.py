"""The Markdown of a run: the README's short table, the report's full
tables, the scaling section and the report around them."""

from .data import FLOPS_PER_PAIR, FAMILY_TITLES, PEER_SHORT, Scaling, median, number

WIDE_SPREAD = 0.10
INPUT_TITLES = {"benchmark": "benchmark matrix 0.5^|i−j|",
                "general": "general matrix: uniform [−1, 1) entries, fixed seed, n added on the diagonal"}
RATE_UNIT = "GFLOP/s"
PAIRS_NOTE = (f"Rates are in {RATE_UNIT}, counting one multiply-subtract pair (a multiply and a subtract, never "
              f"fused) as {FLOPS_PER_PAIR} flops: every inversion is credited with n³ pairs, 2n³ flops, whatever "
              "it actually does.")
SKIP_CAVEAT = ("On the benchmark matrix the library skips updates whose product is provably too small to change "
               "the element (subnormal products far below it): they are the identity, and they are credited as "
               "done, as every inversion is credited with n³ pairs. Its speed-ups over the reference loop and the "
               "peers below come in part from that skipped work. The general matrix has none to skip: its "
               "speed-ups are of work actually done.")


def format_time(seconds):
    if seconds is None:
        return "–"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def format_number(x, digits=3):
    return "–" if x is None else f"{x:.{digits}g}"


def format_percent(x):
    return "–" if x is None else f"{x * 100:.0f} %"


def format_ratio(x):
    return "–" if x is None else f"{x:.2f}×"


def table(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "---:|" * len(head)]
    lines += ["| " + " | ".join(cells) + " |" for cells in rows]
    return "\n".join(lines) + "\n"


def time_cell(run, name, input_name, n, notes):
    row = run.rows.get((name, input_name, n))
    if row is None:
        return "–"
    if row["error"] is not None:
        notes.append(f"{run.title(name)} on the {input_name} matrix at n = {n} FAILED: {row['error']}")
        return "FAILED"
    cell = format_time(run.value(name, input_name, n, "time_s"))
    spread = run.value(name, input_name, n, "spread")
    if row["repetitions"] <= 1:
        cell += " ¹"
    elif spread is not None and spread > WIDE_SPREAD:
        cell += f" ⚠ {spread * 100:.0f} %"
    return cell


def short_table(run):
    """The README's table: one row per order; per input the fast
    inversion's time, its share of the peak and its speed-ups over the
    peers. The caveat on the benchmark matrix's speed-ups is a note."""
    notes = []
    peers = run.peers()
    several = len(run.matrix_inputs) > 1
    head = ["n"]
    for input_name in run.matrix_inputs:
        prefix = f"{input_name} matrix, " if several else ""
        head += [f"{prefix}fast: time", "of peak"] + [f"speed-up over {run.contenders[p].short()}" for p in peers]
    rows = []
    for n in run.orders:
        cells = [str(n)]
        for input_name in run.matrix_inputs:
            cells.append(time_cell(run, run.fast, input_name, n, notes))
            cells.append(format_percent(run.value(run.fast, input_name, n, "fraction_of_peak")))
            cells += [format_ratio(run.speedup(p, input_name, n)) for p in peers]
        rows.append(cells)
    if peers and "benchmark" in run.matrix_inputs:
        notes.insert(0, SKIP_CAVEAT)
    return table(head, rows), notes


def full_table(run, input_name):
    """The report's table for one input: the peak of every process beside
    each order; each series' time, rate and share of its own process's peak
    (a path's share is of its own instruction set's peak), and the fast
    inversion's speed-up over the reference loop and the peers."""
    notes = []
    processes = list(run.peaks)
    head = ["n"] + [f"peak {run.peaks[p]['unit']} {RATE_UNIT}" for p in processes]
    for name in run.series():
        c = run.contenders[name]
        short = "fast" if name == run.fast else c.short()
        head += [f"{short}: time", RATE_UNIT]
        head.append(f"speed-up over {short}" if c.compared() else "of peak")
    rows = []
    for n in run.orders:
        cells = [str(n)] + [format_number(run.peak_gflops(p, n)) for p in processes]
        for name in run.series():
            cells.append(time_cell(run, name, input_name, n, notes))
            cells.append(format_number(run.gflops(name, input_name, n)))
            if run.contenders[name].compared():
                cells.append(format_ratio(run.speedup(name, input_name, n)))
            else:
                cells.append(format_percent(run.value(name, input_name, n, "fraction_of_peak")))
        rows.append(cells)
    return table(head, rows), notes


def kernel_table(run):
    """Each path's tile kernel in L1 against the peak of its own
    instruction set, measured beside it in the same process."""
    lines = [f"| tile kernel | {RATE_UNIT} (median over the orders) | of the same instruction set's peak | range |",
             "|---|---:|---:|---:|"]
    for name in run.kernels():
        fractions = [run.value(name, "tile", n, "fraction_of_peak") for n in run.orders]
        rates = [run.gflops(name, "tile", n) for n in run.orders]
        got = [f for f in fractions if f is not None]
        span = f"{min(got) * 100:.0f}–{max(got) * 100:.0f} %" if got else "–"
        lines.append(f"| {run.title(name)} | {format_number(median(rates))} | "
                     f"{format_percent(median(fractions))} | {span} |")
    return "\n".join(lines) + "\n"


def markdown_table(run, full):
    """The README's short table, or the report's full tables (one per
    input, the caveat beside the benchmark matrix's, then the tile
    kernels)."""
    if not full:
        return short_table(run)
    parts, notes = [], []
    for input_name in run.matrix_inputs:
        text, more = full_table(run, input_name)
        caveat = f"{SKIP_CAVEAT}\n\n" if input_name == "benchmark" else ""
        parts.append(f"### {INPUT_TITLES.get(input_name, input_name)}\n\n{caveat}{text}")
        notes += more
    if run.kernels():
        parts.append("### Tile kernel in L1\n\n" + kernel_table(run))
    return "\n".join(parts), notes


def scaling_table(scaling, input_name):
    """One row per order and thread count: each family's time and speed-up
    (over the library on one thread), the library's parallel efficiency and
    its speed-up over each peer at the same thread count."""
    others = [f for f in scaling.families if f != Scaling.BASE]
    head = ["n", "threads"]
    for f in scaling.families:
        head += [f"{FAMILY_TITLES.get(f, f)}: time", "speed-up"]
    head.append("efficiency")
    head += [f"over {PEER_SHORT.get(f, f)}" for f in others]
    rows = []
    for n in scaling.orders:
        for t in scaling.threads:
            cells = [str(n), str(t)]
            for f in scaling.families:
                cells.append(format_time(scaling.time(f, input_name, n, t)))
                cells.append(format_ratio(scaling.speedup(f, input_name, n, t)))
            s_up = scaling.speedup(Scaling.BASE, input_name, n, t)
            cells.append(format_percent(None if s_up is None else s_up / t))
            mine = scaling.time(Scaling.BASE, input_name, n, t)
            for f in others:
                other = scaling.time(f, input_name, n, t)
                cells.append(format_ratio(None if None in (mine, other) else other / mine))
            rows.append(cells)
        if scaling.auto_time(input_name, n) is not None:
            # The library's own count, which it does not tell: no efficiency.
            cells = [str(n), AUTO_ROW]
            for f in scaling.families:
                mine = f == Scaling.BASE
                cells.append(format_time(scaling.auto_time(input_name, n)) if mine else "–")
                cells.append(format_ratio(scaling.auto_speedup(input_name, n)) if mine else "–")
            cells += ["–"] * (1 + len(others))
            rows.append(cells)
    return table(head, rows)


AUTO_ROW = "0 (the library picks)"
# How close the library's own count should come to the best fixed one.
AUTO_TOLERANCE = 0.10
# The slow-down one busy CPU of the mask may cost the team on every CPU, at
# the order it is judged at.
NEIGHBOUR_AIM, NEIGHBOUR_ORDER = 1.25, 2000


def auto_table(scaling, input_name):
    """Per order, threads = 0 against the fastest fixed count timed beside
    it: their ratio, and whether it is within the tolerance."""
    head = ["n", "threads = 0: time", "count it picked", "best fixed count", "its time", "threads = 0 / best fixed",
            f"within {AUTO_TOLERANCE * 100:.0f} %"]
    rows = []
    for n in scaling.orders:
        auto, best = scaling.auto_time(input_name, n), scaling.best_fixed(input_name, n)
        picked = scaling.auto_count(input_name, n)
        ratio = None if auto is None or best is None else auto / best[1]
        rows.append([str(n), format_time(auto), "–" if picked is None else str(picked),
                     str(best[0]) if best else "–", format_time(best[1] if best else None),
                     format_ratio(ratio), "–" if ratio is None else "yes" if ratio <= 1 + AUTO_TOLERANCE else "no"])
    return table(head, rows)


def neighbour_ratio(quiet, busy, family, input_name, n, threads):
    if threads is None:
        q, b = quiet.auto_time(input_name, n, family), busy.auto_time(input_name, n, family)
    else:
        q, b = quiet.time(family, input_name, n, threads), busy.time(family, input_name, n, threads)
    return None if q is None or b is None else b / q


def neighbour_table(quiet, busy, input_name):
    """Per order, each family's time on every CPU of the mask beside the
    neighbour over its quiet time, and the same for threads = 0."""
    every = quiet.all_cpus()
    head = ["n"]
    for f in quiet.families:
        head += [f"{FAMILY_TITLES.get(f, f)}, {every} threads: quiet", "with the neighbour", "ratio"]
    head.append("threads = 0: ratio")
    rows = []
    for n in quiet.orders:
        cells = [str(n)]
        for f in quiet.families:
            cells += [format_time(quiet.time(f, input_name, n, every)), format_time(busy.time(f, input_name, n, every)),
                      format_ratio(neighbour_ratio(quiet, busy, f, input_name, n, every))]
        cells.append(format_ratio(neighbour_ratio(quiet, busy, Scaling.BASE, input_name, n, None)))
        rows.append(cells)
    return table(head, rows)


def neighbour_lines(quiet, busy):
    """What the neighbour was and did, and whether the library's slow-down
    at the judged order is within the aim, per input."""
    nb, every = busy.neighbour, quiet.all_cpus()
    if not isinstance(nb, dict) or not nb.get("ran"):
        why = nb.get("error") if isinstance(nb, dict) else None
        return [f"The busy neighbour did not run{': ' + why if why else ''}; the run beside it shows nothing."]
    running, cpu = number(nb.get("running_s")), number(nb.get("cpu_s"))
    share = f", and took {cpu / running * 100:.0f} % of its CPU's time over them" if running and cpu else ""
    text = [f"The scaling run (`--busy_neighbour`) timed every threaded point twice, one right after the other: "
            f"quiet, then beside one child process spinning on floating-point work, pinned to CPU "
            f"{nb.get('cpu', '?')} of the mask and let run only for the second ({nb.get('spells', '?')} times, "
            f"{format_time(running)} in all{share}); the other processes' load drifts less between the two than "
            f"between two runs. Its own CPU time is not counted among the other processes' load above. The ratio "
            f"is the time beside the neighbour over the quiet time, on {every} threads (the largest count timed) "
            f"and at threads = 0; the aim is at most {NEIGHBOUR_AIM:.2f}× for the library at n = {NEIGHBOUR_ORDER}."]
    for input_name in quiet.inputs:
        ratio = neighbour_ratio(quiet, busy, Scaling.BASE, input_name, NEIGHBOUR_ORDER, every)
        if ratio is None:
            verdict = f"not measured at n = {NEIGHBOUR_ORDER}"
        else:
            verdict = f"{format_ratio(ratio)} at n = {NEIGHBOUR_ORDER}: " + \
                ("within the aim" if ratio <= NEIGHBOUR_AIM else "over the aim")
        text.append(f"On the {input_name} matrix the library on {every} threads: {verdict}.")
    return [text[0], "", *[f"- {line}" for line in text[1:]]]


def scaling_section(scaling, image_name, busy=None):
    c, load = scaling.context, scaling.load
    shared = load.get("other_busy_cpus")
    text = ["## Strong scaling", "",
            f"The threaded inversion beside OpenBLAS getrf+getri (its pthread pool, `openblas_set_num_threads`) "
            f"and Eigen's inverse() with OpenMP (`Eigen::setNbThreads`), at {', '.join(map(str, scaling.threads))} "
            f"threads and n = {', '.join(map(str, scaling.orders))}, interleaved in one process. Speed-ups are over "
            "the library's inversion on one thread; efficiency is the library's speed-up divided by its threads; "
            "“over OpenBLAS” and “over Eigen” are the peer's time over the library's at the same thread count.", "",
            f"- machine: {c.get('num_cpus', '?')} logical CPUs, {load.get('usable_cpus', '?')} "
            f"usable by the run (its affinity mask)",
            "- cores shared: " + (f"{'yes' if shared >= 0.5 else 'no'}: other processes kept {shared:.1f} CPUs busy "
                                  f"on average during the {load.get('elapsed_s', 0):.0f} s of the run (hypervisor "
                                  f"steal {load.get('steal_cpus', 0):.1f} CPUs)" if isinstance(shared, (int, float))
                                  else "unknown"),
            f"- idle threads: OPENBLAS_THREAD_TIMEOUT={c.get('env_OPENBLAS_THREAD_TIMEOUT', '?')}, "
            f"OMP_WAIT_POLICY={c.get('env_OMP_WAIT_POLICY', '?')}, so that one library's idle workers do not "
            "spin through the next one's timing", "",
            f"![speed-up against threads]({image_name})", ""]
    if scaling.auto_times:
        text += [f"The rows “{AUTO_ROW}” are `invert_matrix_parallel` with threads = 0, the count the library "
                 "picks (at most the CPUs of the mask, fewer where fewer pay); the library does not say which count that "
                 "is, so it has no efficiency. Below each table it stands against the fastest fixed count timed "
                 f"beside it, and is judged within {AUTO_TOLERANCE * 100:.0f} % or not.", ""]
    for input_name in scaling.inputs:
        text += [f"### {INPUT_TITLES.get(input_name, input_name)}", "", scaling_table(scaling, input_name)]
        if scaling.auto_times:
            text += ["threads = 0 against the best fixed count:", "", auto_table(scaling, input_name)]
    if busy is not None and busy.times:
        text += ["### Beside a busy neighbour", ""] + neighbour_lines(scaling, busy) + [""]
        for input_name in scaling.inputs:
            text += [f"{INPUT_TITLES.get(input_name, input_name)}:", "", neighbour_table(scaling, busy, input_name)]
    return "\n".join(text)


def batch_table(run, input_name):
    """Per order, each batch contender's matrices per second and its share
    of the one-core peak (the threaded batch's too: its cores are not
    counted)."""
    notes = []
    names = [name for name in run.batches() if any((name, input_name, n) in run.rows for n in run.batch_orders())]
    head = ["n"]
    for name in names:
        head += [f"{name}: matrices/s", "of peak"]
    rows = []
    for n in run.batch_orders():
        cells = [str(n)]
        for name in names:
            row = run.rows.get((name, input_name, n))
            if row is not None and row["error"] is not None:
                notes.append(f"{run.title(name)} on the {input_name} matrix at n = {n} FAILED: {row['error']}")
            cells.append(format_number(run.matrices_per_s(name, input_name, n)))
            cells.append(format_percent(run.value(name, input_name, n, "fraction_of_peak")))
        rows.append(cells)
    return table(head, rows), notes


def batch_section(run):
    """The small-n panel: the batch contenders, kept out of the tables and
    the plot above, whose times are per matrix of a batch."""
    if not run.batches() or not run.batch_orders():
        return ""
    text = ["## Many small matrices", "",
            "Each step inverts a batch of distinct matrices of one order (about 256 KiB of them, at least 16; "
            "the threaded batch 8 times that per thread, or a quarter of the shared cache), timed as a whole and divided by the batch's size. "
            "Every inversion is still credited with n³ pairs; “of peak” is against the one-core peak measured "
            "beside the same order in the process that timed it (a narrower path's against its own instruction "
            "set's), for the threaded batch too.", "",
            "\n".join(f"- `{name}`: {run.title(name)}" for name in run.batches()), ""]
    for input_name in run.matrix_inputs:
        body, notes = batch_table(run, input_name)
        text += [f"### {INPUT_TITLES.get(input_name, input_name)}", "", body]
        text += [note + "\n" for note in notes]
    scaled = run.batch_scaling
    if scaled is not None and scaled.threads:
        text += ["### The threaded batch against the batch", "",
                 "Speed-up of `batch-t<T>` (`invert_matrices_parallel` on T threads, a step of 8 T times the "
                 "batch) over `batch` (`invert_matrices` on the calling thread), time per matrix over time per "
                 "matrix, both timed side by side in a process of their own. The batch's step fits the "
                 "second-level cache of the core that restores it; the threaded one is restored by that one "
                 "thread too, and from some count on it is, with its source, past the shared cache: "
                 + "; ".join(f"`{name}`: {label}" for name, label in scaled.labels.items()
                             if name.startswith("batch-t") and name[len("batch-t"):].isdigit()
                             and int(name[len("batch-t"):]) in scaled.threads[-1:])
                 + "." + (f" Other processes kept {scaled.load['other_busy_cpus']:.1f} CPUs busy on average "
                          "during it." if number(scaled.load.get("other_busy_cpus")) is not None else ""), ""]
        for input_name in scaled.inputs:
            rows = [[str(n)] + [format_ratio(scaled.speedup(input_name, n, t)) for t in scaled.threads]
                    for n in scaled.orders]
            text += [f"{INPUT_TITLES.get(input_name, input_name)}:", "",
                     table(["n"] + [f"{t} thread{'s' if t > 1 else ''}" for t in scaled.threads], rows)]
    if scaled is not None and scaled.cache_threads:
        text += ["### The threaded batch within the shared cache", "",
                 "The same speed-up for `batch-l3-t<T>`, one batch of a quarter of the shared cache at every "
                 "count (with its source, half of it), restored by the timing thread before each step.", ""]
        for input_name in scaled.inputs:
            rows = [[str(n)] + [format_ratio(scaled.speedup(input_name, n, t, cached=True))
                                for t in scaled.cache_threads] for n in scaled.orders]
            text += [f"{INPUT_TITLES.get(input_name, input_name)}:", "",
                     table(["n"] + [f"{t} thread{'s' if t > 1 else ''}" for t in scaled.cache_threads], rows)]
    return "\n".join(text)


def context_lines(run):
    c = run.context

    def peak_text():
        texts = []
        for path, p in run.peaks.items():
            rate = run.peak_gflops(path)
            if rate is None:
                texts.append(f"{p['unit']}: not measured")
                continue
            texts.append(f"{rate:.3g} {RATE_UNIT} in {p['unit']} (the {path} path's process; single repetitions "
                         f"{p['gpairs_per_s_min'] * FLOPS_PER_PAIR:.3g}–{p['gpairs_per_s_max'] * FLOPS_PER_PAIR:.3g})")
        return "; ".join(texts) + "; each measured beside every order, median over the orders"

    items = [
        ("CPU", f"{c.get('cpu_model', '?')} ({c.get('cpu_signature', '?')}), {c.get('num_cpus', '?')} logical CPUs, "
                f"{c.get('usable_cpus', '?')} usable by the run"),
        ("vector units probed", ", ".join(p["unit"] for p in run.peaks.values())),
        ("dispatch path that ran", f"{run.dispatched()} (paths available: {c.get('simd_paths_available', '?')}; "
                                   f"each timed in a process of its own: {', '.join(run.peaks)})"),
        ("compiler", c.get("compiler", "?")),
        ("build", f"{c.get('build_type', '?')}: `{c.get('build_flags', '?')}`"),
        ("OpenBLAS", c.get("openblas", "?")),
        ("Eigen", c.get("eigen", "?")),
        ("date (UTC)", c.get("run_date_utc", "?")),
        ("load average at start", ", ".join(f"{x:.2f}" for x in c.get("load_avg", [])) or "?"),
        ("multiply-subtract peak, one core", peak_text()),
        ("repetitions", f"{c.get('repetitions', '?')} per point, fewer where one inversion is long "
                        f"(budget {c.get('slow_budget_s', '?')} s per point)"),
    ]
    return "\n".join(f"- {k}: {v}" for k, v in items) + "\n"


def markdown_report(run, image_name):
    tables, notes = markdown_table(run, full=True)
    wide = [(run.title(name), input_name, n, run.value(name, input_name, n, "spread"))
            for input_name in run.matrix_inputs for name in run.series() for n in run.orders
            if (run.value(name, input_name, n, "spread") or 0) > WIDE_SPREAD]
    text = ["# Inversion rate", "",
            "Gauss-Jordan inversion of order n, timed by `inversion_harness` on two inputs: the benchmark "
            "matrix 0.5^|i−j| and a general, well-conditioned matrix (uniform [−1, 1) entries from a fixed seed, "
            "n added on the diagonal so that no pivot is small). Times are medians of repetitions, and every "
            "ratio is between times of one process's run. " + PAIRS_NOTE, "",
            context_lines(run),
            f"![{RATE_UNIT} against n]({image_name})", "",
            f"The plot's rates are in {RATE_UNIT} (one multiply-subtract pair = {FLOPS_PER_PAIR} flops, n³ pairs per "
            "inversion); the error bars span the slowest and the fastest repetition, and each dashed line is the "
            "peak of one process, in the colour of the path it times.", "",
            "Each library path is timed in a process of its own that runs nothing wider than that path (the "
            "report starts the harness once per path with `--path`), beside a peak probe of the same "
            "instruction set: once AVX-512 code has run, AVX2 and SSE2 code run at the lower AVX-512 clock too. "
            "The dispatched path's process also times the reference loop and the peers; the other paths' "
            "shares of peak are of their own instruction set's peak.", "",
            tables]
    text.append("¹ a single repetition: no spread. ⚠ the repetitions spread by more than "
                f"{WIDE_SPREAD * 100:.0f} % (spread = (max − min) / median, the harness's one measure of spread). "
                "“of peak” is the percentage of the one-core multiply-subtract peak measured beside the same "
                "order in the same process.")
    if wide:
        text.append("")
        text.append("Wide spread: " + "; ".join(f"{t} on the {i} matrix at n = {n}: {s * 100:.0f} %"
                                                for t, i, n, s in wide) + ".")
    for note in notes:
        text += ["", note]
    text += ["", "The peak is measured beside every order, since the clock of a shared core drifts during a "
             "run; the share of peak is against the peak measured at the same order, the plot's lines are the "
             "medians over the orders.", "",
             "The peak is the measured rate of independent vector multiplies and subtracts (no fused "
             "multiply-add) on one core. The inversion may not fuse, but OpenBLAS and Eigen may, and they "
             "pivot; they are peers in speed, not in bits, and can pass that peak."]
    return "\n".join(text) + "\n"
