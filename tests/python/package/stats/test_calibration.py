"""Every p-value a table presents as its test (``p``) holds its level under data with no
effect, design by design, and still finds an effect that is there.

Each design draws a few dozen seeded data sets from a small generator: units whose
code probabilities vary at random (around a team's, for teams), labels with no bearing
on them. The axis is the one the command line would build (a means rotation from the
compared labels, a regression rotation on the regressor), so the tests that take it as
given reject nearly always here; ``p`` must not. The rejection rate may exceed 5 % by
three Monte Carlo standard errors at most.
"""
import warnings

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.model.rotation import MeansRotation, RegressionRotation

CODES = list("ABCDE")
ALPHA = 0.05
# Relabellings per test: any number gives a valid test; this one keeps the suite quick.
PERMUTATIONS = 99


def lines(rng, teams, per_team, conditions, lines_per_unit=16, team_spread=1.0,
          effect=0.0, phases=None, pretest_effect=0.0):
    """Coded lines of ``teams`` teams of ``per_team`` speakers; the conditions given per
    team in turn (``conditions`` of them). A speaker's log-odds of each code is the
    team's plus their own; ``effect`` adds to code A's log-odds in the last condition
    (or phase). With ``phases`` every speaker talks in each phase (the same
    probabilities: no phase effect unless ``effect``)."""
    rows = []
    base = rng.normal(-0.8, 0.5, len(CODES))
    for t in range(teams):
        team = base + team_spread * rng.normal(0, 0.6, len(CODES))
        cond = t % conditions
        for s in range(per_team):
            own = team + rng.normal(0, 0.6, len(CODES))
            pretest = rng.normal(0, 1)
            for phase in (phases or [None]):
                logit = own.copy()
                last = (phase == phases[-1]) if phases else cond == conditions - 1
                logit[0] += effect * last + pretest_effect * pretest
                p = 1 / (1 + np.exp(-logit))
                hits = rng.random((lines_per_unit, len(CODES))) < p
                frame = pd.DataFrame(hits.astype(int), columns=CODES)
                frame["team"], frame["speaker"] = f"T{t}", f"T{t}s{s}"
                frame["condition"], frame["pretest"] = f"c{cond}", pretest
                frame["phase"] = phase or "all"
                frame["talk"] = f"T{t}-{phase}"
                rows.append(frame)
    return pd.concat(rows, ignore_index=True)


def fitted(data, rotation, units=("team", "speaker")):
    acc = lumo.accumulate(data, units=list(units), conversation="talk", codes=CODES, window=3)
    return lumo.Model(acc, dims=2, rotation=rotation)


def two_groups(rng, effect, lines_per_unit=16):
    m = fitted(lines(rng, 12, 2, 2, lines_per_unit, team_spread=0.0, effect=effect),
               MeansRotation("condition", ["c0", "c1"]))
    return m.compare("condition", "c0", "c1", permutations=PERMUTATIONS, seed=1)


def k_groups(rng, effect, lines_per_unit=16):
    m = fitted(lines(rng, 15, 2, 3, lines_per_unit, team_spread=0.0, effect=effect),
               MeansRotation("condition"))
    return m.omnibus("condition", permutations=PERMUTATIONS, seed=1)


def pairwise(rng, effect):
    m = fitted(lines(rng, 15, 2, 3, team_spread=0.0, effect=effect), MeansRotation("condition"))
    return m.pairwise("condition", permutations=PERMUTATIONS, seed=1)


def clusters(rng, effect, team_spread=1.0, teams=8):
    # 4 vs 4 teams of 4 speakers, the team effect strong: units are not independent.
    m = fitted(lines(rng, teams, 4, 2, team_spread=team_spread, effect=effect),
               MeansRotation("condition", ["c0", "c1"]))
    return m.compare("condition", "c0", "c1", cluster="team", permutations=PERMUTATIONS, seed=1)


def k_clusters(rng, effect):
    # 3 × 3 teams, each condition's teams apart from the others' only by chance.
    m = fitted(lines(rng, 9, 3, 3, effect=effect), MeansRotation("condition"))
    return m.omnibus("condition", cluster="team", permutations=PERMUTATIONS, seed=1)


def clusters_svd(rng, effect):
    # 3 vs 3 teams on axes not built from the labels: the mixed model's own test is the
    # one that was anti-conservative; p is the cluster permutation.
    m = fitted(lines(rng, 6, 4, 2, effect=effect), "svd")
    return m.compare("condition", "c0", "c1", cluster="team", seed=1)


def paired(rng, effect):
    m = fitted(lines(rng, 12, 2, 1, team_spread=0.0, effect=effect, phases=["pre", "post"]),
               MeansRotation("phase", ["pre", "post"]), units=("team", "speaker", "phase"))
    return m.compare("phase", "pre", "post", pair="speaker", permutations=PERMUTATIONS, seed=1)


def regression(rng, effect):
    # The axis built from the regressor itself (--rotate-by pretest), then regressed on it.
    m = fitted(lines(rng, 24, 1, 1, team_spread=0.0, pretest_effect=effect),
               RegressionRotation(["pretest"]))
    table = m.regress("pretest", permutations=PERMUTATIONS, seed=1)
    return table[table["term"] == "pretest"]


DESIGNS = {"two groups": two_groups, "k groups": k_groups, "pairwise": pairwise,
           "clusters": clusters, "k groups, clusters": k_clusters,
           "clusters, svd axes": clusters_svd, "pairs": paired,
           "regression": regression}
# Data sets per design under the null.
NULL_SETS = 60


def first_tested(table):
    """The p of the first tested row: d1, the axis built from the labels."""
    tested = table[table["tested"].to_numpy(bool)]
    return float(tested["p"].iloc[0])


@pytest.mark.parametrize("design", DESIGNS)
def test_p_holds_its_level_under_null_data(design):
    rng = np.random.default_rng(2027)
    firsts, every = [], []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(NULL_SETS):
            table = DESIGNS[design](rng, 0.0)
            firsts.append(first_tested(table))
            every += list(table.loc[table["tested"].to_numpy(bool), "p"])
    limit = ALPHA + 3 * np.sqrt(ALPHA * (1 - ALPHA) / NULL_SETS)
    firsts, every = np.array(firsts), np.array(every)
    assert not np.isnan(firsts).any()
    assert (firsts < ALPHA).mean() <= limit, f"d1 rejects {np.mean(firsts < ALPHA):.0%}"
    assert (every < ALPHA).mean() <= limit, f"every row rejects {np.mean(every < ALPHA):.0%}"


# The planted effect on code A's log-odds, and what the design gets to show it: an effect
# on one code of five moves a few connections of many, so the unit designs talk longer
# and the team design's teams differ less among themselves.
@pytest.mark.parametrize("design, effect, given", [
    ("two groups", 2.5, dict(lines_per_unit=48)), ("k groups", 2.5, dict(lines_per_unit=48)),
    # 5 vs 5 teams: 4 vs 4 cannot reach below 2/70 = 0.029, so one draw in a few misses.
    ("clusters", 3.0, dict(team_spread=0.2, teams=10)), ("pairs", 1.2, {}),
    ("regression", 2.0, {})])
def test_p_finds_a_planted_effect(design, effect, given):
    rng = np.random.default_rng(7)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = [first_tested(DESIGNS[design](rng, effect, **given)) < ALPHA
                 for _ in range(10)]
    assert np.mean(found) >= 0.8
