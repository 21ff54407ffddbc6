"""Permutation p-values: every cluster relabelling against a brute-force loop, and sampled
relabellings against their seeded random streams."""
import collections
import itertools
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumo
from lumo.stats import permutation
from lumo.stats.permutation import BATCH, TOLERANCE, cluster_labellings
from designs import CONDITIONS, DESIGN_CODES, study_lines

A, B = "control", "scaffolded"


def study_model(teams_per_condition, rotation="svd"):
    """Teams nested in conditions, units a speaker in a phase."""
    lines = study_lines(teams_per_condition=teams_per_condition, speakers=2, lines=12)
    acc = lumo.accumulate(lines, units=["team", "student", "phase"], conversation="talk",
                          codes=DESIGN_CODES)
    return lumo.Model(acc, dims=3, rotation=rotation)


def difference(model):
    """|mean of b − mean of a| per dimension; with the rotation built from a and b, d1 is
    the length of the difference of the mean centred networks (the rotation refitted)."""
    if model.rotation.kind == "means":
        centred = model.state.centred
        return lambda in_a, in_b: np.array([np.linalg.norm(
            centred[in_b].mean(axis=0) - centred[in_a].mean(axis=0))])
    pts = model.points.to_numpy()
    return lambda in_a, in_b: np.abs(pts[in_b].mean(axis=0) - pts[in_a].mean(axis=0))


def at_least(stat, observed):
    return stat >= observed - TOLERANCE * np.maximum(1.0, np.abs(observed))


def every_relabelling(units, by, groups, cluster):
    """Each assignment of the clusters to the groups with the observed number of clusters
    per group, found by trying every assignment at all: the group of every unit, per row."""
    looked = units[by].isin(groups).to_numpy()
    clusters = pd.unique(units[cluster][looked])
    given = units[looked].groupby(cluster)[by].first()
    sizes = collections.Counter(given[c] for c in clusters)
    member_cluster = units[cluster].to_numpy()
    for assignment in itertools.product(groups, repeat=len(clusters)):
        if collections.Counter(assignment) == sizes:
            new = dict(zip(clusters, assignment))
            yield np.array([new.get(c) if looked[i] else None
                            for i, c in enumerate(member_cluster)], dtype=object)


@pytest.mark.parametrize("teams, rotation", [
    (3, "svd"), (4, "svd"), (3, ("condition", A, B)), (4, ("condition", A, B))])
def test_every_cluster_relabelling_is_a_brute_force_loop_over_assignments(teams, rotation):
    m = study_model(teams, rotation)
    stat = difference(m)
    observed = stat((m.units["condition"] == A).to_numpy(), (m.units["condition"] == B).to_numpy())
    hits, total = 0, 0
    for labels in every_relabelling(m.units, "condition", [A, B], "team"):
        hits = hits + at_least(stat(labels == A, labels == B), observed)
        total += 1
    assert total == math.comb(2 * teams, teams)              # 20 and 70
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")                        # the mixed models' fits
        res = m.compare("condition", A, B, permutations=total, seed=1, cluster="team")
    assert f"exact: {total} relabellings of {2 * teams} team values" in res["test"].iloc[0]
    tested = res["tested"].to_numpy()
    assert tested.sum() == len(observed)
    np.testing.assert_array_equal(res["p_perm"].to_numpy()[tested], hits / total)
    codes = np.repeat([0, 1], teams)
    labellings = cluster_labellings(codes, 2)
    assert len(labellings) == len({tuple(r) for r in labellings}) == total


def test_every_relabelling_of_three_groups_scores_welch_s_f_as_scipy_does():
    m = study_model(2)                                          # 2 teams per condition: 90
    pts = m.points.to_numpy()

    def welch(labels):
        return np.array([stats.f_oneway(*(pts[labels == g, d] for g in CONDITIONS),
                                        equal_var=False).statistic for d in range(m.dims)])

    observed = welch(m.units["condition"].to_numpy())
    hits, total = 0, 0
    for labels in every_relabelling(m.units, "condition", CONDITIONS, "team"):
        hits = hits + at_least(welch(labels), observed)
        total += 1
    assert total == math.factorial(6) // 2 ** 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = m.omnibus("condition", permutations=100, seed=1, cluster="team")
    np.testing.assert_allclose(res["F"].to_numpy(), observed, rtol=1e-10)
    np.testing.assert_array_equal(res["p_perm"].to_numpy(), hits / total)


