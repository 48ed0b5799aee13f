"""A run's readings as a picture: ``python -m tavrin plot run.csv -o run.png``.

Reads the tool's CSV (``tavrin measure --csv``, ``python -m tavrin measure --csv``, every run
section of a file written with --append) through ``tavrin.csvlog``, or a results file of
``tavrin.pymeasure.ResistanceLog``.
Draws the readings over time in one unit, the limits as a band, readings outside them, failed
readings along the bottom, where a run was interrupted and where the meter was opened again, and
a histogram of the readings beside. Needs matplotlib (Debian: python3-matplotlib; pip:
tavrin[plot]); drawn with the Agg backend, so no display is needed.
"""

from __future__ import annotations

import argparse
import sys
from collections import Counter
from datetime import datetime
from pathlib import Path
from typing import Any, List, Optional, Sequence, Tuple, Union

from .csvlog import LogFormatError, Mark, Point, RunData, finite_number, read_log
from .limits import Limits, capability, is_overload, parse_limits
from .meter import OHMS_PER_UNIT

UNITS = OHMS_PER_UNIT
DESCRIPTION = ("Draw the log of a measure run (its CSV, every run section of it) or of a "
               "ResistanceLog (PyMeasure's results file) as a PNG: the readings over time in one "
               "unit, the limits as a band, readings outside them, failed readings, where a run "
               "was interrupted and where the meter was opened again, and a histogram beside. "
               "Needs matplotlib (Debian: python3-matplotlib).")
# The tool's CSV is read by tavrin.csvlog, beside its writer; its reader keeps its name here.
parse_tool_csv = read_log


def parse_pymeasure(lines: Sequence[str], name: str = "the results") -> RunData:
    """The rows of a ResistanceLog results file (PyMeasure's format)."""
    run = RunData(elapsed=True)
    columns: List[str] = []
    for number, line in enumerate(lines, start=1):
        line = line.rstrip("\r\n")
        if not line:
            continue
        if line.startswith("#"):
            key, _, value = line[1:].strip().partition(": ")
            if key == "Limits" and value.strip():
                run.limits = parse_limits(value.strip())
            continue
        cells = line.split(",")
        if not columns:
            columns = cells
            if "Resistance (ohm)" not in columns or "Time (s)" not in columns:
                raise LogFormatError(f"{name}: no Time (s) and Resistance (ohm) columns")
            continue
        row = dict(zip(columns, cells))
        when = finite_number(row.get("Time (s)", ""))
        status_text = row.get("Status", "0")
        if when is None or not status_text.lstrip("-").isdigit():
            raise LogFormatError(f"{name}: line {number}: not a reading: {line}")
        status = int(status_text)
        ohm = finite_number(row.get("Resistance (ohm)", "")) if status == 0 else None
        if ohm is not None and is_overload(ohm):
            ohm = None  # an open circuit, not a resistance
        run.points.append(Point(when, ohm, row.get("Unit", ""), status, row.get("Verdict", "")))
        if row.get("Source") == "simulated":
            run.simulated = True
    return run


def load(path: Union[str, Path]) -> RunData:
    """The run in a log file of either kind; LogFormatError when it holds no reading."""
    text = Path(path).read_text(encoding="utf-8")
    lines = text.splitlines()
    name = str(path)
    if lines and lines[0].startswith("#Procedure:"):
        run = parse_pymeasure(lines, name)
    else:
        run = read_log(lines, name)
    if not run.points:
        raise LogFormatError(f"{name} holds no readings")
    return run


def display_unit(run: RunData) -> str:
    """The unit most readings came in (the first of them on a tie); OHM without readings."""
    counts = Counter(p.unit for p in run.readings if p.unit in UNITS)
    if not counts:
        return "OHM"
    best = max(counts.values())
    return next(p.unit for p in run.readings if counts.get(p.unit) == best)


