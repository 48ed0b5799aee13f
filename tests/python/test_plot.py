"""python -m tavrin plot: the tool's CSV and PyMeasure's results drawn with Agg, checked by the
image's size and by what was drawn (points, marks), not by pixels."""

from __future__ import annotations

import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import REPO, TIMEOUT

pytest.importorskip("matplotlib", reason="python3-matplotlib is not installed")
from tavrin import plot  # noqa: E402

# Two run sections of one log (the second appended after the first was interrupted), with a
# reconnect, a failed reading, an overrange, readings outside the limits, and units that change
# with range.
TOOL_LOG = """\
# tavrin 1.8.0 measure
# start: 2026-03-02T10:00:00.000+01:00
# meter: /dev/ttyUSB0 (port 1), group 0, address 0
# line: 9600 baud, time-out 1 s, block check on
# limits: 10m:20m (0.01 OHM to 0.02 OHM)
time,value,unit,status,source,verdict
2026-03-02T10:00:01.000+01:00,12.5,mOHM,0,meter,PASS
2026-03-02T10:00:02.000+01:00,,,231,meter,FAIL
# port failed at 2026-03-02T10:00:02.100+01:00: error 230 (TAVRIN_ERR_WRITE), serial layer error -109 (TAVRIN_SERIAL_IO)
# reconnected at 2026-03-02T10:00:02.900+01:00 after 1 s
2026-03-02T10:00:03.000+01:00,21.5,mOHM,0,meter,FAIL
2026-03-02T10:00:04.000+01:00,0.0125,OHM,0,meter,PASS
# readings: 3, failures: 1
# interrupted: SIGINT at 2026-03-02T10:00:04.500+01:00
# tavrin 1.8.0 measure
# start: 2026-03-02T10:05:00.000+01:00
# meter: /dev/ttyUSB0 (port 1), group 0, address 0
# line: 9600 baud, time-out 1 s, block check on
# limits: 10m:20m (0.01 OHM to 0.02 OHM)
time,value,unit,status,source,verdict
2026-03-02T10:05:01.000+01:00,13,mOHM,0,meter,PASS
2026-03-02T10:05:02.000+01:00,,,303,meter,FAIL
"""


