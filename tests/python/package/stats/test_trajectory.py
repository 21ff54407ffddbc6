"""Group trajectories over time steps."""
import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.data.groups import unit_groups
from lumo.plot.figures import step_intervals
from lumo.report.markdown import trajectory_lines
from lumo.stats import trajectory as tj
from lumo.stats.inference import cluster_codes
from sample import CODES, GROUPS, UNITS


def test_trajectories_follow_the_sessions(models):
    tr = models["svd"].trajectories("session", "class")
    assert tr.means.index.names == ["class", "session"]
    assert tr.means.loc["Class A"].index.tolist() == [1, 2, 3, 4, 5, 6]
    assert (tr.means["n"] == 8).all()
    assert set(tr.fits["class"]) == {"Class A", "Class B"}
    row = tr.distances.iloc[0]
    assert row["best_lag"] < 0                                # Class B trails Class A
    assert 0 < row["lag_distance"] < row["distance"]
    # Each unit's per-session networks add up to its whole network.
    per_step = lumo.accumulate(models["svd"].acc.data, units=["class", "student", "session"],
                               conversation="conversation", codes=CODES)
    summed = per_step.networks.groupby(level=["class", "student"]).sum()
    np.testing.assert_array_equal(summed.to_numpy(), models["svd"].acc.networks.to_numpy())


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(max_degree=-1), ValueError, "max_degree: expected a whole number ≥ 1"),
    (dict(max_lag=-5), ValueError, "max_lag: expected a whole number ≥ 0"),
    (dict(max_lag="2"), TypeError, "max_lag: expected a whole number"),
    (dict(permutations=-1), ValueError, "permutations: expected a whole number ≥ 0"),
    (dict(seed=1.5), TypeError, "seed: expected a whole number ≥ 0 or None"),
])
def test_trajectory_argument_errors(models, kwargs, error, message):
    with pytest.raises(error, match=message):
        models["svd"].trajectories("session", "class", **kwargs)


@pytest.mark.parametrize("kwargs", [dict(model="window"), dict(model="window", directed=True),
                                    dict(model="pooled", window=3)])
def test_the_analysis_gets_the_trajectories_of_its_model(data, kwargs):
    from lumo.cli.analysis import run_analysis
    from lumo.stats.results import TrajectoryResult
    params = {"window": 4, "alpha": 0.1, "weighted": False, "directed": False, **kwargs}
    result = run_analysis(data, "", units=UNITS, conversation=["conversation"], codes=CODES,
                          dims=2, compare=list(GROUPS), time="session", **params)
    traj = result.result(TrajectoryResult).table
    alone = result.model.trajectories("session", "class", seed=traj.seed)
    for name in ("means", "points", "fits", "curves", "distances"):
        pd.testing.assert_frame_equal(getattr(traj, name), getattr(alone, name),
                                      check_exact=True)
    assert traj.points.to_numpy().tobytes() == alone.points.to_numpy().tobytes()
    assert traj.means.to_numpy().tobytes() == alone.means.to_numpy().tobytes()


def test_a_lag_needs_enough_pairs_of_steps(models, data):
    few = models["svd"].trajectories("session", "class", data=data[data["session"] <= 3])
    row = few.distances.iloc[0]
    assert np.isnan(row["best_lag"]) and np.isnan(row["lag_distance"])
    assert np.isnan(row["sweep_distance"]) and row["lag_pairs"] == 0
    assert np.isnan(row["lag_p"]) and np.isnan(row["lag_improvement"])
    assert "do not determine a lag" in row["lag_note"] and "only lag 0" in row["lag_note"]
    swept_none = models["svd"].trajectories("session", "class", max_lag=0).distances.iloc[0]
    assert np.isnan(swept_none["best_lag"]) and "max_lag=0" in swept_none["lag_note"]
    assert np.isnan(swept_none["lag_p"]) and swept_none["lag_test"] == "none"


def test_sweep_distance_is_the_mean_over_the_paired_steps(models):
    tr = models["svd"].trajectories("session", "class")
    row = tr.distances.iloc[0]
    lag = int(row["best_lag"])
    a = tr.means.loc["Class A", ["d1", "d2"]].to_numpy()
    b = tr.means.loc["Class B", ["d1", "d2"]].to_numpy()
    # a at step s with b at step s − lag, over the steps where both exist.
    pairs = [(s, s - lag) for s in range(len(a)) if 0 <= s - lag < len(b)]
    assert row["lag_pairs"] == len(pairs) >= 3
    expected = np.mean([np.linalg.norm(a[s] - b[t]) for s, t in pairs])
    assert row["sweep_distance"] == pytest.approx(expected, rel=1e-12)


