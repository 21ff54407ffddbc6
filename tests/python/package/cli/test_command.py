"""The lumo command line, end to end on the sample file."""
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.stats.inference import COMPARE_COLUMNS

from sample import CODES, SAMPLE
ARGS = ["analyze", str(SAMPLE), "--units", "class", "student", "--conversation", "conversation",
        "--codes", *CODES]


def run(args, cwd):
    """The console script as a user runs it (a fresh process, -P as installed)."""
    return subprocess.run([sys.executable, "-P", "-m", "lumo.cli", *args], capture_output=True,
                          text=True, cwd=cwd, timeout=300)


def test_analyze_writes_every_output(tmp_path):
    out = tmp_path / "result"
    res = run(ARGS + ["--compare", "class", "Class A", "Class B", "--time", "session",
                      "--out", str(out)], tmp_path)
    assert res.returncode == 0, res.stderr
    for name in ["networks.csv", "points.csv", "nodes.csv", "stats.csv", "report.md",
                 "figures/points.png", "figures/difference.png", "figures/trajectories.png"]:
        assert (out / name).stat().st_size > 0, name
    networks = pd.read_csv(out / "networks.csv")
    assert list(networks.columns[:3]) == ["class", "student", "Question & Hypothesis"]
    assert networks.shape == (16, 2 + 45)
    points = pd.read_csv(out / "points.csv")
    assert list(points.columns) == ["class", "student", "d1", "d2"]
    assert list(pd.read_csv(out / "nodes.csv").columns) == ["code", "d1", "d2"]
    stats = pd.read_csv(out / "stats.csv")
    # The permutation test the rotation built from the classes needs, with its resolution.
    columns = list(COMPARE_COLUMNS)
    columns[columns.index("p"):columns.index("p")] = ["p_perm", "p_min"]
    assert list(stats.columns) == ["table", "dimension", *columns]
    assert set(stats["table"]) == {"compare"}
    report = (out / "report.md").read_text()
    assert report in res.stdout
    for line in ["4,800 coded lines in 12 conversations", "Graph ⊂ Data: 100%",
                 "## class: Class A vs Class B", "## Trajectories over session"]:
        assert line in report
    # The files agree with the Python interface.
    acc = lumo.accumulate(lumo.read_coded(SAMPLE), units=["class", "student"],
                          conversation="conversation", codes=CODES)
    model = lumo.Model(acc, rotation=("class", "Class A", "Class B"))
    pd.testing.assert_frame_equal(points, model.points.reset_index(), check_exact=False,
                                  rtol=1e-15)


@pytest.mark.parametrize("change, message", [
    (lambda a: ["--units" if x == "--units" else ("speaker" if x == "student" else x) for x in a],
     "--units: column 'speaker' not found"),
    (lambda a: [str(SAMPLE.with_name("missing.csv")) if x == str(SAMPLE) else x for x in a],
     "no such file"),
    (lambda a: a + ["--compare", "class", "Class A", "Class Z"], "group 'Class Z' not found"),
    (lambda a: a + ["--permutations", "10"], "--permutations needs --compare"),
])
def test_bad_input_is_one_line_exit_2_and_nothing_written(tmp_path, change, message):
    out = tmp_path / "out"
    res = run(change(ARGS) + ["--out", str(out)], tmp_path)
    assert res.returncode == 2
    assert res.stderr.count("\n") == 1 and res.stderr.startswith("lumo: error: ")
    assert message in res.stderr and "Traceback" not in res.stderr
    assert not out.exists() and list(tmp_path.iterdir()) == []


def test_help_and_argument_errors(tmp_path):
    res = run(["analyze", "--help"], tmp_path)
    assert res.returncode == 0 and "--window N" in res.stdout and "--compare COL A B" in res.stdout
    res = run(ARGS + ["--window", "zero"], tmp_path)
    assert res.returncode == 2 and "expected a whole number ≥ 1 or 'all', got 'zero'" in res.stderr


