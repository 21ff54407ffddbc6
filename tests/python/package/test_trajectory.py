"""Group trajectories over time steps."""
import numpy as np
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