WEEKS = {1: "Week 2", 2: "Week 9", 3: "Week 10", 4: "Week 11", 5: "Week 20", 6: "Week 100"}


@pytest.mark.parametrize("make, kwargs, order, reverse", [
    (lambda s: s.map(WEEKS), {}, "natural text order", False),
    (lambda s: pd.Categorical(s.map(WEEKS), categories=list(WEEKS.values())[::-1],
                              ordered=True), {}, "category order", True),
    (lambda s: pd.Timestamp("2024-01-01") + pd.to_timedelta(s * 9, unit="D"), {},
     "chronological order", False),
    (lambda s: s.map(WEEKS), dict(time_order=list(WEEKS.values())[::-1]),
     "the order given by time_order", True),
    (lambda s: s.astype(str), dict(time_order=[6, 5, 4, 3, 2, 1]), "the order given by time_order",
     True),
])
def test_time_steps_follow_their_order_not_their_text(models, data, make, kwargs, order,
                                                      reverse):
    numeric = models["svd"].trajectories("session", "class")
    tr = models["svd"].trajectories("week", "class", data=data.assign(week=make(data["session"])),
                                    **kwargs)
    assert tr.order == order and len(tr.steps) == 6
    for g in ("Class A", "Class B"):
        want = numeric.means.loc[g, ["d1", "d2"]].to_numpy()
        np.testing.assert_array_equal(tr.means.loc[g, ["d1", "d2"]].to_numpy(),
                                      want[::-1] if reverse else want)
    assert tr.means.loc["Class A", "t"].tolist() == numeric.means.loc["Class A", "t"].tolist()


@pytest.mark.parametrize("kwargs, time, error, message", [
    ({}, "week", ValueError, r"time: column 'week' is empty \(NaN\) on 1 line"),
    (dict(time_order=[1, "2"]), "session", ValueError, r"time_order: 4 time step\(s\) .*: 3, 4"),
    (dict(time_order="Week 2"), "session", TypeError, "time_order: expected a list"),
])
def test_time_column_errors(models, data, kwargs, time, error, message):
    week = data["session"].map(WEEKS).where(np.arange(len(data)) != 7)
    with pytest.raises(error, match=message):
        models["svd"].trajectories(time, "class", data=data.assign(week=week), **kwargs)


def test_a_step_without_connections_gives_no_point(data):
    lines = data.copy()
    quiet = (lines["student"] == "A01") & (lines["session"] == 3)
    lines.loc[quiet, CODES] = 0
    acc = lumo.accumulate(lines, units=["class", "student"], conversation="conversation",
                          codes=CODES)
    tr = lumo.Model(acc, dims=2).trajectories("session", "class")
    assert tr.means.loc[("Class A", 3), "n"] == 7 and tr.means.loc[("Class A", 2), "n"] == 8
    assert ("Class A", "A01", 3) not in tr.points.index


# Tables within each class, of unequal sizes: the class of a table is given per table.
TABLES = {"A01": "t1", "A02": "t1", "A03": "t1", "A04": "t1", "A05": "t1", "A06": "t2",
          "A07": "t2", "A08": "t2", "B01": "t3", "B02": "t3", "B03": "t4", "B04": "t4",
          "B05": "t4", "B06": "t4", "B07": "t4", "B08": "t4"}