def _value_span(values: List[float], limits: Optional[Limits]) -> Tuple[float, float]:
    edges = list(values)
    if limits is not None:
        edges += [b for b in (limits.low, limits.high) if b is not None]
    if not edges:
        return 0.0, 1.0
    low, high = min(edges), max(edges)
    pad = (high - low) * 0.1 or abs(high) * 0.1 or 1.0
    return low - pad, high + pad


def _title(run: RunData, name: str) -> str:
    parts = [f"{name}: {len(run.readings)} readings"]
    if run.failures:
        parts.append(f"{len(run.failures)} failed")
    if run.limits is not None:
        passed = sum(1 for p in run.points if p.verdict == "PASS")
        failed = sum(1 for p in run.points if p.verdict == "FAIL")
        texts = _limit_texts(run) or [run.limits.text]
        parts.append(f"limits {' then '.join(texts)}: PASS {passed}, FAIL {failed}"
                     f"{_capability_text(run)}")
    return ", ".join(parts) + ("  [simulated]" if run.simulated else "")


def _limit_texts(run: RunData) -> List[str]:
    """The limits of the log's runs, each once, in the order they came."""
    texts: List[str] = []
    for _, limits in sorted(run.section_limits.items()):
        if limits.text not in texts:
            texts.append(limits.text)
    return texts


def _draw_limits(axes: Any, limits: Limits, scale: float, span: Tuple[float, float]) -> None:
    low = span[0] if limits.low is None else limits.low / scale
    high = span[1] if limits.high is None else limits.high / scale
    axes.axhspan(low, high, color="tab:green", alpha=0.12, gid="limits", label="limits")
    for bound in (limits.low, limits.high):
        if bound is not None:
            axes.axhline(bound / scale, color="tab:green", linewidth=0.8, linestyle="--")


def _draw_section_limits(axes: Any, run: RunData, scale: float,
                         span: Tuple[float, float]) -> None:
    """Runs of one log judged against other limits: each run's band over its own readings."""
    for section, limits in sorted(run.section_limits.items()):
        times = [p.time for p in run.points if p.section == section]
        if not times:
            continue
        low = span[0] if limits.low is None else limits.low / scale
        high = span[1] if limits.high is None else limits.high / scale
        axes.fill_between([times[0], times[-1]], low, high, color="tab:green", alpha=0.12,
                          gid="limits", label="limits" if section == min(run.section_limits)
                          else None)


def _mark_levels(marks: List[Mark], extent: float) -> List[int]:
    """A text line for each mark's label: the first line whose last label is far enough away
    (a twelfth of the time axis) that the two do not overlap."""
    last_on_line: List[float] = []
    levels = []
    for mark in marks:
        at = _seconds(mark.time)
        level = next((n for n, last in enumerate(last_on_line) if at - last > extent / 12),
                     len(last_on_line))
        if level == len(last_on_line):
            last_on_line.append(at)
        last_on_line[level] = at
        levels.append(level)
    return levels


def _draw_marks(axes: Any, marks: List[Mark], extent: float) -> None:
    styles = {"interrupted": ("tab:red", "--"), "reopened": ("tab:blue", ":"),
              "reconnected": ("tab:orange", "-.")}
    ordered = sorted(marks, key=lambda mark: _seconds(mark.time))
    for mark, level in zip(ordered, _mark_levels(ordered, extent)):
        color, style = styles[mark.kind]
        axes.axvline(mark.time, color=color, linestyle=style, linewidth=1.2, gid=mark.kind)
        axes.annotate(mark.text, (mark.time, 1.0), xycoords=("data", "axes fraction"),
                      xytext=(3, -12 - 11 * level), textcoords="offset points", color=color,
                      fontsize=8, gid=f"{mark.kind}-label")


def _seconds(when: Any) -> float:
    return when.timestamp() if isinstance(when, datetime) else float(when)


def _time_extent(run: RunData) -> float:
    times = [_seconds(p.time) for p in run.points] + [_seconds(m.time) for m in run.marks]
    return (max(times) - min(times)) if times else 0.0