def small_file(tmp_path, name="lines.csv", header="unit,conv,A,B,C", **options):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"unit": rng.choice(["ana", "zoë", "li", "kai"], 80),
                          "conv": rng.integers(0, 5, 80),
                          **{c: rng.integers(0, 2, 80) for c in "ABC"}})
    path = tmp_path / name
    frame.to_csv(path, index=False, **options)
    path.write_bytes(path.read_bytes().replace(b"unit,conv,A,B,C", header.encode(), 1))
    return path


SMALL = ["--units", "unit", "--conversation", "conv", "--codes", "A", "B", "C"]


@pytest.mark.parametrize("header, args, message", [
    ("unit,conv,A,B,A", [], "lines.csv: the header names column 'A' twice"),
    ("unit,conv,A,B,A & B", ["--codes", "A", "B", "A & B"],
     "--codes: the connection of 'A' and 'B' is named 'A & B', like the code 'A & B'"),
    (None, ["--scheduler", "not an address"], "--scheduler: expected an address like"),
    (None, ["--compare", "unit", "ana", "li", "--permutations", "9", "--seed", "-1"],
     "--seed: expected a whole number ≥ 0, got -1"),
    (None, ["--time", "A"], "--time: column 'A' is a code column"),
    (None, ["--encoding", "ascii"], "lines.csv: not readable as ascii"),
    (None, ["--bogus"], "unrecognized arguments: --bogus"),
    (None, ["--units"], "--units: expected at least one argument"),
    (None, ["--plot-dims", "d1", "d3"], "--plot-dims: expected two different dimensions of the "
                                        "model (d1, d2), got ('d1', 'd3')"),
    (None, ["--min-share", "1"], "--min-share: expected a number in [0, 1), got '1'"),
    (None, ["--format", "gif"], "--format: invalid choice: 'gif'"),
    (None, ["--by", "conv"], "--by: column 'conv' is not constant within every unit"),
    (None, ["--dims", "1"], "--dims: the figures show two dimensions of the model; give 2 or "
                            "more, got 1"),
    (None, ["--codes", "A", "B"], "--codes: two codes make one connection"),
])
def test_input_errors_are_one_line_naming_the_file_or_option(tmp_path, header, args, message):
    path = small_file(tmp_path, header=header or "unit,conv,A,B,C")
    out = tmp_path / "out"
    res = run(["analyze", path.name, *SMALL, *args, "--out", str(out)], tmp_path)
    assert (res.returncode, res.stdout) == (2, "")
    assert res.stderr.count("\n") == 1 and res.stderr.startswith("lumo: error: ")
    assert message in res.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lines.csv"]


def test_missing_options_are_one_line(tmp_path):
    res = run(["analyze", "lines.csv"], tmp_path)
    assert res.returncode == 2
    assert res.stderr == ("lumo: error: the following arguments are required: --units, "
                          "--conversation, --codes\n")


@pytest.mark.parametrize("options, note", [
    (dict(sep=";"), "lines.csv: columns separated by ';'"),
    (dict(encoding="latin-1"), "lines.csv: read as cp1252 (it is not UTF-8)"),
])
def test_other_separators_and_encodings_are_read_and_said(tmp_path, options, note):
    (tmp_path / "plain").mkdir()
    plain = small_file(tmp_path / "plain")
    path = small_file(tmp_path, **options)
    res = run(["analyze", path.name, *SMALL, "--quiet", "--out", "out"], tmp_path)
    assert res.returncode == 0, res.stderr
    assert res.stderr == f"lumo: note: {note}\n"
    pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "out" / "networks.csv"),
                                  lumo.accumulate(lumo.read_coded(plain), units="unit",
                                                  conversation="conv", codes=list("ABC"))
                                  .networks.reset_index(), check_names=False)
    given = ["--sep", ";"] if "sep" in options else ["--encoding", "latin-1"]
    res = run(["analyze", path.name, *SMALL, *given, "--quiet", "--out", "again"], tmp_path)
    assert (res.returncode, res.stderr) == (0, "")