@pytest.mark.parametrize("by", ["class", None])
def test_cluster_means_come_first(data, by):
    lines = data.assign(table=data["student"].map(TABLES))
    # One quiet step: a table's mean at a step is over the students with a point there.
    lines.loc[(lines["student"] == "A06") & (lines["session"] == 2), CODES] = 0
    acc = lumo.accumulate(lines, units=["class", "student"], conversation="conversation",
                          codes=CODES)
    model = lumo.Model(acc, dims=2)
    plain = model.trajectories("session", by)
    tr = model.trajectories("session", by, cluster="table")
    assert tr.cluster == "table" and plain.cluster is None
    pd.testing.assert_frame_equal(tr.points, plain.points)
    points = tr.points.reset_index()
    points["table"] = points["student"].map(TABLES)
    group = "class" if by else "group"
    points[group] = points["class"] if by else "all units"
    tables = points.groupby([group, "session", "table"])[["d1", "d2"]].mean()
    expected = tables.groupby(level=[0, 1]).agg(["mean", "size"])
    got = tr.means.sort_index()
    np.testing.assert_allclose(got[["d1", "d2"]].to_numpy(),
                               expected.xs("mean", axis=1, level=1).to_numpy(), rtol=1e-12)
    assert (got["clusters"].to_numpy() == expected[("d1", "size")].to_numpy()).all()
    assert got["n"].tolist() == plain.means.sort_index()["n"].tolist()
    assert ("Class A", "A06", 2) not in tr.points.index
    # Unequal tables: the mean of the table means is not the mean of the students.
    assert not np.allclose(got[["d1", "d2"]], plain.means.sort_index()[["d1", "d2"]])
    # The figure's intervals are over the table means too: centred on the means drawn.
    bars = step_intervals(model, tr, ("d1", "d2"), 0.95).loc[list(tr.means.index)]
    np.testing.assert_allclose((bars["d1_lower"] + bars["d1_upper"]) / 2, tr.means["d1"],
                               rtol=1e-12)


@pytest.mark.parametrize("tables, message", [
    ({**TABLES, "B01": "t1"}, "cluster: 'class' is not constant within 'table'"),
    ({k: v for k, v in TABLES.items() if k != "B08"}, "cluster: 1 unit"),
])
def test_clusters_must_hold_one_group(data, tables, message):
    lines = data.assign(table=data["student"].map(tables))
    acc = lumo.accumulate(lines, units=["class", "student"], conversation="conversation",
                          codes=CODES)
    with pytest.raises(ValueError, match=message):
        lumo.Model(acc, dims=2).trajectories("session", "class", cluster="table")


def lines_at_steps(n_steps, b_steps, seed=4):
    """Two groups of three units: a talks at every one of ``n_steps`` steps, b only at
    the first ``b_steps``, so a lag L ≥ 0 pairs at most ``b_steps`` means."""
    rng = np.random.default_rng(seed)
    rows = []
    for grp, steps in (("a", n_steps), ("b", b_steps)):
        for u in range(3):
            for step in range(1, steps + 1):
                for _ in range(8):
                    rows.append({"grp": grp, "unit": f"{grp}{u}", "talk": f"{grp}{u}",
                                 "step": step, **{c: int(rng.random() < 0.4) for c in "ABCD"}})
    return pd.DataFrame(rows)


@pytest.mark.parametrize("n_steps, b_steps, lag_pairs", [
    (7, 3, None),     # half of 7 steps is 4 pairs: 3 are not enough
    (7, 4, 4),
    (6, 3, 3),        # half of 6 steps is 3
])
def test_a_lag_rests_on_at_least_half_the_steps_rounded_up(n_steps, b_steps, lag_pairs):
    acc = lumo.accumulate(lines_at_steps(n_steps, b_steps), units=["grp", "unit"],
                          conversation="talk", codes=list("ABCD"))
    row = lumo.Model(acc, dims=2).trajectories("step", "grp").distances.iloc[0]
    if lag_pairs is None:
        assert np.isnan(row["best_lag"]) and row["lag_pairs"] == 0
        assert "at least 4 pairs of steps" in row["lag_note"]
    else:
        assert row["lag_pairs"] == lag_pairs and np.isfinite(row["best_lag"])
        assert 0 < row["lag_p"] <= 1 and "do not determine" not in row["lag_note"]


def fitted(lines, conversation):
    acc = lumo.accumulate(lines, units=["grp", "unit"], conversation=conversation,
                          codes=list("ABCDE"))
    return lumo.Model(acc, dims=2)


def shuffled_step_lines(seed, units=4, steps=6, lines=30):
    """Null data: two groups of units whose every line gets a time step at random, so
    neither group leads; the groups differ in their codes, the units a little too."""
    rng = np.random.default_rng(seed)
    n = units * steps * lines
    unit = np.repeat(np.arange(units), steps * lines)
    frames = []
    for grp, lift in (("a", 0.0), ("b", 0.2)):
        p = 0.3 + rng.normal(0, 0.08, (units, 5)) + lift * np.array([1, -1, 0, 0, 0])
        codes = (rng.random((n, 5)) < np.clip(p, 0.05, 0.95)[unit]).astype(int)
        frames.append(pd.DataFrame({"grp": grp, "unit": np.char.add(grp, unit.astype(str)),
                                    "step": rng.integers(1, steps + 1, n),
                                    **dict(zip("ABCDE", codes.T))}))
    return pd.concat(frames, ignore_index=True)


