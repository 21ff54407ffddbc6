"""A view registered once reaches every output of its forms, where it applies, in order."""
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from lumo.cli import command as cli
from lumo.report import views
from lumo.report.html import table_data
from lumo.report.views import FIGURE, HTML, MARKDOWN, VIEWS, View
from lumo.stats import results

from sample import CODES, SAMPLE

ARGS = ["analyze", str(SAMPLE), "--units", "class", "student", "--conversation", "conversation",
        "--codes", *CODES, "--time", "session", "--quiet"]
# Between the group means (80) and the trajectories (90).
NOTE = View("note", 85, views.compared)


@pytest.fixture
def note_view(monkeypatch):
    """The view "note" in all three forms, for this test only."""
    monkeypatch.setattr(VIEWS, "entries", VIEWS.entries)
    VIEWS.add(NOTE, MARKDOWN, lambda a: [f"## Note on {a.by}", "", "A note.", ""])
    VIEWS.add(NOTE, HTML, lambda a: [table_data("Note table",
                                                pd.DataFrame({"groups": [len(a.groups)]}))])

    def figure(a, options):
        fig = Figure(figsize=(2, 2))
        FigureCanvasAgg(fig)            # what the figures are saved from
        ax = fig.subplots()
        ax.plot([0, 1], [0, 1])
        return ax

    VIEWS.add(NOTE, FIGURE, figure)


def test_a_registered_view_shows_in_every_output_in_its_order(note_view, tmp_path):
    out = tmp_path / "compared"
    assert cli.main(ARGS + ["--compare", "class", "Class A", "Class B", "--out", str(out)]) == 0
    md = (out / "report.md").read_text(encoding="utf-8")
    assert md.index("## Group means") < md.index("## Note on class") \
        < md.index("## Trajectories over session")
    page = (out / "report.html").read_text(encoding="utf-8")
    assert page.index('"Group means, 95 % intervals and fences"') < page.index('"Note table"') \
        < page.index('"Trajectory means over session"')
    assert (out / "figures" / "note.png").stat().st_size > 0
    listed = [line for line in md.splitlines() if line.startswith("- `figures/")]
    assert listed == ["- `figures/points.png`", "- `figures/difference.png`",
                      "- `figures/note.png`", "- `figures/trajectories.png`",
                      "- `figures/over-time.png`"]


def test_a_registered_view_stays_out_where_it_does_not_apply(note_view, tmp_path):
    out = tmp_path / "plain"
    assert cli.main(ARGS + ["--out", str(out)]) == 0
    assert "Note" not in (out / "report.md").read_text(encoding="utf-8")
    assert "Note table" not in (out / "report.html").read_text(encoding="utf-8")
    assert sorted(p.name for p in (out / "figures").iterdir()) == [
        "network.png", "over-time.png", "points.png", "trajectories.png"]


@pytest.mark.parametrize("view, form", [(NOTE, MARKDOWN), (View("note", 1, views.always), HTML)])
def test_a_view_name_means_one_view_and_a_form_is_given_once(monkeypatch, view, form):
    monkeypatch.setattr(VIEWS, "entries", VIEWS.entries)
    VIEWS.add(NOTE, MARKDOWN, lambda a: [])
    with pytest.raises(ValueError):
        VIEWS.add(view, form, lambda a: [])



class GroupMedians(results.Result, register=False):
    """A design of these tests only: the group medians per dimension."""
    name = "medians"
    table_name = "medians"

    @classmethod
    def applies(cls, plan):
        return plan.by is not None

    @classmethod
    def compute(cls, model, plan):
        pts = model.points.reset_index(drop=True)
        pts.insert(0, plan.by, model.units[plan.by].to_numpy())
        table = pts.groupby(plan.by).median().stack().rename("median")
        return cls(table.reset_index().rename(columns={"level_1": "dimension"}),
                   plan.by, plan.groups)


MEDIANS = View("medians", 75, views.holds(GroupMedians))


@pytest.fixture
def median_design(monkeypatch):
    """The design registered, with a report section that shows its result."""
    monkeypatch.setattr(VIEWS, "entries", VIEWS.entries)
    monkeypatch.setitem(results.DESIGNS, "medians", GroupMedians)
    VIEWS.add(MEDIANS, MARKDOWN, lambda a: ["## Medians", "",
                                            f"{len(a.result(GroupMedians).table)} rows.", ""])


def test_a_design_defined_elsewhere_runs_and_shows_through_the_command(median_design, tmp_path):
    out = tmp_path / "medians"
    assert cli.main(ARGS + ["--compare", "class", "Class A", "Class B", "--out", str(out)]) == 0
    stats = pd.read_csv(out / "stats.csv")
    assert stats["table"].drop_duplicates().tolist() == ["compare", "medians"]
    medians = stats[stats["table"] == "medians"]
    points = pd.read_csv(out / "points.csv")
    want = points.groupby("class")["d2"].median()
    got = medians[medians["dimension"] == "d2"].set_index("class")["median"]
    pd.testing.assert_series_equal(got, want, check_names=False)
    md = (out / "report.md").read_text(encoding="utf-8")
    assert md.index("## class: Class A vs Class B") < md.index("## Medians\n\n4 rows.") \
        < md.index("## Group means")
    plain = tmp_path / "plain"
    assert cli.main(ARGS + ["--out", str(plain)]) == 0
    assert not (plain / "stats.csv").exists()
    assert "## Medians" not in (plain / "report.md").read_text(encoding="utf-8")


def test_a_design_name_means_one_design(median_design):
    with pytest.raises(ValueError, match="another design is named 'medians'"):
        type("Again", (results.Result,), {"name": "medians"})
