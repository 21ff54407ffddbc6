"""Journal tables: one tidy table per computed table, as CSV that reads back to every digit,
booktabs LaTeX and one HTML page a word processor opens."""
import importlib
import re
import warnings
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest

from designs import DESIGN_CODES, study_lines
from lumo.cli.analysis import run_analysis
from lumo.report.tables import apa_p, journal_tables, latex_escape, print_number, tidy_frame, \
    write_journal_tables

# A group whose name LaTeX would read as a column break and a subscript.
ODD = "a & b_c"

DESIGNS = {
    "two groups": (dict(compare=["condition", ODD, "scaffolded"]), ["compare", "connections", "intervals"]),
    "clustered": (dict(compare=["condition", ODD, "scaffolded"], cluster="team"),
                  ["compare", "connections", "intervals"]),
    "k groups, clusters, covariates": (
        dict(compare=["condition"], cluster="team", covariates=["pretest"]),
        ["omnibus", "pairwise", "intervals", "regress"]),
    "paired": (dict(units=("team", "student", "phase"), compare=["phase", "pre", "post"],
                    pair="student"), ["compare", "connections", "intervals"]),
    "trajectory": (dict(compare=["condition"], time="session"),
                   ["omnibus", "pairwise", "intervals", "trajectory_means", "trajectory_fits",
                    "trajectory_distances"]),
}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    lines = study_lines(teams_per_condition=2)
    lines["condition"] = lines["condition"].replace({"control": ODD})
    # Six time steps per speaker: enough for the trajectories to fit curves and lags.
    lines["session"] = lines["phase"] + (np.arange(len(lines)) % 30 // 10).astype(str)
    out = {}
    for name, (kwargs, _) in DESIGNS.items():
        kwargs = dict(kwargs)
        units = list(kwargs.pop("units", ("team", "student")))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            analysis = run_analysis(lines, "", units=units, conversation=["talk"],
                                    codes=DESIGN_CODES, window=4, model="window", alpha=0.1,
                                    weighted=False, dims=2, permutations=9, seed=1, **kwargs)
        tables = journal_tables(analysis)
        folder = tmp_path_factory.mktemp("tables")
        out[name] = analysis, tables, folder, write_journal_tables(tables, folder)
    return out


@pytest.fixture(params=list(DESIGNS))
def design(request, written):
    return (request.param, *written[request.param])


def raw_tables(analysis):
    """The result tables with their index as columns, as pandas gives them."""
    frames = {}
    for r in analysis.results:
        if r.name == "trajectories":
            frames.update({f"trajectory_{k}": getattr(r.table, k)
                           for k in ("means", "fits", "distances")})
        else:
            frames[r.table_name or r.name] = r.table
    return {k: f.reset_index(drop=f.index.names == [None]) for k, f in frames.items()}


def importable(name):
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True


def test_every_computed_table_is_tidy_and_has_its_files(design):
    name, analysis, tables, folder, files = design
    keys = DESIGNS[name][1]
    assert list(tables) == keys
    docx = ["tables.docx"] if importable("docx") else []
    assert files == [f"{k}.{ext}" for k in keys for ext in ("csv", "tex")] + ["tables.html"] \
        + docx
    assert all((folder / f).is_file() for f in files)
    for key, raw in raw_tables(analysis).items():
        tidy = tables[key]
        present = [c for c in raw.columns if raw[c].replace("", np.nan).notna().any()]
        assert list(tidy.columns) == present
        for column in tidy.columns:
            kind = tidy[column].dtype
            if column in ("n", "n_a", "n_b", "n_pairs", "k", "clusters_a", "clusters_b",
                          "lag_pairs", "n_left_out", "steps", "best_lag"):
                assert pd.api.types.is_integer_dtype(kind), (key, column, kind)
            if column == "tested":
                assert pd.api.types.is_bool_dtype(kind)
            if pd.api.types.is_float_dtype(kind):
                np.testing.assert_array_equal(tidy[column], raw[column])


def test_tidy_frame_of_a_small_table(tmp_path):
    frame = pd.DataFrame({"clusters_a": [3.0, np.nan], "t": [1.5, np.nan],
                          "gone": [np.nan, np.nan], "test": ["", ""], "note": ["x", ""],
                          "flag": [True, None]},
                         index=pd.Index(["d1", "d2"], name="dimension"))
    want = pd.DataFrame({"dimension": ["d1", "d2"],
                         "clusters_a": pd.array([3, None], dtype="Int64"), "t": [1.5, np.nan],
                         "note": ["x", np.nan],
                         "flag": pd.array([True, None], dtype="boolean")})
    tidy = tidy_frame(frame)
    pd.testing.assert_frame_equal(tidy, want, check_dtype=False)
    assert tidy["clusters_a"].dtype == "Int64"
    # A count with a missing value is still written as an integer.
    assert write_journal_tables({"small": tidy}, tmp_path)[0] == "small.csv"
    assert (tmp_path / "small.csv").read_text().splitlines() == [
        "dimension,clusters_a,t,note,flag", "d1,3,1.5,x,True", "d2,,,,"]


def test_csv_reads_back_every_digit_and_integers_as_integers(design):
    _, _, tables, folder, _ = design
    for key, tidy in tables.items():
        # pandas' own reading, which types each column by its text: a count written "3.0"
        # would come back as a float column.
        back = pd.read_csv(folder / f"{key}.csv", dtype_backend="numpy_nullable")
        want = pd.DataFrame({c: tidy[c].astype(nullable(tidy[c].dtype)) for c in tidy})
        pd.testing.assert_frame_equal(back, want, check_exact=True)


def nullable(kind):
    """The dtype pandas' nullable reading gives a column of this dtype's values."""
    types = pd.api.types
    return ("boolean" if types.is_bool_dtype(kind) else "Int64" if types.is_integer_dtype(kind)
            else "Float64" if types.is_float_dtype(kind) else "string")


def unescaped_split(line):
    return re.split(r"(?<!\\)&", line.removesuffix(r"\\").strip())


def test_latex_has_booktabs_rules_and_escapes_text(design):
    name, _, tables, folder, _ = design
    for key, tidy in tables.items():
        text = (folder / f"{key}.tex").read_text(encoding="utf-8")
        lines = text.splitlines()
        top, mid, bottom = (lines.index(rule) for rule in
                            (r"\toprule", r"\midrule", r"\bottomrule"))
        assert top < mid < bottom and text.count(r"\midrule") == 1
        head, body = lines[top + 1], lines[mid + 1:bottom]
        assert [c.strip() for c in unescaped_split(head)] == \
            [c.replace("_", r"\_") for c in tidy.columns]
        # Every row splits into its cells: no text's "&" reads as a column break.
        assert len(body) == len(tidy)
        assert all(len(unescaped_split(row)) == tidy.shape[1] for row in body)
        if "condition" in tidy.columns and ODD in set(tidy["condition"]):
            assert any(row.startswith(r"a \& b\_c & ") for row in body)
    if name == "two groups":
        caption = next(line for line in (folder / "compare.tex").read_text().splitlines()
                       if line.startswith(r"\caption"))
        assert r"condition: a \& b\_c, scaffolded" in caption


def test_latex_escapes_every_reserved_character():
    assert latex_escape("[1] & % $ # _ { } ~ ^ \\ <> |\nx") == (
        r"{}[1] \& \% \$ \# \_ \{ \} \textasciitilde{} \textasciicircum{} \textbackslash{} "
        r"{$<$}{$>$} \textbar{} x")


@pytest.mark.parametrize("p, shown", [
    (0.0004, "< .001"), (0.0009999, "< .001"), (0.001, ".001"), (0.0421, ".042"),
    (0.05, ".050"), (0.999, ".999"), (0.9994, "> .999"), (1.0, "> .999"), (np.nan, "—"),
    (None, "—"),
])
def test_apa_p(p, shown):
    assert apa_p(p) == shown
    assert print_number(p, "p_holm") == print_number(p, "lmm_p") == shown


@pytest.mark.parametrize("x, column, shown", [
    (12.0, "n_a", "12"), (np.int64(1999), "n", "1,999"), (pd.NA, "clusters_a", "—"),
    (-0.680556, "r", "-.681"), (0.763063, "epsilon_sq", ".763"), (2.0, "df1", "2"),
    (21.476401, "df", "21.48"), (-0.134758, "mean_a", "-0.135"), (1.39e-17, "mean_diff", "0.000"),
    (-1e-9, "mean_diff", "0.000"), (5.159235, "cohens_d", "5.159"),
    (137.1836, "lmm_chi2", "137.18"),
    (12345.6, "U", "12,346"), (True, "tested", "yes"), (ODD, "group_a", ODD),
    (np.nan, "t", "—"),
])
def test_print_number(x, column, shown):
    assert print_number(x, column) == shown


class Tables(HTMLParser):
    """The captions and cell texts of every <table> of a page."""
    def __init__(self):
        super().__init__()
        self.tables, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables.append({"caption": "", "rows": []})
        elif tag == "tr":
            self.tables[-1]["rows"].append([])
        elif tag in ("th", "td", "caption"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("th", "td"):
            self.tables[-1]["rows"][-1].append(self.cell)
        elif tag == "caption":
            self.tables[-1]["caption"] = self.cell
        if tag in ("th", "td", "caption"):
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def test_html_holds_every_table_with_its_caption_and_printed_cells(design):
    _, _, tables, folder, _ = design
    page = Tables()
    page.feed((folder / "tables.html").read_text(encoding="utf-8"))
    assert len(page.tables) == len(tables)
    for (key, tidy), parsed in zip(tables.items(), page.tables):
        assert parsed["caption"] == tidy.attrs["caption"]
        head, *rows = parsed["rows"]
        assert head == list(tidy.columns)
        assert len(rows) == len(tidy)
        for row, values in zip(rows, tidy.itertuples(index=False)):
            assert [c.replace("\u2212", "-") for c in row] == \
                [print_number(v, c) for v, c in zip(values, tidy.columns)]