def png_size(path: Path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", header[16:24])


def drawn(figure, gid):
    return next(line for line in figure.axes[0].lines if line.get_gid() == gid)


def bar_total(figure) -> float:
    return sum(bar.get_width() for bar in figure.axes[1].patches if bar.get_gid() == "histogram")


def test_the_tool_s_log_is_read_with_its_sections_marks_and_limits(tmp_path):
    log = tmp_path / "run.csv"
    log.write_text(TOOL_LOG)
    run = plot.load(log)
    assert [p.ohm for p in run.points] == [
        pytest.approx(0.0125), None, pytest.approx(0.0215), pytest.approx(0.0125),
        pytest.approx(0.013), None]
    assert [p.status for p in run.failures] == [231, 303]
    assert [p.section for p in run.points] == [0, 0, 0, 0, 1, 1]
    assert [(m.kind, m.time.minute, m.time.second) for m in run.marks] == [
        ("reconnected", 0, 2), ("interrupted", 0, 4), ("reopened", 5, 0)]
    assert run.limits.text == "10m:20m" and not run.simulated
    assert plot.display_unit(run) == "mOHM"

    figure = plot.render(run, tmp_path / "run.png", size=(900, 400), name=log.name)
    assert png_size(tmp_path / "run.png") == (900, 400)
    series = drawn(figure, "readings")
    assert list(series.get_ydata()) == pytest.approx([12.5, 21.5, 12.5, 13.0])  # one unit
    assert len(drawn(figure, "failed").get_xdata()) == 2
    assert len(drawn(figure, "outside").get_xdata()) == 1
    assert bar_total(figure) == 4
    kinds = [line.get_gid() for line in figure.axes[0].lines]
    assert kinds.count("interrupted") == 1 and kinds.count("reopened") == 1
    assert kinds.count("reconnected") == 1
    assert kinds.count("trace") == 2, "a line runs across the gap between the sections"


def test_runs_of_one_log_with_other_limits_each_get_their_band(tmp_path):
    log = tmp_path / "run.csv"
    log.write_text(TOOL_LOG.replace("# limits: 10m:20m", "# limits: :13m", 2)
                   .replace("# limits: :13m", "# limits: 10m:20m", 1))
    run = plot.load(log)
    assert [l.text for _, l in sorted(run.section_limits.items())] == ["10m:20m", ":13m"]
    figure = plot.render(run, tmp_path / "run.png", name=log.name)
    bands = [c for c in figure.axes[0].collections if c.get_gid() == "limits"]
    assert len(bands) == 2
    assert "limits 10m:20m then :13m" in figure.axes[0].get_title(loc="left")


def panel_log(sections) -> str:
    """A panel's CSV: a run section for each set of limits the page was given."""
    lines = []
    for minute, (limits, values) in enumerate(sections):
        lines += ["# tavrin 1.8.0 panel", f"# start: 2026-03-02T10:0{minute}:00.000+01:00",
                  "# meter: /dev/ttyUSB0 (port 1)", f"# limits: {limits} (band)",
                  "time,value,unit,status,source,verdict"]
        lines += [f"2026-03-02T10:0{minute}:0{n + 1}.000+01:00,{value},mOHM,0,meter,"
                  for n, value in enumerate(values)]
    return "\n".join(lines) + "\n"


def test_a_panel_log_whose_limits_changed_twice_gets_each_section_s_band(tmp_path):
    log = tmp_path / "panel.csv"
    log.write_text(panel_log([("10m:20m", [12, 13]), (":13m", [12.5, 14]), ("12m:", [11, 15])]))
    run = plot.load(log)
    assert [p.section for p in run.points] == [0, 0, 1, 1, 2, 2]
    assert [l.text for _, l in sorted(run.section_limits.items())] == ["10m:20m", ":13m", "12m:"]
    figure = plot.render(run, tmp_path / "panel.png", name=log.name)
    assert len([c for c in figure.axes[0].collections if c.get_gid() == "limits"]) == 3
    assert "limits 10m:20m then :13m then 12m:" in figure.axes[0].get_title(loc="left")
    # The panel keeps its meter open: its later sections began with the limits, not the meter.
    assert [m.text for m in run.marks if m.kind == "reopened"] == ["limits changed"] * 2


def test_a_panel_log_started_again_with_the_same_limits_says_so(tmp_path):
    log = tmp_path / "panel.csv"
    log.write_text(panel_log([("10m:20m", [12, 13]), ("10m:20m", [12.5, 14])]))
    assert [m.text for m in plot.load(log).marks if m.kind == "reopened"] == ["started again"]


def test_labels_of_marks_close_together_take_lines_of_their_own(tmp_path):
    log = tmp_path / "run.csv"
    text = TOOL_LOG.replace("# interrupted: SIGINT at 2026-03-02T10:00:04.500+01:00",
                            "# interrupted: SIGINT at 2026-03-02T10:04:59.800+01:00")
    log.write_text(text)
    figure = plot.render(plot.load(log), tmp_path / "run.png", name=log.name)
    labels = {t.get_gid(): t for t in figure.axes[0].texts}
    interrupted, reopened = labels["interrupted-label"], labels["reopened-label"]
    assert interrupted.xyann[1] != reopened.xyann[1], "the two labels share a line"


def test_constant_readings_make_one_bar_that_shows_on_the_axis(tmp_path):
    log = tmp_path / "run.csv"
    log.write_text(panel_log([("10m:20m", [12.5] * 6)]))
    figure = plot.render(plot.load(log), tmp_path / "run.png", name=log.name)
    bars = [bar for bar in figure.axes[1].patches if bar.get_gid() == "histogram"]
    low, high = figure.axes[0].get_ylim()
    assert len(bars) == 1 and bars[0].get_width() == 6
    assert bars[0].get_height() == pytest.approx((high - low) * 0.02)
    assert bars[0].get_y() < 12.5 < bars[0].get_y() + bars[0].get_height()


def test_the_title_gives_cp_and_cpk_against_the_run_s_limits(tmp_path):
    import statistics
    values = [12.0, 12.4, 12.9, 13.1, 12.6]
    log = tmp_path / "run.csv"
    log.write_text(panel_log([("10m:20m", values)]))
    figure = plot.render(plot.load(log), tmp_path / "run.png", name=log.name)
    mean, sd = statistics.mean(values), statistics.stdev(values)
    cp, cpk = (20 - 10) / (6 * sd), min(20 - mean, mean - 10) / (3 * sd)
    assert f"Cp {cp:.2f}, Cpk {cpk:.2f}" in figure.axes[0].get_title(loc="left")


@pytest.mark.parametrize("text, problem", [
    ("time,value,unit,status\n", "holds no readings"),
    ("12.5,mOHM,0\n", "a row before the column names"),
    ("time,value,unit,status\nyesterday,1,OHM,0\n", "line 2: not a reading"),
])
def test_a_file_that_is_no_log_is_refused_with_the_line(tmp_path, text, problem):
    log = tmp_path / "bad.csv"
    log.write_text(text)
    with pytest.raises(plot.LogFormatError, match=problem):
        plot.load(log)


def run_module(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "tavrin", *args], capture_output=True,
                          text=True, timeout=120)


