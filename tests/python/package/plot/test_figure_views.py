"""The figures of an analysis: one per group and pair beyond two groups, named for files,
each with a caption that says what it draws."""
import re
import warnings

import matplotlib
import pytest

from lumo.cli import figures as views
from lumo.cli.analysis import run_analysis

from designs import DESIGN_CODES, study_lines
from sample import CODES, SAMPLE

matplotlib.use("Agg")

# Three conditions, two of whose names are the same once made safe for a file name.
NAMES = {"control": "control", "peer review": "peer/review", "scaffolded": "peer?review"}


def analysis_of(path, units, conversation, codes, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return run_analysis(str(path), "lumo analyze", units=units, conversation=conversation,
                            codes=codes, window=4, model="window", alpha=0.1, weighted=False,
                            dims=2, **kwargs)


@pytest.fixture(scope="module")
def three_groups(tmp_path_factory):
    path = tmp_path_factory.mktemp("study") / "study.csv"
    lines = study_lines(teams_per_condition=2, speakers=3, lines=12)
    lines.replace({"condition": NAMES}).to_csv(path, index=False)
    return analysis_of(path, ["team", "student"], ["talk"], DESIGN_CODES,
                       compare=["condition"], time="phase")


@pytest.fixture(scope="module")
def two_groups():
    return analysis_of(SAMPLE, ["class", "student"], ["conversation"], CODES,
                       compare=["class"])


@pytest.mark.parametrize("values, names", [
    (["a b", "a-b_c", "Ä", 3, ""], ["a_b", "a-b_c", "_", "3", "__2"]),
    (["x/y", "x?y", "x_y"], ["x_y", "x_y_2", "x_y_3"]),
])
def test_file_names_keep_letters_digits_dash_and_underscore_and_are_never_shared(values,
                                                                                  names):
    assert views.file_names(values) == names


def test_more_than_two_groups_get_a_network_each_and_every_pair_its_difference(three_groups):
    renders = views.figure_renders(three_groups)
    assert [name for name, _ in renders] == [
        "points", "network-control", "network-peer_review", "network-peer_review_2",
        "difference-control-vs-peer_review", "difference-control-vs-peer_review_2",
        "difference-peer_review-vs-peer_review_2", "trajectories", "over-time"]
    drawn = dict(renders)
    with matplotlib.rc_context({"figure.dpi": 72}):
        titles = [drawn[name](three_groups, {}).get_title().replace("\n", " ")
                  for name in ("network-peer_review_2", "difference-control-vs-peer_review_2")]
    assert titles == ["Mean network of condition = peer?review (n = 6)",
                      "Difference of mean networks: control − peer?review (condition)"]


def test_two_groups_keep_their_figures(two_groups):
    assert [name for name, _ in views.figure_renders(two_groups)] == ["points", "difference"]


@pytest.mark.parametrize("name, says", [
    ("points", ["18 units", "blue circles: control (n = 6)", "peer?review (n = 6)",
                "95% t confidence interval", "farthest from the centre"]),
    ("network-peer_review", ["peer/review (n = 6)", "mean normalized weight",
                             "Left out: ", "weaker than 90% of the strongest"]),
    ("difference-control-vs-peer_review_2", [
        "control (n = 6) and peer?review (n = 6)", "purple where stronger in control",
        "orange where stronger in peer?review"]),
    ("trajectories", ["over phase", "numbered", "fitted", "bluish green: peer?review"]),
])
def test_every_figure_has_a_caption_of_what_it_draws(three_groups, name, says):
    text = views.caption(name, three_groups, {"labels": True, "min_share": 0.9})
    assert all(part in text for part in says), text
    assert text.count(". ") <= 3 and text.endswith(".")


def test_a_caption_says_what_the_network_leaves_out_or_that_it_leaves_nothing(two_groups):
    assert "All 45 connections are drawn." in views.caption("difference", two_groups)
    options = {"min_share": 0.3}
    text = views.caption("difference", two_groups, options)
    # The numbers the figure's legend gives: weak and empty connections together.
    with matplotlib.rc_context({"figure.dpi": 72}):
        ax = dict(views.figure_renders(two_groups))["difference"](two_groups, options)
    note = next(t.get_text() for t in ax.get_legend().get_texts()
                if t.get_text().startswith("not drawn"))
    weak, empty = (sum(int(n) for n in re.findall(rf"([0-9]+) {what}", text))
                   for what in ("of the 45 connections, weaker than 30%",
                                "connections of weight 0"))
    assert weak > 0
    assert note.startswith(f"not drawn: {weak + empty} of 45\nconnections weaker than 30%")
    with pytest.raises(ValueError, match="no figure 'network' in this analysis"):
        views.caption("network", two_groups)
