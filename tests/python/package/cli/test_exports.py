"""Excerpts for the write-up and the journal tables, as the command line writes them."""
import warnings

import pandas as pd
import pytest

import lumo
from lumo.cli import command as cli

from sample import CODES, SAMPLE


@pytest.fixture(scope="module")
def with_ids(tmp_path_factory):
    """The sample with a line id column of its own."""
    data = pd.read_csv(SAMPLE)
    data.insert(0, "line", [f"L{i:05d}" for i in range(len(data))])
    path = tmp_path_factory.mktemp("data") / "sample.csv"
    data.to_csv(path, index=False)
    return path, data


def analyze(path, out, *options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert cli.main(["analyze", str(path), "--units", "class", "student", "--conversation",
                         "conversation", "--codes", *CODES, "--quiet", "--seed", "1",
                         "--out", str(out), *options]) == 0


@pytest.mark.parametrize("compare, owners", [
    (["--compare", "class", "Class A", "Class B"], ["Class_A", "Class_B"]), ([], None)])
def test_excerpts_are_the_lines_behind_each_dimension_s_strongest_connection(
        tmp_path, with_ids, compare, owners):
    path, data = with_ids
    analyze(path, tmp_path / "out", "--excerpts", "5", "--line-id", "line", *compare)
    acc = lumo.accumulate(data, units=["class", "student"], conversation="conversation",
                          codes=CODES)
    model = lumo.Model(acc, dims=2, rotation=("class", "Class A", "Class B") if compare
                       else "svd")
    files = sorted((tmp_path / "out" / "excerpts").iterdir())
    assert len(files) == 4                              # 2 dimensions × 2 groups or ends
    for f in files:
        lines = pd.read_csv(f)
        d = lines["dimension"].iloc[0]
        strongest = model.loadings[d].abs().idxmax()
        assert set(lines["connection"]) == {strongest} and 0 < len(lines) <= 5
        # The data's own ids, the window's too, each line one that carries the connection.
        assert (lines["line_id"] == data["line"].iloc[lines["row"]].to_numpy()).all()
        assert all(w.split()[-1] == i for w, i in zip(lines["window_lines"], lines["line_id"]))
        if owners:
            assert any(f.name.endswith(f"-{o}.csv") for o in owners)
        else:
            assert f.name.split("-")[-1].startswith(("low", "high"))
    page = (tmp_path / "out" / "report.html").read_text(encoding="utf-8")
    assert '"label":["L0' in page              # the page names lines by their ids too


def test_the_journal_tables_are_written_beside_the_report(tmp_path):
    analyze(SAMPLE, tmp_path / "out", "--compare", "class", "Class A", "Class B")
    tables = tmp_path / "out" / "tables"
    assert {p.name for p in tables.iterdir()} >= {"compare.csv", "compare.tex",
                                                   "intervals.csv", "tables.html"}
    compare = pd.read_csv(tables / "compare.csv")
    stats = pd.read_csv(tmp_path / "out" / "stats.csv")
    pd.testing.assert_series_equal(compare["p"], stats["p"], check_names=False)
    assert "tables/compare.tex" in (tmp_path / "out" / "report.md").read_text()


def test_every_figure_has_its_caption(tmp_path):
    analyze(SAMPLE, tmp_path / "out", "--compare", "class", "Class A", "Class B", "--time",
            "session")
    captions = (tmp_path / "out" / "captions.md").read_text(encoding="utf-8")
    figures = sorted(p.stem for p in (tmp_path / "out" / "figures").iterdir())
    heads = sorted(line[len("## figures/"):] for line in captions.splitlines()
                   if line.startswith("## figures/"))
    assert heads == figures == ["difference", "over-time", "points", "trajectories"]
    assert "(n = 8)" in captions and "—" not in captions


def test_window_sensitivity_from_the_command_line(tmp_path, capsys):
    analyze(SAMPLE, tmp_path / "out", "--compare", "class", "Class A", "Class B",
            "--sensitivity", "1", "all")
    out = tmp_path / "out"
    table = pd.read_csv(out / "tables" / "sensitivity.csv")
    assert list(dict.fromkeys(table["window"].astype(str))) == ["1", "whole conversation", "4"]
    report = (out / "report.md").read_text(encoding="utf-8")
    assert "## Window sensitivity (d1)" in report and "The difference on d1 " in report
    assert (out / "figures" / "sensitivity.png").stat().st_size > 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status = cli.main(["analyze", str(SAMPLE), "--units", "class", "student",
                           "--conversation", "conversation", "--codes", *CODES, "--quiet",
                           "--sensitivity", "two", "--out", str(tmp_path / "bad")])
    assert status == 2
    assert capsys.readouterr().err.strip() == ("lumo: error: --sensitivity: expected window "
                                               "lengths such as 1 2 4 8 all, got 'two'")