def test_the_command_draws_a_pymeasure_run_point_for_reading(sim, tmp_path):
    pytest.importorskip("pymeasure", reason="python3-pymeasure is not installed")
    from test_pymeasure import run_log

    results = tmp_path / "log.csv"
    run_log(results, device=sim.path, count=12, interval=0,
            limits=":12m", timeout=TIMEOUT)
    image = tmp_path / "log.png"
    done = run_module("plot", str(results), "-o", str(image), "--size", "800x300")
    assert done.returncode == 0, done.stderr
    assert png_size(image) == (800, 300)
    run = plot.load(results)
    assert run.elapsed and run.simulated and run.limits.text == ":12m"
    assert len(run.readings) == 12 and all(p.verdict == "FAIL" for p in run.points)
    figure = plot.render(run, tmp_path / "again.png")
    assert len(drawn(figure, "readings").get_xdata()) == 12
    assert "[simulated]" in figure.axes[0].get_title(loc="left")


def test_limits_given_to_the_command_judge_every_row_again(tmp_path):
    log = tmp_path / "run.csv"
    log.write_text(TOOL_LOG)
    run = plot.load(log)
    plot.rejudge(run, plot.parse_limits(":22m"))
    assert [p.verdict for p in run.points] == ["PASS", "FAIL", "PASS", "PASS", "PASS", "FAIL"]


@pytest.mark.parametrize("args, status, words", [
    (["plot", "absent.csv"], 1, "cannot read absent.csv"),
    (["plot", "run.csv", "-o", "run.csv"], 1, "would replace the log"),
    (["plot", "run.csv", "--size", "big"], 2, "not WIDTHxHEIGHT"),
    (["plot", "run.csv", "--limits", "20m:10m"], 2, "above the high limit"),
])
def test_the_command_s_refusals(tmp_path, monkeypatch, args, status, words):
    (tmp_path / "run.csv").write_text(TOOL_LOG)
    monkeypatch.chdir(tmp_path)
    done = run_module(*args)
    assert done.returncode == status and words in done.stderr
    assert "Traceback" not in done.stderr


def test_the_readme_s_picture_is_what_the_command_draws(tmp_path):
    page = (REPO / "docs" / "python.md").read_text()
    line = next(l for l in page.splitlines() if l.startswith("python3 -m tavrin plot docs/"))
    args = line.split()[3:]
    picture = REPO / args[args.index("-o") + 1]
    args[args.index("-o") + 1] = str(tmp_path / "picture.png")
    args[1] = str(REPO / args[1])
    done = run_module(*args)
    assert done.returncode == 0, done.stderr
    assert png_size(tmp_path / "picture.png") == png_size(picture)
    run = plot.load(REPO / args[1])
    figure = plot.render(run, tmp_path / "again.png")
    assert len(drawn(figure, "readings").get_xdata()) == len(run.readings) > 0


def test_importing_the_package_needs_neither_pymeasure_nor_matplotlib():
    script = ("import sys; sys.modules['pymeasure'] = None; sys.modules['matplotlib'] = None\n"
              "import tavrin, tavrin.aio, tavrin.plot, tavrin.limits, tavrin.__main__\n"
              "try:\n    import tavrin.pymeasure\nexcept ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert "install python3-pymeasure (Debian) or tavrin[pymeasure]" in done.stdout