# A run whose computation gets a SIGINT that the library swallows (as a
# callback of a cluster may): the run must still stop, say so, and write nothing.
SWALLOWED = """
import os, signal, sys
import lumo.cli.command as cli
real = cli.run_analysis
def interrupted(*args, **kwargs):
    result = real(*args, **kwargs)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(10 ** 6):
            pass
    except KeyboardInterrupt:
        pass
    return result
cli.run_analysis = interrupted
sys.exit(cli.main(sys.argv[1:]))
"""


def test_an_interrupt_stops_the_run_even_when_swallowed(tmp_path):
    path = small_file(tmp_path)
    res = subprocess.run([sys.executable, "-P", "-c", SWALLOWED, "analyze", path.name, *SMALL,
                          "--out", "out"], capture_output=True, text=True, cwd=tmp_path,
                         timeout=300)
    assert (res.returncode, res.stderr, res.stdout) == (130, "lumo: interrupted\n", "")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["lines.csv"]


@pytest.mark.parametrize("preset", [{}, {"MIMALLOC_PURGE_DELAY": "50",
                                     "OPENBLAS_THREAD_TIMEOUT": "28"}])
def test_the_command_sets_up_the_allocators_before_they_load_and_the_users_settings_stand(
        preset):
    names = ("OPENBLAS_THREAD_TIMEOUT", "MIMALLOC_ARENA_EAGER_COMMIT", "MIMALLOC_PURGE_DELAY")
    code = ("import os, sys; from lumo.cli import console as _console; _console.prepare_process(); "
            f"print([os.environ.get(n) for n in {names!r}], "
            "[m for m in ('numpy', 'pyarrow') if m in sys.modules])")
    env = {k: v for k, v in os.environ.items() if k not in names} | preset
    res = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                         env=env, timeout=120)
    assert res.returncode == 0, res.stderr
    expected = [preset.get("OPENBLAS_THREAD_TIMEOUT", "4"), "0",
                preset.get("MIMALLOC_PURGE_DELAY", "0")]
    assert res.stdout.strip() == f"{expected!r} []"        # nothing loaded yet


# An interrupt raised inside a finalizer (the handler ran while an object was freed):
# Python drops it; the command raises it again in the code that was running.
DROPPED_INTERRUPT = """
import sys, threading, time
from lumo.cli import command as cli
cli.signal.signal(cli.signal.SIGINT, cli.Run().on_interrupt)
sys.unraisablehook = cli._unraisable
class Freed:
    def __del__(self):
        raise KeyboardInterrupt
where = sys.argv[1]
try:
    if where == "main thread":
        Freed()
    else:
        threading.Thread(target=Freed).start()
    start = time.monotonic()
    while time.monotonic() - start < 10:
        time.sleep(0.001)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
"""


IN_PROCESS = r"""
import logging, signal, sys, warnings
from lumo.cli import command as cli
mine = lambda signum, frame: None
signal.signal(signal.SIGINT, mine)
before = (warnings.showwarning, sys.unraisablehook,
          [logging.getLogger(n).level for n in cli.QUIET_LOGGERS])
state = lambda: {n: repr(v) for n, v in vars(cli).items() if isinstance(v, (list, dict, set))}
state_before = state()
for out in ("a", "b", "c"):
    assert cli.main(sys.argv[1:] + ["--quiet", "--out", out]) == 0
assert cli.main(["analyze", "missing.csv", "--units", "u", "--conversation", "c",
                 "--codes", "x", "y"]) == 2
after = (warnings.showwarning, sys.unraisablehook,
         [logging.getLogger(n).level for n in cli.QUIET_LOGGERS])
assert after == before, (before, after)
assert signal.getsignal(signal.SIGINT) is mine
assert state() == state_before, 'module state left behind by a run'
warnings.warn("the host's own warning")
"""