@pytest.mark.parametrize("cluster", [None, "team"])
def test_every_sign_flip_of_pairs_is_a_brute_force_loop(cluster):
    # Pre and post of each speaker; d1 from the phase means, refitted for every flip.
    lines = study_lines(teams_per_condition=1, speakers=2, lines=12)
    acc = lumo.accumulate(lines, units=["team", "student", "phase"], conversation="talk",
                          codes=DESIGN_CODES)
    m = lumo.Model(acc, dims=2, rotation=("phase", "pre", "post"))
    units, centred = m.units, m.state.centred
    post = (units["phase"] == "post").to_numpy()
    blocks = units["team" if cluster else "student"].to_numpy()
    names = sorted(set(blocks))

    def stat(in_b):
        # |mean of the pairs' differences| on the refitted d1: the length of the
        # difference of the relabelled groups' mean networks.
        return np.linalg.norm(centred[in_b].mean(axis=0) - centred[~in_b].mean(axis=0))

    observed = stat(post)
    hits = total = 0
    for flips in itertools.product([False, True], repeat=len(names)):
        flipped = np.isin(blocks, [n for n, f in zip(names, flips) if f])
        hits += at_least(stat(post ^ flipped), observed)
        total += 1
    res = m.compare("phase", "pre", "post", pair="student", cluster=cluster,
                    permutations=total)
    assert f"exact: {total} sign flips" in res["test"].iloc[0]
    assert res["p"].iloc[0] == res["p_perm"].iloc[0] == hits / total
    # A flip of every pair gives the observed difference back: p cannot go below 2/total.
    assert res["p_min"].iloc[0] == 2 / total


def drawn_p(model, permutations, seed, cluster=None):
    """p_perm of random relabellings of a and b: relabelling j drawn from child j of
    SeedSequence(seed); (1 + hits) / (N + 1)."""
    units = model.units
    looked = units["condition"].isin([A, B]).to_numpy()
    members = np.flatnonzero(looked)
    codes = (units["condition"].to_numpy()[members] == B).astype(np.intp)
    if cluster is not None:
        cluster_of = pd.factorize(units[cluster].to_numpy()[members])[0]
        cluster_codes = codes[np.unique(cluster_of, return_index=True)[1]]
    stat = difference(model)

    def score(new_codes):
        in_b = np.zeros(len(units), dtype=bool)
        in_b[members[new_codes == 1]] = True
        return stat(looked & ~in_b, in_b)

    observed = score(codes)
    hits = 0
    for child in np.random.SeedSequence(seed).spawn(permutations):
        rng = np.random.default_rng(child)
        new = (rng.permutation(codes) if cluster is None
               else rng.permutation(cluster_codes)[cluster_of])
        hits = hits + at_least(score(new), observed)
    return (1 + hits) / (permutations + 1)


@pytest.mark.parametrize("rotation, cluster", [
    ("svd", "team"),                    # 5 vs 5 teams: 252 relabellings, more than drawn
    (("condition", A, B), None),        # units one by one, the rotation refitted
])
def test_random_relabellings_are_the_seeded_streams_of_their_batches(rotation, cluster):
    m = study_model(5, rotation)
    permutations = 2 * BATCH + 37       # two whole batches and a part
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = m.compare("condition", A, B, permutations=permutations, seed=11,
                        cluster=cluster)
        again = m.compare("condition", A, B, permutations=permutations, seed=11,
                          cluster=cluster)
    assert "exact" not in res["note"].iloc[0]
    tested = res["tested"].to_numpy()
    p = res["p_perm"].to_numpy()[tested]
    np.testing.assert_array_equal(p, drawn_p(m, permutations, 11, cluster))
    np.testing.assert_array_equal(again["p_perm"], res["p_perm"])
    # Each p-value is (1 + hits) / (permutations + 1) for a whole number of hits.
    hits = p * (permutations + 1) - 1
    np.testing.assert_allclose(hits, np.round(hits), rtol=0, atol=1e-9)
    assert ((hits >= 0) & (hits <= permutations)).all()


def test_random_relabellings_do_not_depend_on_the_batch_size(monkeypatch):
    m = study_model(5)
    asked = dict(permutations=2 * BATCH + 37, seed=11, cluster="team")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = m.compare("condition", A, B, **asked)["p_perm"]
        for size in (7, 10 * BATCH):
            monkeypatch.setattr(permutation, "BATCH", size)
            pd.testing.assert_series_equal(m.compare("condition", A, B, **asked)["p_perm"],
                                           want, check_exact=True)


@pytest.mark.parametrize("given", [np.random.default_rng(3), np.random.SeedSequence(3)],
                         ids=["Generator", "SeedSequence"])
def test_a_seed_may_be_a_numpy_generator_or_seed_sequence_and_is_recorded(given):
    m = study_model(4, ("condition", A, B))
    drawn = (np.random.default_rng(3).integers(0, 2**32) if isinstance(given, np.random.Generator)
             else np.random.SeedSequence(3).generate_state(1)[0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = m.compare("condition", A, B, seed=given)
        again = m.compare("condition", A, B, seed=int(drawn))
    assert f"seed {int(drawn)};" in res["test"].iloc[0]
    pd.testing.assert_frame_equal(res, again)
