"""Group trajectories over time steps."""
import numpy as np
import pandas as pd
import pytest

import lumo
from sample import CODES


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
])
def test_trajectory_argument_errors(models, kwargs, error, message):
    with pytest.raises(error, match=message):
        models["svd"].trajectories("session", "class", **kwargs)


def test_a_lag_needs_enough_pairs_of_steps(models, data):
    few = models["svd"].trajectories("session", "class", data=data[data["session"] <= 3])
    row = few.distances.iloc[0]
    assert np.isnan(row["best_lag"]) and np.isnan(row["lag_distance"])
    assert np.isnan(row["sweep_distance"]) and row["lag_pairs"] == 0
    assert "do not determine a lag" in row["lag_note"] and "only lag 0" in row["lag_note"]
    swept_none = models["svd"].trajectories("session", "class", max_lag=0).distances.iloc[0]
    assert np.isnan(swept_none["best_lag"]) and "max_lag=0" in swept_none["lag_note"]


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
