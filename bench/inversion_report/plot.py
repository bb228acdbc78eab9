"""The plots, drawn by gnuplot: the rate of every series against n, one
panel per input, and the strong-scaling speed-ups. Keys sit below the
panels, off the data; each process's peak line has the colour of the path
that process times."""

import os
import shutil
import subprocess
import tempfile

from .data import FAMILY_TITLES, FLOPS_PER_PAIR

FONT = 'font "DejaVu Sans,18" linewidth 2'
FAST_COLOUR = "#1f77b4"
# The other paths, widest first, as the series list them.
PATH_COLOURS = ["#17becf", "#bcbd22", "#9467bd", "#8c564b"]
# The reference loop's and each peer's colour and marks.
OTHER_STYLES = {"reference": ("#7f7f7f", "pt 5 ps 1.2"), "openblas": ("#d62728", "pt 9 ps 1.4"),
                "eigen": ("#2ca02c", "pt 13 ps 1.4")}
FAMILY_COLOURS = {"matrix": FAST_COLOUR, "openblas": "#d62728", "eigen": "#2ca02c"}
PLOT_TITLES = {"benchmark": "benchmark matrix 0.5^{|i−j|}",
               "general": "general matrix (uniform [−1, 1) + n on the diagonal)"}


class GnuplotFailed(Exception):
    pass


def need_gnuplot():
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise GnuplotFailed("gnuplot is not installed (apt-get install gnuplot-nox)")
    return gnuplot


def draw(gnuplot, script):
    done = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        raise GnuplotFailed(f"gnuplot exited {done.returncode}: {done.stderr.strip()}")


def terminal(image_format, width, height):
    kind = "pngcairo" if image_format == "png" else "svg"
    return f"set terminal {kind} size {width},{height} {FONT}"


def other_style(c):
    return OTHER_STYLES.get("reference" if c.role == "reference" else c.library, ("#000000", "pt 6 ps 1.2"))


def colours(run):
    """The colour of each series and of each process's peak line: a process's
    peak is drawn in the colour of the library path it times."""
    by_series, by_process = {}, {}
    others = iter(PATH_COLOURS)
    for name in run.series():
        c = run.contenders[name]
        if c.role == "library":
            colour = FAST_COLOUR if c.dispatched else next(others, "#000000")
            by_process[c.process] = colour
        else:
            colour = other_style(c)[0]
        by_series[name] = colour
    return by_series, by_process


def style(run, name, colour):
    c = run.contenders[name]
    if c.role == "library":
        return f"lc rgb '{colour}' pt 7 ps 1.3 lw 3" if c.dispatched else f"dt 2 lc rgb '{colour}' pt 6 ps 1.2"
    return f"lc rgb '{colour}' {other_style(c)[1]}"


