"""The lumo command line, end to end on the sample file."""
import pathlib
import subprocess
import sys

import pandas as pd
import pytest

import lumo
from lumo.stats import COMPARE_COLUMNS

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
    assert list(stats.columns) == ["dimension", *COMPARE_COLUMNS]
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
