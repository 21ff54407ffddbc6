"""Keeping a model: an exact round trip, whole folders, verified loads."""
import numpy as np
import pandas as pd
import pytest

import lumo
from sample import GROUPS


def test_save_and_load_round_trip_exactly(tmp_path, models):
    for name, m in models.items():
        m.save(tmp_path / name)
        back = lumo.load(tmp_path / name)
        for attr in ("points", "loadings", "node_positions", "centroids", "fit", "normalized"):
            pd.testing.assert_frame_equal(getattr(back, attr), getattr(m, attr), check_exact=True)
        pd.testing.assert_frame_equal(back.acc.networks, m.acc.networks, check_exact=True)
        pd.testing.assert_frame_equal(back.units, m.units, check_exact=True)
        pd.testing.assert_series_equal(back.variance_explained, m.variance_explained)
        np.testing.assert_array_equal(back.state.centred, m.state.centred)
        assert back.rotation == m.rotation and back.acc.params == m.acc.params
        pd.testing.assert_frame_equal(back.compare(*GROUPS, permutations=50, seed=1),
                                      m.compare(*GROUPS, permutations=50, seed=1))
        np.testing.assert_array_equal(back.project(m.acc).to_numpy(), m.points.to_numpy())
    with pytest.raises(FileNotFoundError):
        lumo.load(tmp_path / "nothing")