def test_the_command_called_from_python_leaves_the_process_as_it_was(tmp_path):
    # The interrupt handler, how warnings and unraisable exceptions are shown, and
    # what a run keeps in the module all come back, after runs that worked and failed.
    res = subprocess.run([sys.executable, "-P", "-c", IN_PROCESS, *ARGS], cwd=tmp_path,
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stderr
    assert "UserWarning: the host's own warning" in res.stderr
    assert "lumo: warning: the host" not in res.stderr


@pytest.mark.parametrize("where", ["main thread", "another thread"])
def test_an_interrupt_dropped_in_a_finalizer_is_raised_again_without_noise(where):
    res = subprocess.run([sys.executable, "-P", "-c", DROPPED_INTERRUPT, where],
                         capture_output=True, text=True, timeout=60)
    assert (res.stdout, res.stderr) == ("interrupted\n", "")


@pytest.mark.parametrize("delay", [0.2, 0.5, 1.0, 1.5])
def test_an_interrupt_at_any_moment_is_one_line_and_exit_130(tmp_path, delay):
    """From the first instant (while Python loads the package) to the end."""
    import signal
    import time
    out = tmp_path / "out"
    proc = subprocess.Popen(
        [sys.executable, "-P", "-c", "import sys; from lumo.cli.console import main; sys.exit(main())",
         *ARGS, "--compare", "class", "Class A", "Class B", "--time", "session",
         "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        cwd=tmp_path)
    time.sleep(delay)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=120)
    if proc.returncode == 0:                      # finished before the interrupt came
        return
    assert proc.returncode == 130 and stderr == "lumo: interrupted\n", stderr
    assert not out.exists()


def test_warnings_are_one_line_each_and_the_run_goes_on(tmp_path):
    lines = pd.read_csv(SAMPLE)
    lines.loc[lines["student"] == "B08", CODES] = 0           # a student who never connects
    path = tmp_path / "lines.csv"
    lines.to_csv(path, index=False)
    res = run([a if a != str(SAMPLE) else str(path) for a in ARGS]
              + ["--compare", "class", "Class A", "Class B", "--out", str(tmp_path / "out"),
                 "--quiet"], tmp_path)
    assert res.returncode == 0, res.stderr
    warned = [x for x in res.stderr.splitlines() if x]
    assert warned and all(x.startswith("lumo: warning: ") for x in warned), res.stderr
    assert any("B08" in x for x in warned)


def test_figures_are_written_in_every_format_asked_at_the_dpi_asked(tmp_path):
    res = run(ARGS + ["--dims", "3", "--time", "session", "--by", "class", "--labels",
                      "--plot-dims", "d1", "d3", "--min-share", "0.5", "--format", "png", "svg",
                      "pdf", "--dpi", "100", "--quiet", "--out", "out"], tmp_path)
    assert res.returncode == 0, res.stderr
    figures = tmp_path / "out" / "figures"
    magic = {"png": b"\x89PNG", "svg": b"<?xml", "pdf": b"%PDF"}
    assert sorted(p.name for p in figures.iterdir()) == sorted(
        f"{name}.{fmt}" for name in ("points", "network", "trajectories", "over-time")
        for fmt in magic)
    for path in figures.iterdir():
        assert path.read_bytes().startswith(magic[path.suffix[1:]]), path.name
    # PNG width: the journal column (3.5 in) or page (7 in) at the dpi asked.
    for name, inches in [("points", 3.5), ("network", 7.0), ("trajectories", 3.5),
                         ("over-time", 3.5)]:
        header = (figures / f"{name}.png").read_bytes()[16:20]
        assert int.from_bytes(header, "big") == inches * 100
    svg = (figures / "network.svg").read_text()
    assert "d3 (" in svg and "not drawn: 10 of 45" in svg and "A01" in (figures / "points.svg").read_text()


def test_a_group_of_one_unit_gets_figures_without_its_interval(tmp_path):
    path = small_file(tmp_path)
    res = run(["analyze", path.name, *SMALL, "--compare", "unit", "ana", "li", "--time", "conv",
               "--quiet", "--format", "svg", "--out", "out"], tmp_path)
    assert res.returncode == 0, res.stderr
    assert "Traceback" not in res.stderr
    points = (tmp_path / "out" / "figures" / "points.svg").read_text()
    assert "a group of one unit has no interval" in points
    for name in ("difference", "trajectories"):
        assert (tmp_path / "out" / "figures" / f"{name}.svg").stat().st_size > 0


@pytest.mark.parametrize("free_each", [False, True])
def test_the_pngs_written_are_what_savefig_draws(tmp_path, monkeypatch, free_each):
    import gc
    from matplotlib.figure import Figure
    from PIL import Image
    from lumo.cli import command as cli
    args = cli.build_parser().parse_args(
        ARGS + ["--compare", "class", "Class A", "Class B", "--time", "session", "--labels",
                "--dpi", "120", "--out", str(tmp_path / "unused")])
    result = cli.run_analysis(
        str(SAMPLE), "lumo analyze", units=args.units, conversation=args.conversation,
        codes=args.codes, window=args.window, model=args.model, alpha=args.alpha,
        weighted=args.weighted, dims=args.dims, compare=args.compare, time=args.time)
    options = cli.figure_options(args)
    makers, alive = cli._figure_makers, []

    def counted(*a):
        # How many figures are still about as each one is started.
        return [(name, lambda make=make: alive.append(
            sum(isinstance(o, Figure) for o in gc.get_objects())) or make())
            for name, make in makers(*a)]

    monkeypatch.setattr(cli, "_figure_makers", counted)
    gc.collect()
    asked = []
    cli.save_figures(result, options,
                     lambda name: asked.append(name) or str(tmp_path / name.split("/")[1]),
                     free_each=free_each)
    assert asked == ["figures/points.png", "figures/difference.png", "figures/trajectories.png",
                     "figures/over-time.png"]
    if free_each:                       # each one gone before the next is drawn
        assert alive == [0, 0, 0, 0]
    for name, fig in cli.figures_of(result, options):
        with lumo.plot.style():
            fig.savefig(tmp_path / f"{name}-savefig.png", dpi=120)
        written, drawn = (Image.open(tmp_path / f"{name}{end}.png") for end in ("", "-savefig"))
        assert written.info["dpi"] == pytest.approx(drawn.info["dpi"])
        np.testing.assert_array_equal(np.asarray(written), np.asarray(drawn))


@pytest.mark.parametrize("fork, loaded", [(True, ["False", "False", "False"]),
                                          (False, ["False", "True", "True"])])
def test_the_command_line_loads_matplotlib_early_and_never_pyplot(tmp_path, fork, loaded):
    # A fresh process: pyplot (its backend choice and figure registry) is not needed to
    # write files. A forked child loads matplotlib and draws, so this process never loads
    # it; without a child matplotlib is imported on a thread while the numbers are made.
    argv = ARGS + ["--compare", "class", "Class A", "Class B", "--quiet", "--out", "out"]
    code = ("import sys, threading; from lumo.cli import command as cli; from lumo.cli import child as _child; "
            + ("" if fork else "_child.can_fork = lambda *a, **k: False; ")
            + "seen = []; start = threading.Thread.start; "
            "threading.Thread.start = lambda t: (seen.append(t.name), start(t))[1]; "
            f"code = cli.main({argv!r}); "
            "print(code, 'matplotlib.pyplot' in sys.modules, 'matplotlib.figure' in sys.modules, "
            "'lumo-preload-matplotlib' in seen)")
    res = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["0", *loaded]
    assert (tmp_path / "out" / "figures" / "difference.png").stat().st_size > 0


def test_labels_for_more_units_than_can_be_named_stop_before_anything_is_written(
        tmp_path, monkeypatch, capsys):
    # Placing thousands of names took hours; the run says so before it writes.
    from lumo.cli import command as cli
    monkeypatch.setattr(lumo.plot.figures, "MAX_LABELS", 15)          # the sample has 16 units
    out = tmp_path / "out"
    assert cli.main(ARGS + ["--labels", "--out", str(out)]) == 2
    assert capsys.readouterr().err == ("lumo: error: --labels: 16 units are too many to name "
                                       "in one figure (at most 15); leave out --labels\n")
    assert not out.exists() and not list(tmp_path.iterdir())


def test_the_analysis_runs_on_a_thread_of_its_own_and_its_errors_reach_the_caller():
    import threading
    from lumo.cli import command as cli
    assert cli.on_own_thread(lambda a, b=0: (threading.current_thread().name, a + b),
                             1, b=2) == ("lumo-analysis", 3)
    with pytest.raises(KeyError, match="missing"):
        cli.on_own_thread(lambda: {}["missing"])


# The command line in a fresh process, counting the children it forks.
COUNTED = """
import sys
from lumo.cli import child as _child
from lumo.cli import command as cli
real, forks = _child.start, []
_child.start = lambda *a, **k: forks.append(1) or real(*a, **k)
code = cli.main(sys.argv[1:])
print("forks", len(forks))
sys.exit(code)
"""


def test_figures_drawn_by_a_child_equal_those_drawn_in_process(tmp_path, monkeypatch):
    from lumo.cli import child as _child
    from lumo.cli import command as cli
    args = ARGS + ["--compare", "class", "Class A", "Class B", "--time", "session", "--quiet",
                   "--format", "png", "svg", "--seed", "5"]
    res = subprocess.run([sys.executable, "-P", "-c", COUNTED, *args, "--out", "forked"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert (res.returncode, res.stderr, res.stdout) == (0, "", "forks 1\n")
    monkeypatch.setattr(_child, "can_fork", lambda *a, **k: False)
    monkeypatch.chdir(tmp_path)
    assert cli.main(args + ["--out", "here"]) == 0
    forked, here = tmp_path / "forked", tmp_path / "here"
    names = sorted(p.relative_to(here).as_posix() for p in here.rglob("*") if p.is_file())
    assert names == sorted(p.relative_to(forked).as_posix() for p in forked.rglob("*")
                           if p.is_file())
    # An SVG holds its save time and clip-path and marker ids salted per process.
    undated = lambda b: re.sub(rb"<dc:date>[^<]*</dc:date>|\b[a-z][0-9a-f]{10}\b", b"", b)
    for name in names:
        if name not in ("report.html", "report.md", "lumo-manifest.json"):   # they hold --out
            assert (undated((forked / name).read_bytes())
                    == undated((here / name).read_bytes())), name
    # The run's time is in it too: the two runs may fall either side of a minute.
    unrun = lambda text: re.sub(r"Run \d{4}-\d\d-\d\d \d\d:\d\d", "Run", text)
    assert (unrun((forked / "report.md").read_text().replace("forked", "here"))
            == unrun((here / "report.md").read_text()))


def test_schedulers_that_cannot_be_used_are_one_line_errors(tmp_path, monkeypatch, capsys):
    # A scheduler that accepts the connection and never answers, one that needs TLS
    # settings lumo does not have, and one inside another process's memory.
    import socket
    import threading
    from lumo.cli import command as cli
    pytest.importorskip("distributed")
    silent = socket.create_server(("127.0.0.1", 0))
    port = silent.getsockname()[1]
    accepted = []
    threading.Thread(target=lambda: accepted.append(silent.accept()), daemon=True).start()
    monkeypatch.setattr(cli, "ANSWER_SECONDS", 1)
    monkeypatch.chdir(tmp_path)
    for address, message in [(f"tcp://127.0.0.1:{port}", "did not answer within 1 s"),
                             (f"tls://127.0.0.1:{port}", "needs TLS settings"),
                             ("inproc://abc", "names a scheduler inside one Python process")]:
        assert cli.main(ARGS + ["--quiet", "--scheduler", address]) == 2
        err = capsys.readouterr().err
        assert err.startswith("lumo: error: --scheduler: ") and message in err, err
        assert err.count("\n") == 1
    assert not (tmp_path / "lumo-output").exists()
    silent.close()


@pytest.mark.parametrize("rows, message", [
    ([("ana", 1, 0, 0, 0), ("li", 1, 0, 0, 0), ("kai", 2, 0, 0, 0)],
     "--units: at least 2 units with a connection are needed; the data have 3 unit(s), 3 of "
     "them with an empty network"),
    ([("ana", 1, 1, 1, 0)], "--units: at least 2 units with a connection are needed; the data "
                            "have 1 unit(s)"),
])
def test_too_few_units_say_what_the_data_have(tmp_path, rows, message):
    path = tmp_path / "lines.csv"
    pd.DataFrame(rows, columns=["unit", "conv", "A", "B", "C"]).to_csv(path, index=False)
    res = run(["analyze", path.name, *SMALL, "--quiet", "--out", "out"], tmp_path)
    assert res.returncode == 2 and res.stderr.startswith(f"lumo: error: {message}"), res.stderr
    assert res.stderr.count("\n") == 1


@pytest.mark.parametrize("name, warned", [("=HYPERLINK(\"http://x\")", True), ("@SUM(A1)", True),
                                          ("-2+3", True), ("+cmd", True), ("-3", False),
                                          ("ana", False)])
def test_values_a_spreadsheet_would_run_are_written_as_they_are_and_warned(tmp_path, name,
                                                                           warned):
    path = small_file(tmp_path)
    frame = pd.read_csv(path)
    frame["unit"] = frame["unit"].replace({"ana": name})
    frame.to_csv(path, index=False)
    res = run(["analyze", path.name, *SMALL, "--quiet", "--out", "out"], tmp_path)
    assert res.returncode == 0, res.stderr
    assert ("a spreadsheet would run them as formulas" in res.stderr) == warned
    assert name in set(pd.read_csv(tmp_path / "out" / "networks.csv", dtype=str)["unit"])


# Every design option with two and with three compared groups, on a study of three
# conditions given to teams: each combination runs to the end.
DESIGN_RUNS = [
    [], ["--directed"], ["--time", "phase"], ["--cluster", "team"], ["--covariates", "pretest"],
    ["--directed", "--time", "phase", "--cluster", "team", "--covariates", "pretest"],
]


@pytest.fixture(scope="module")
def study_file(tmp_path_factory):
    from designs import study_lines
    path = tmp_path_factory.mktemp("study") / "study.csv"
    study_lines(teams_per_condition=2, speakers=3, lines=12).to_csv(path, index=False)
    return path


@pytest.mark.parametrize("groups", [["condition", "control", "scaffolded"], ["condition"]],
                         ids=["two groups", "three groups"])
@pytest.mark.parametrize("options", DESIGN_RUNS, ids=[" ".join(o) or "plain" for o in DESIGN_RUNS])
def test_every_design_option_runs_with_two_and_three_groups(tmp_path, study_file, groups,
                                                             options):
    from designs import DESIGN_CODES
    from lumo.cli import command as cli
    out = tmp_path / "out"
    argv = ["analyze", str(study_file), "--units", "team", "student", "--conversation", "talk",
            "--codes", *DESIGN_CODES, "--compare", *groups, *options, "--quiet", "--out",
            str(out)]
    assert cli.main(argv) == 0
    report = (out / "report.md").read_text()
    assert "## Files" in report
    if "--directed" in options:
        assert "## Directed connections" in report
    stats = pd.read_csv(out / "stats.csv")
    assert len(stats) > 0