def figure(head, title, panels, key, columns, height_px):
    """The panels side by side, and below them, across the figure, one key
    of `key` (pairs of a style and a title) in `columns` columns: a key of
    its own, so that it never covers a point or a label, and the panels keep
    one size."""
    rows = -(-len(key) // columns)
    key_height = min(0.45, (rows + 1.5) * 30 / height_px)
    top = 1 - 70 / height_px
    lines = head + ["unset key", f"set multiplot title \"{title}\" font 'DejaVu Sans,18'"]
    for k, (setup, plots) in enumerate(panels):
        lines += [f"set size {1 / len(panels)},{top - key_height}", f"set origin {k / len(panels)},{key_height}"]
        lines += setup + ["plot " + ", \\\n     ".join(f"{p} notitle" for p in plots)]
    lines += [f"set size 1,{key_height}", "set origin 0,0", "unset border", "unset tics", "unset xlabel",
              "unset ylabel", "unset title", "unset grid", "unset logscale", "set xrange [0:1]", "set yrange [0:1]",
              f"set key center center Left reverse box samplen 3 vertical maxrows {rows} width 2",
              "plot " + ", \\\n     ".join(f"NaN with {style} title '{title}' noenhanced" for style, title in key),
              "unset multiplot", ""]
    return "\n".join(lines)


def rate_script(run, data_paths, image_path, image_format):
    """One panel per input; each series' points carry error bars from its
    slowest to its fastest repetition."""
    series = run.series()
    by_series, by_process = colours(run)
    peaks = [(path, run.peak_gflops(path)) for path in run.peaks if run.peak_gflops(path) is not None]
    highs = [b[1] for name in series for i in run.matrix_inputs for n in run.orders
             if (b := run.gflops_bounds(name, i, n)) is not None]
    top = 1.1 * max([rate for _, rate in peaks] + highs + [1e-3])
    cpu = run.context.get("cpu_model", "?").replace("'", "").replace('"', "")
    height = 1100
    head = [terminal(image_format, 1400 if len(run.matrix_inputs) == 1 else 1200 * len(run.matrix_inputs), height),
            f"set output '{image_path}'", "set datafile missing '?'", "set logscale x 2", "set autoscale xfix",
            f"set yrange [0:{top}]", "set grid xtics ytics lc rgb '#dddddd'",
            "set xlabel 'order n of the matrix (log scale)'",
            f"set ylabel 'GFLOP/s ({FLOPS_PER_PAIR} n^3 / time / 10^9)'", "set format x '%g'", "set bars small"]
    peak_styles = [(f"lines dt 3 lw 2 lc rgb '{by_process.get(path, '#000000')}'",
                    f"measured peak, one core, {run.peaks[path]['unit']}: {rate:.3g}") for path, rate in peaks]
    panels = []
    for input_name in run.matrix_inputs:
        plots = [f"'{data_paths[input_name]}' using 1:{2 + 3 * k}:{3 + 3 * k}:{4 + 3 * k} "
                 f"with yerrorlines {style(run, name, by_series[name])}" for k, name in enumerate(series)]
        plots += [f"{rate} with {s}" for (_, rate), (s, _) in zip(peaks, peak_styles)]
        panels.append(([f"set title '{PLOT_TITLES.get(input_name, input_name + ' matrix')}'"], plots))
    key = [(f"linespoints {style(run, name, by_series[name])}", run.title(name)) for name in series] + peak_styles
    title = (f"{cpu}, {run.context.get('compiler', '?')}, {run.context.get('run_date_utc', '')}: "
             f"one multiply-subtract pair = {FLOPS_PER_PAIR} flops")
    return figure(head, title, panels, key, 2, height)


def render_rates(run, out_dir, image_format, gnuplot):
    image_name = f"inversion-rate.{image_format}"
    series = run.series()
    with tempfile.TemporaryDirectory() as scratch:
        data_paths = {}
        for input_name in run.matrix_inputs:
            data_paths[input_name] = os.path.join(scratch, f"rates-{input_name}.dat")
            with open(data_paths[input_name], "w", encoding="utf-8") as f:
                f.write("# n " + " ".join(f"{s} {s}_low {s}_high" for s in series) + "\n")
                for n in run.orders:
                    cells = []
                    for name in series:
                        rate = run.gflops(name, input_name, n)
                        bounds = run.gflops_bounds(name, input_name, n) or (rate, rate)
                        cells += ["?" if v is None else repr(v) for v in (rate, *bounds)]
                    f.write(f"{n} " + " ".join(cells) + "\n")
        draw(gnuplot, rate_script(run, data_paths, os.path.join(out_dir, image_name), image_format))
    return image_name


def scaling_script(scaling, data_paths, image_path, image_format):
    top = max(scaling.threads) * 1.1
    dashes = {n: k + 1 for k, n in enumerate(scaling.orders)}
    height = 1000
    head = [terminal(image_format, 1200 * len(scaling.inputs), height), f"set output '{image_path}'",
            "set datafile missing '?'", "set logscale xy 2", f"set xrange [0.9:{top}]", f"set yrange [0.1:{top}]",
            "set grid xtics ytics lc rgb '#dddddd'", "set xlabel 'threads'",
            "set ylabel 'speed-up over the library on one thread'", "set format x '%g'", "set format y '%g'"]
    styles = [(f"linespoints lc rgb '{FAMILY_COLOURS.get(f, '#000000')}' dt {dashes[n]} pt {5 + 2 * dashes[n]}",
               f"{FAMILY_TITLES.get(f, f)}, n = {n}") for f in scaling.families for n in scaling.orders]
    panels = []
    for input_name in scaling.inputs:
        plots = [f"'{data_paths[input_name]}' using 1:{column} with {s}" for column, (s, _) in enumerate(styles, 2)]
        plots.append("x with lines dt 3 lc rgb 'black'")
        panels.append(([f"set title '{PLOT_TITLES.get(input_name, input_name + ' matrix')}'"], plots))
    key = styles + [("lines dt 3 lc rgb 'black'", "ideal")]
    return figure(head, f"strong scaling: {scaling.context.get('cpu_model', '?')}, "
                        f"{scaling.context.get('num_cpus', '?')} logical CPUs", panels, key, 3, height)


def render_scaling(scaling, out_dir, image_format, gnuplot):
    image_name = f"inversion-scaling.{image_format}"
    with tempfile.TemporaryDirectory() as scratch:
        data_paths = {}
        for input_name in scaling.inputs:
            data_paths[input_name] = os.path.join(scratch, f"scaling-{input_name}.dat")
            with open(data_paths[input_name], "w", encoding="utf-8") as f:
                for t in scaling.threads:
                    values = [scaling.speedup(fam, input_name, n, t) for fam in scaling.families
                              for n in scaling.orders]
                    f.write(f"{t} " + " ".join("?" if v is None else repr(v) for v in values) + "\n")
        draw(gnuplot, scaling_script(scaling, data_paths, os.path.join(out_dir, image_name), image_format))
    return image_name
