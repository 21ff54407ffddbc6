"""The Markdown report: what each statistic tested, at which level, and what is undefined."""
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import lumo
from designs import with_condition
from lumo.cli.analysis import Analysis, run_analysis
from lumo.stats.results import Plan, TrajectoryResult, compute_designs
from lumo.report.markdown import format_p, render_report, table
from sample import CODES, GROUPS, SAMPLE


def report_of(acc, model, by=None, groups=(), traj=None, permutations=0):
    plan = Plan(by=by, groups=tuple(groups), permutations=permutations, seed=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = compute_designs(model, plan) if by is not None else []
    if traj is not None:
        results.append(TrajectoryResult(traj, by, tuple(groups)))
    analysis = Analysis(str(SAMPLE), "lumo analyze …", acc, model,
                        lumo.nesting(acc.data, acc.codes), 1, by, tuple(groups), results)
    return render_report(analysis, ["report.md"])


@pytest.mark.parametrize("p, shown", [
    (3.14e-11, "3.1e-11"), (0.0, "< 1e-300"), (5e-320, "< 1e-300"), (0.04213, "0.042"),
    (1.0, "1.000"), (np.nan, "—"),
])
def test_p_values_are_printed_as_numbers(p, shown):
    assert format_p(p) == shown
    assert table(pd.DataFrame({"p_t": [p], "t": [0.0]}), index=False).splitlines()[-1] \
        == f"| {shown} | 0 |"


def test_report_marks_untested_dimensions_and_prints_p_values(acc, models):
    text = report_of(acc, models["group"], "class", GROUPS[1:], permutations=100)
    assert "Not tested: d2, d3" in text and "equal there by construction" in text
    assert "Read **p**" in text and "rotation refitted" in text
    assert "(p_t, p_U) take the axis as given and are not tests there" in text
    lines = text.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("| dimension | n_a"))
    p = lines[at].split(" | ").index("p")
    d1, d2 = lines[at + 2].split(" | "), lines[at + 3].split(" | ")
    assert d1[p] == "0.010"                     # 1 / 101: no relabelling as far apart
    assert d2[p] == "—"
    assert "each unit (class × student) is one independent observation" in text
    assert "Caution" not in text
    assert "Signed figures run from Class A to Class B" in text


def test_report_names_the_level_of_dependent_units():
    from designs import team_lines
    acc = lumo.accumulate(team_lines("team"), units=["team", "speaker"], conversation="talk",
                          codes=list("ABCD"))
    model = lumo.Model(acc, dims=2)
    text = report_of(acc, model, "condition", ("x", "y"))
    assert "**Caution:** condition is constant within team (4 values" in text


def test_report_says_when_the_fit_is_exact_by_construction(acc):
    few = lumo.Accumulation(acc.networks.iloc[:6], acc.units.iloc[:6].reset_index(drop=True),
                            acc.codes, acc.params, acc.line_counts.iloc[:6], acc.data)
    text = report_of(few, lumo.Model(few, dims=2))
    assert "1 by construction and says nothing" in text
    assert "the network pictures and the points agree)" not in text


def test_report_lists_units_left_out(acc):
    networks = acc.networks.copy()
    networks.iloc[[0, 5]] = 0.0
    emptied = lumo.Accumulation(networks, acc.units, acc.codes, acc.params, acc.line_counts,
                                acc.data)
    with pytest.warns(lumo.warnings.EmptyNetworksWarning):
        model = lumo.Model(emptied, dims=2)
    text = report_of(emptied, model)
    first = " × ".join(map(str, networks.index[0]))
    assert f"2 unit(s) with no connection at all (an empty network) are left out of the " \
           f"model: {first}" in text
    assert "the model has 14 units" in text