def drifting_lines(lag_a, lag_b, steps=6, units=8, lines=40, seed=0):
    """Two groups drifting from codes A, B towards C, D over the steps, each ``lag`` steps
    behind the drift; one conversation per unit and step."""
    rng = np.random.default_rng(seed)
    step = np.repeat(np.arange(steps), lines)
    frames = []
    for grp, lag in (("a", lag_a), ("b", lag_b)):
        w = np.clip((step - lag) / (steps - 1), 0.0, 1.0)[:, None]
        p = np.hstack([0.1 + 0.8 * (1 - w)] * 2 + [0.1 + 0.8 * w] * 2 + [0.3 + 0 * w])
        for u in range(units):
            codes = (rng.random(p.shape) < p).astype(int)
            frames.append(pd.DataFrame({"grp": grp, "unit": f"{grp}{u}", "step": step + 1,
                                        "talk": np.char.add(f"{grp}{u}-", step.astype(str)),
                                        **dict(zip("ABCDE", codes.T))}))
    return pd.concat(frames, ignore_index=True)


NULL_SETS = 80


def test_under_null_data_a_lag_is_claimed_at_the_nominal_rate():
    p, best, at_edge, claimed = [], [], [], []
    for seed in range(NULL_SETS):
        tr = fitted(shuffled_step_lines(seed), "unit").trajectories("step", "grp", seed=seed)
        row = tr.distances.iloc[0]
        p.append(row["lag_p"])
        best.append(row["best_lag"])
        at_edge.append(tj.EDGE_NOTE in row["lag_note"])
        claimed.append("follows" in next(line for line in trajectory_lines(tr)
                                         if line.startswith("- a vs b")))
    p, best = np.array(p), np.array(best)
    assert np.mean(p < 0.05) <= 0.05 + 3 * np.sqrt(0.05 * 0.95 / NULL_SETS)
    # The smallest distance alone is at some lag ≠ 0 in most of them.
    assert np.mean(best != 0) > 0.5
    # 6 steps: lags −3 … 3 rest on half the steps; ±3 are the edge of the search.
    assert at_edge == list(np.abs(best) == 3)
    assert claimed == list((p < 0.05) & (best != 0))


@pytest.mark.parametrize("lags, best, claim", [
    ((0, 2), -2, "b follows a by 2 step(s)"),
    ((2, 0), 2, "a follows b by 2 step(s)"),
    ((0, 0), 0, "no lead or lag detected (p = 1.000)"),
])
def test_a_planted_lag_is_found_and_moving_together_is_lag_0(lags, best, claim):
    tr = fitted(drifting_lines(*lags), "talk").trajectories("step", "grp", seed=3)
    row = tr.distances.iloc[0]
    assert row["best_lag"] == best and row["lag_note"].startswith(claim)
    if best:
        assert row["lag_p"] < 0.05 and row["lag_improvement"] > 0
    else:
        assert row["lag_improvement"] == 0 and row["lag_p"] == 1
    line = next(line for line in trajectory_lines(tr) if line.startswith("- a vs b"))
    assert claim in line and ("follows" in line) == bool(best)


def test_a_lag_at_the_edge_of_the_search_says_a_longer_one_may_fit_better():
    tr = fitted(drifting_lines(0, 2), "talk").trajectories("step", "grp", max_lag=1, seed=3)
    row = tr.distances.iloc[0]
    assert row["best_lag"] == -1 and row["lag_p"] < 0.05
    assert row["lag_note"] == (f"b follows a by 1 step(s) (p = {row['lag_p']:.3f}), "
                               f"{tj.EDGE_NOTE}")
    line = next(line for line in trajectory_lines(tr) if line.startswith("- a vs b"))
    assert "b follows a by 1 step(s)" in line and line.endswith(tj.EDGE_NOTE)


def test_no_lag_is_tested_when_lag_0_rests_on_too_few_pairs():
    lines = drifting_lines(0, 0, steps=8)
    lines = lines[np.where(lines["grp"] == "a", lines["step"] <= 4, lines["step"] >= 3)]
    tr = fitted(lines, "talk").trajectories("step", "grp", seed=3)
    row = tr.distances.iloc[0]      # a at steps 1–4, b at 3–8: 2 pairs at lag 0, 4 at −2
    assert row["best_lag"] == -2 and row["lag_pairs"] == 4
    assert np.isnan(row["lag_p"]) and np.isnan(row["lag_improvement"])
    assert row["lag_note"].startswith("not tested: lag 0 rests on fewer than 4 pairs")
    line = next(line for line in trajectory_lines(tr) if line.startswith("- a vs b"))
    assert "follows" not in line and "no lead or lag is claimed" in line


