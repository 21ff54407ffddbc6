"""Connection-level tests: every relabelling against a brute-force loop, intervals against
SciPy, and the false discovery rate held under null data."""
import itertools
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats as sps

import lumo
from lumo.stats.permutation import TOLERANCE

from designs import DESIGN_CODES, study_lines


def fitted(lines, units=("team", "student")):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        acc = lumo.accumulate(lines, units=list(units), conversation="talk", codes=DESIGN_CODES)
        return lumo.Model(acc, dims=2)


@pytest.mark.parametrize("cluster", [None, "team"])
def test_every_relabelling_is_a_brute_force_loop_and_the_intervals_scipy_s(cluster):
    # 2 teams of 2 speakers per condition: 70 relabellings of 8 units, 6 of 4 teams.
    m = fitted(study_lines(teams_per_condition=2, speakers=2, lines=15))
    a, b = "control", "scaffolded"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = m.connection_tests("condition", a, b, cluster=cluster)
    nets = m.normalized.to_numpy()
    labels = m.units["condition"].to_numpy()
    looked = np.flatnonzero(np.isin(labels, [a, b]))
    blocks = m.units["team"].to_numpy()[looked] if cluster else looked
    names = list(dict.fromkeys(blocks))
    in_b = labels[looked] == b
    observed = np.abs(nets[looked][in_b].mean(axis=0) - nets[looked][~in_b].mean(axis=0))
    hits = total = 0
    for chosen in itertools.combinations(names, len(names) // 2):
        now = np.isin(blocks, chosen)
        diff = np.abs(nets[looked][now].mean(axis=0) - nets[looked][~now].mean(axis=0))
        hits = hits + (diff >= observed - TOLERANCE * np.maximum(1.0, observed))
        total += 1
    assert f"exact: {total} relabellings" in res["test"].iloc[0]
    np.testing.assert_array_equal(res["p"].to_numpy(), hits / total)
    q = res["q"].to_numpy()
    assert np.allclose(q, sps.false_discovery_control(hits / total))
    if cluster is None:
        ci = sps.ttest_ind(nets[labels == b], nets[labels == a], equal_var=False) \
            .confidence_interval(0.95)
        np.testing.assert_allclose(res["diff_lower"], ci.low, rtol=1e-10)
        np.testing.assert_allclose(res["diff_upper"], ci.high, rtol=1e-10)


def test_pairs_are_flipped_as_a_loop_over_every_sign():
    lines = study_lines(teams_per_condition=1, speakers=2, lines=12)
    m = fitted(lines, units=("team", "student", "phase"))
    res = m.connection_tests("phase", "pre", "post", pair="student")
    nets = m.normalized.to_numpy()
    units = m.units.reset_index(drop=True)
    order = sorted(units["student"].unique())
    pre = [units.index[(units["student"] == s) & (units["phase"] == "pre")][0] for s in order]
    post = [units.index[(units["student"] == s) & (units["phase"] == "post")][0] for s in order]
    d = nets[post] - nets[pre]
    observed = np.abs(d.mean(axis=0))
    hits = total = 0
    for signs in itertools.product([1.0, -1.0], repeat=len(order)):
        hits = hits + (np.abs((np.array(signs)[:, None] * d).mean(axis=0))
                       >= observed - TOLERANCE * np.maximum(1.0, observed))
        total += 1
    np.testing.assert_array_equal(res["p"].to_numpy(), hits / total)
    ci = sps.ttest_rel(nets[post], nets[pre]).confidence_interval(0.95)
    np.testing.assert_allclose(res["diff_lower"], ci.low, rtol=1e-10)


def null_lines(rng, effect=0.0, units=24):
    rows = []
    for u in range(units):
        p = 1 / (1 + np.exp(-(rng.normal(-0.8, 0.5, 5) + [effect * (u % 2), 0, 0, 0, 0])))
        hits = (rng.random((20, 5)) < p).astype(int)
        frame = pd.DataFrame(hits, columns=DESIGN_CODES)
        frame["team"], frame["student"] = "T", f"s{u}"
        frame["group"], frame["talk"] = f"g{u % 2}", f"t{u}"
        rows.append(frame)
    return pd.concat(rows, ignore_index=True)


def test_the_false_discovery_rate_holds_under_null_data_and_a_planted_connection_is_found():
    rng = np.random.default_rng(5)
    sets = 40
    any_found = []
    for _ in range(sets):
        m = fitted(null_lines(rng))
        res = m.connection_tests("group", "g0", "g1", permutations=199, seed=1)
        any_found.append((res["q"] < 0.05).any())
    # Under the global null the false discovery rate is the chance of any discovery.
    assert np.mean(any_found) <= 0.05 + 3 * np.sqrt(0.05 * 0.95 / sets)
    m = fitted(null_lines(rng, effect=2.0, units=32))
    res = m.connection_tests("group", "g0", "g1", permutations=199, seed=1)
    # Code A's connections gain weight; normalized to unit length, the others may lose some.
    found = set(res.index[res["q"] < 0.05])
    assert len({c for c in found if "A" in c.split(" & ")}) >= 3
    assert "A" in res["q"].idxmin().split(" & ")