def test_report_never_prints_an_undetermined_lag(acc, models, data):
    traj = models["svd"].trajectories("session", "class", data=data[data["session"] <= 3])
    text = report_of(acc, models["svd"], traj=traj)
    lag_line = next(line for line in text.splitlines() if line.startswith("- Class A vs"))
    assert "do not determine a lag" in lag_line and "at that lag" not in lag_line
    assert "Time steps in numeric order: 1, 2, 3." in text
    full = report_of(acc, models["svd"], traj=models["svd"].trajectories("session", "class",
                                                                        seed=1))
    assert re.search(r"Class B follows Class A by 2 step\(s\), resting on 4 pairs", full)


def asymmetries_by_pandas(model, by):
    """Per pair r < c and group: the mean over the group's units of normalized r → c minus
    c → r, from the model's networks grouped by pandas."""
    nets = model.normalized
    means = nets.groupby(model.units[by].to_numpy()).mean()
    codes = list(model.acc.codes)
    names = [f"{r} \u2192 {c}" for j, c in enumerate(codes) for r in codes[:j]]
    back = [f"{c} \u2192 {r}" for j, c in enumerate(codes) for r in codes[:j]]
    out = pd.DataFrame(means[names].to_numpy().T - means[back].to_numpy().T, index=names,
                       columns=means.index)
    return out.sort_index(key=lambda i: [nets.columns.get_loc(x) for x in i])


@pytest.mark.parametrize("k", [2, 3, 4])
def test_a_directed_report_sets_each_group_s_direction_against_the_others(data, k):
    result = run_analysis(with_condition(data, k), "lumo analyze … --directed",
                          units=["class", "student"], conversation=["conversation"],
                          codes=CODES, window=4, model="window", alpha=0.1, weighted=False,
                          dims=2, directed=True, compare=["condition"], time="session")
    result.source = str(SAMPLE)
    text = render_report(result, ["report.md"])
    asym = asymmetries_by_pandas(result.model, "condition")
    groups = [f"c{i}" for i in range(k)]
    if k == 2:
        asym["difference"] = asym["c1"] - asym["c0"]
        key = asym["difference"].abs()
        said = "Largest differences of direction between c0 and c1: per pair"
    else:
        for g in groups:
            asym[f"{g} − others"] = asym[g] - asym[[h for h in groups if h != g]].mean(axis=1)
        key = asym[[f"{g} − others" for g in groups]].abs().max(axis=1)
        said = (f"among the {k} groups of condition: per pair, the mean normalized A → B "
                "minus B → A in each group, and each group's value minus the mean of the "
                "other groups' values (g − others)")
    assert said in text
    shown = asym.loc[key.sort_values(ascending=False, kind="stable").index[:5]]
    shown.index.name, shown.columns.name = "connection", None
    assert table(shown) in text


def directed_lines_of(rng, follow: float, units=16, lines=60):
    """Coded lines of ``units`` speakers, codes at random; with ``follow`` > 0, B comes on
    the line after an A with that probability: B responds to A, not A to B."""
    rows = []
    for u in range(units):
        codes = (rng.random((lines, 4)) < 0.3).astype(int)
        for t in range(1, lines):
            if codes[t - 1, 0] and rng.random() < follow:
                codes[t, 1] = 1
        frame = pd.DataFrame(codes, columns=list("ABCD"))
        frame["who"], frame["talk"] = f"u{u}", f"t{u}"
        rows.append(frame)
    return pd.concat(rows, ignore_index=True)


def test_who_responds_to_what_holds_its_level_and_finds_a_direction():
    from lumo.report.markdown import direction_table
    rng = np.random.default_rng(11)

    def smallest(follow):
        acc = lumo.accumulate(directed_lines_of(rng, follow), units="who", conversation="talk",
                              codes=list("ABCD"), window=2, directed=True)
        return direction_table(lumo.Model(acc, dims=2))

    sets = 40
    null = [smallest(0.0)["p_holm"].min() < 0.05 for _ in range(sets)]
    assert np.mean(null) <= 0.05 + 3 * np.sqrt(0.05 * 0.95 / sets)
    planted = smallest(0.8)
    assert planted.index[0] == "A → B" and planted["p_holm"].iloc[0] < 0.05
    assert planted["units_forward_higher"].iloc[0] == planted["units"].iloc[0]