def test_the_seed_makes_the_test_repeatable(models):
    drawn = models["svd"].trajectories("session", "class")
    again = models["svd"].trajectories("session", "class", seed=drawn.seed)
    pd.testing.assert_frame_equal(drawn.distances, again.distances, check_exact=True)
    row = drawn.distances.iloc[0]
    assert row["lag_test"] == ("permutation of the time steps within units: 199 "
                               f"permutations, seed {drawn.seed}")
    assert row["lag_p"] * 200 == pytest.approx(round(row["lag_p"] * 200), abs=1e-9)
    none = models["svd"].trajectories("session", "class", permutations=0)
    plain = none.distances.iloc[0]
    assert none.seed is None and np.isnan(plain["lag_p"]) and plain["lag_test"] == "none"
    assert plain["lag_note"] == "not calibrated (permutations=0): no lead or lag is claimed"
    assert plain["lag_improvement"] == row["lag_improvement"] > 0
    assert plain["best_lag"] == row["best_lag"]


class Reversed:
    """A stand-in generator whose keys put every unit's points in reverse order."""
    def random(self, shape):
        return np.broadcast_to(1 - (np.arange(shape[1]) + 1) / (shape[1] + 1), shape)


@pytest.mark.parametrize("cluster", [None, "table"])
def test_shuffled_means_are_the_means_of_the_moved_points(data, cluster):
    lines = data.assign(table=data["student"].map(TABLES))
    state = lumo.Model(lumo.accumulate(lines, units=["class", "student"],
                                       conversation="conversation", codes=CODES), dims=2).state
    groups = unit_groups(state.units, "class")
    clusters = None if cluster is None else pd.Series(
        cluster_codes(state, "class", ["Class A", "Class B"], cluster), index=groups.index)
    pts, index = tj.step_points(state, lines, "session")
    keep = ~np.isin(np.arange(len(pts)), [3, 10, 11, 40])      # units of unequal steps
    pts, index = pts[keep], index[keep].reset_index(drop=True)
    steps = [1, 2, 3, 4, 5, 6]
    got = tj.shuffled_means(state, pts, index, groups, "session", steps, clusters,
                            ["Class A", "Class B"], 2, Reversed())
    # The oracle: each student's points given its steps in reverse, averaged as observed.
    moved = index.assign(session=index.groupby("student")["session"].transform(
        lambda s: s.to_numpy()[::-1]))
    want = tj.step_means(state, pts, moved, groups, "class", "session", steps, clusters)
    for (g, step), r in want.iterrows():
        np.testing.assert_allclose(got[:, ["Class A", "Class B"].index(g), step - 1],
                                   np.tile(r[["d1", "d2"]].to_numpy(float), (2, 1)),
                                   rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("b_steps, degree, how", [
    (1, 0, "not chosen: constant at 1 step"),
    (2, 1, "not chosen: line through 2 steps"),
    (3, 1, "only degree 1 tried"),
])
def test_few_steps_get_a_line_or_a_constant_not_a_cross_validated_degree(b_steps, degree,
                                                                        how):
    acc = lumo.accumulate(lines_at_steps(5, b_steps), units=["grp", "unit"],
                          conversation="talk", codes=list("ABCD"))
    tr = lumo.Model(acc, dims=2).trajectories("step", "grp", seed=1)
    fits = tr.fits.set_index("grp")
    assert (fits.loc["b", "degree"], fits.loc["b", "degree_by"]) == (degree, how)
    assert np.isnan(fits.loc["b", ["cv_error", "aic"]].astype(float)).all() == (b_steps <= 2)
    assert fits.loc["a", "degree_by"] == "leave-one-out" and np.isfinite(fits.loc["a", "cv_error"])
    means, curve = tr.means.loc["b"], tr.curves[tr.curves["grp"] == "b"]
    for d in ("d1", "d2"):
        want = np.polyval(np.polyfit(means["t"], means[d], degree), curve["t"])
        np.testing.assert_allclose(curve[d], want, rtol=1e-9, atol=1e-12)
    assert len(tr.distances) == 1