def _capability_text(run: RunData) -> str:
    """", Cp 1.23, Cpk 1.01" against the run's one band; "" without one or without a spread."""
    if run.limits is None or len(_limit_texts(run)) > 1:
        return ""
    cp, cpk = capability([p.ohm for p in run.readings if p.ohm is not None], run.limits)
    if cpk is None:
        return ""
    return (f", Cp {cp:.2f}" if cp is not None else "") + f", Cpk {cpk:.2f}"


def _draw_histogram(histogram: Any, values: List[float], span: Tuple[float, float]) -> Any:
    if values and max(values) == min(values):
        # One value: one bar of a height that shows on the axis, not matplotlib's unit width.
        half = (span[1] - span[0]) * 0.01
        _, _, bars = histogram.hist(values, bins=1, range=(values[0] - half, values[0] + half),
                                    orientation="horizontal", color="tab:blue", alpha=0.7)
        return bars
    _, _, bars = histogram.hist(values, bins=max(5, min(30, len(values) // 3 or 1)),
                                orientation="horizontal", color="tab:blue", alpha=0.7)
    return bars


def render(run: RunData, output: Union[str, Path], size: Tuple[int, int] = (1200, 500),
           unit: Optional[str] = None, name: str = "run") -> Any:
    """Draws the run into ``output`` (PNG, ``size`` in pixels) and returns the Figure. The
    readings' points have gid "readings"; the failed readings' marks "failed"; readings outside
    the limits "outside"; the histogram's bars, in the figure's second axes, "histogram"."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    unit = unit or display_unit(run)
    scale = UNITS[unit]
    dpi = 100
    figure = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi, layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(1, 2, width_ratios=(4, 1))
    axes = figure.add_subplot(grid[0, 0])
    histogram = figure.add_subplot(grid[0, 1], sharey=axes)

    values = [p.ohm / scale for p in run.readings if p.ohm is not None]
    span = _value_span(values, run.limits and _scaled(run.limits, scale))
    one_band = run.limits is not None and len(_limit_texts(run)) <= 1
    if one_band:
        _draw_limits(axes, run.limits, scale, span)
        _draw_limits(histogram, run.limits, scale, span)
    else:
        _draw_section_limits(axes, run, scale, span)
    _draw_readings(axes, run, scale)
    _draw_marks(axes, run.marks, _time_extent(run))
    _label_time_axis(axes, run)
    axes.set_ylim(*span)
    axes.set_ylabel(unit)
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper left", bbox_to_anchor=(0.0, -0.12), ncol=4, fontsize=8,
                frameon=False)
    axes.set_title(_title(run, name), fontsize=10, loc="left")

    bars = _draw_histogram(histogram, values, span)
    for bar in bars:
        bar.set_gid("histogram")
    histogram.set_xlabel("readings")
    histogram.tick_params(axis="y", labelleft=False)
    figure.savefig(output, dpi=dpi)
    return figure


def _draw_readings(axes: Any, run: RunData, scale: float) -> None:
    readings = run.readings
    for section in sorted({p.section for p in readings}):
        # No line across a gap where the meter was opened again.
        part = [p for p in readings if p.section == section]
        axes.plot([p.time for p in part], [p.ohm / scale for p in part if p.ohm is not None],
                  linewidth=0.8, color="tab:blue", alpha=0.6, gid="trace")
    axes.plot([p.time for p in readings], [p.ohm / scale for p in readings if p.ohm is not None],
              linestyle="none", marker=".", markersize=5, color="tab:blue", gid="readings",
              label="reading")
    outside = [p for p in readings if p.verdict == "FAIL"]
    axes.plot([p.time for p in outside], [p.ohm / scale for p in outside if p.ohm is not None],
              linestyle="none", marker="o", markersize=6, markerfacecolor="none",
              color="tab:red", gid="outside", label="outside the limits")
    failures = run.failures
    axes.plot([p.time for p in failures], [0.03] * len(failures), linestyle="none", marker="x",
              color="tab:red", transform=axes.get_xaxis_transform(), gid="failed",
              label="failed reading")


def _label_time_axis(axes: Any, run: RunData) -> None:
    axes.set_xlabel("seconds since the start" if run.elapsed else "time")
    if run.elapsed or not run.points:
        return
    from matplotlib.dates import AutoDateLocator, ConciseDateFormatter

    first = run.points[0].time
    zone = first.tzinfo if isinstance(first, datetime) else None
    locator = AutoDateLocator(tz=zone)
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(ConciseDateFormatter(locator, tz=zone))


def _scaled(limits: Limits, scale: float) -> Limits:
    low = None if limits.low is None else limits.low / scale
    high = None if limits.high is None else limits.high / scale
    return Limits(limits.text, low, high)


def rejudge(run: RunData, limits: Limits) -> None:
    """Other limits than the log's: every row gets its verdict against them."""
    run.limits = limits
    run.section_limits.clear()
    for point in run.points:
        point.verdict = "PASS" if point.ohm is not None and limits.passes(point.ohm) else "FAIL"


def _size(text: str) -> Tuple[int, int]:
    width, sep, height = text.lower().partition("x")
    if not sep or not width.isdigit() or not height.isdigit():
        raise argparse.ArgumentTypeError(f'"{text}" is not WIDTHxHEIGHT in pixels (1200x500)')
    pixels = (int(width), int(height))
    if not (200 <= pixels[0] <= 8000 and 150 <= pixels[1] <= 8000):
        raise argparse.ArgumentTypeError("the size must be 200..8000 by 150..8000 pixels")
    return pixels


def _limits_argument(text: str) -> Limits:
    try:
        return parse_limits(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_command(commands: Any) -> argparse.ArgumentParser:
    """Adds ``plot`` to the subcommands of ``python -m tavrin``."""
    plot = commands.add_parser("plot", help="draw a run's log (the CSV or PyMeasure results)",
                               description=DESCRIPTION)
    plot.add_argument("log", help="the CSV of a measure run, or a ResistanceLog results file")
    plot.add_argument("-o", "--output", help="the PNG to write (default: the log's name .png)")
    plot.add_argument("--limits", type=_limits_argument, metavar="LOW:HIGH",
                      help="limits to draw (10m:20m, :5k); default: those in the log")
    plot.add_argument("--unit", choices=sorted(UNITS), help="the unit of the value axis "
                      "(default: the one most readings came in)")
    plot.add_argument("--size", type=_size, default=(1200, 500), metavar="WxH",
                      help="the image's size in pixels (default 1200x500)")
    plot.set_defaults(run=run_command)
    return plot


def run_command(args: argparse.Namespace) -> int:
    """0 when the image is written; 1, with a sentence, when the log cannot be read or drawn."""
    source = Path(args.log)
    output = Path(args.output) if args.output else source.with_suffix(".png")
    if output.resolve() == source.resolve():
        print(f"tavrin: the image would replace the log {source}: give -o", file=sys.stderr)
        return 1
    try:
        import matplotlib  # noqa: F401 - only to say what is missing
    except ImportError:
        print("tavrin: plot needs matplotlib: install python3-matplotlib (Debian) or "
              "tavrin[plot]", file=sys.stderr)
        return 1
    try:
        run = load(source)
        if args.limits is not None:
            rejudge(run, args.limits)
        render(run, output, size=args.size, unit=args.unit, name=source.name)
    except OSError as error:
        failed = error.filename or source
        print(f"tavrin: cannot {'read' if failed == str(source) else 'write'} {failed}: "
              f"{error.strerror or error}", file=sys.stderr)
        return 1
    except ValueError as error:
        print(f"tavrin: {error}", file=sys.stderr)
        return 1
    print(f"{output}: {len(run.readings)} readings, {len(run.failures)} failed", file=sys.stderr)
    return 0
