"""lumo.Model: rotations, node positions, projection and the fitted state."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumo
from lumo.model.projection import centroid_weights, held_out_centroids, node_positions
from lumo.model.state import EmptyNetworksWarning
from sample import CODES, GROUPS


@pytest.mark.parametrize("kind", ["svd", "group"])
def test_axes_are_orthonormal_and_points_are_the_projection(models, kind):
    m = models[kind]
    axes = m.loadings.to_numpy()
    np.testing.assert_allclose(axes.T @ axes, np.eye(3), atol=1e-12)
    centred = m.normalized.to_numpy() - m.normalized.to_numpy().mean(axis=0)
    np.testing.assert_allclose(m.points.to_numpy(), centred @ axes, atol=1e-12)
    assert list(m.points.columns) == ["d1", "d2", "d3"]
    assert m.points.index.equals(m.acc.networks.index)
    assert (np.diff(m.variance_explained) <= 1e-12).all() or kind == "group"
    assert 0 < m.variance_explained.sum() <= 1


def test_svd_rotation_agrees_with_numpy_svd(models):
    m = models["svd"]
    centred = m.normalized.to_numpy() - m.normalized.to_numpy().mean(axis=0)
    s = np.linalg.svd(centred, compute_uv=False)
    np.testing.assert_allclose(m.variance_explained, (s ** 2 / (s ** 2).sum())[:3], rtol=1e-10)


def test_group_rotation_puts_the_whole_mean_difference_on_d1(models):
    m = models["group"]
    g = m.units["class"].to_numpy()
    diff = m.points[g == "Class B"].mean() - m.points[g == "Class A"].mean()
    assert diff["d1"] > 0.1                                  # b on the positive side
    np.testing.assert_allclose(diff[["d2", "d3"]], 0, atol=1e-12)
    assert abs(m.compare(*GROUPS)["t"].iloc[0]) > 10


def test_rotation_shorthands_are_rotation_objects(acc, models):
    assert models["svd"].rotation == lumo.SVDRotation()
    assert models["group"].rotation == lumo.MeansRotation("class", ["Class A", "Class B"])
    same = lumo.Model(acc, dims=3, rotation=lumo.MeansRotation("class", ["Class A", "Class B"]))
    np.testing.assert_array_equal(same.points.to_numpy(), models["group"].points.to_numpy())


def test_node_positions_recover_planted_positions():
    rng = np.random.default_rng(5)
    n_codes, n_units = 6, 40
    planted = rng.normal(size=(n_codes, 2))
    networks = rng.random((n_units, n_codes * (n_codes - 1) // 2)) ** 3
    networks[0] = 0                                           # an empty network takes no part
    pairs = np.array([(r, c) for c in range(n_codes) for r in range(c)])
    midpoints = (planted[pairs[:, 0]] + planted[pairs[:, 1]]) / 2
    points = np.zeros((n_units, 2))
    points[1:] = networks[1:] @ midpoints / networks[1:].sum(axis=1, keepdims=True)
    positions, weights = node_positions(networks, points, n_codes)
    np.testing.assert_allclose(positions, planted, atol=1e-10)
    assert np.isnan(weights[0]).all()


def test_model_fit_and_centroids_agree_with_points(models):
    m = models["group"]
    assert list(m.node_positions.index) == CODES
    assert (m.fit.loc[["d1", "d2"], "pearson"] > 0.95).all()
    r = stats.spearmanr(m.points["d1"], m.centroids["d1"]).statistic
    assert m.fit.loc["d1", "spearman"] == pytest.approx(r, abs=1e-12)


def test_project_places_the_same_networks_exactly_on_their_points(models, acc):
    for m in models.values():
        np.testing.assert_array_equal(m.project(acc).to_numpy(), m.points.to_numpy())


def test_projection_of_networks_per_step_is_normalized_minus_centre_times_axes(models, data):
    from lumo.accumulation.front import accumulate_steps
    from lumo.model.projection import normalize
    from lumo.model.state import project_networks
    steps = accumulate_steps(data, "session", models["group"].acc.params)
    steps.values[::7] = 0                                      # empty networks stay at −centre
    state = models["group"].state
    expected = (normalize(steps.values) - state.centre.to_numpy()) @ np.ascontiguousarray(
        state.loadings.to_numpy())
    placed = project_networks(state, steps.values, steps.index)
    assert placed.to_numpy().tobytes() == np.ascontiguousarray(expected).tobytes()
    assert placed.index.equals(steps.index)


def test_project_refuses_other_codes(models, data):
    other = lumo.accumulate(data, units="student", conversation="conversation", codes=CODES[:5])
    with pytest.raises(ValueError, match="other connections"):
        models["svd"].project(other)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(dims=0), ValueError, "dims: expected a whole number ≥ 1"),
    (dict(dims="2"), TypeError, "dims: expected a whole number ≥ 1, got str"),
    (dict(dims=17), ValueError, "allow at most 16"),
    (dict(rotation="pca"), ValueError, "rotation: expected 'svd'"),
    (dict(rotation=3), TypeError, "rotation: expected 'svd'"),
    (dict(rotation=("class", "Class A", "Class C")), ValueError, "group 'Class C' not found"),
    (dict(rotation=("class", "Class A", "Class A")), ValueError, "the two groups are the same"),
    (dict(rotation=("teacher", "x", "y")), ValueError, "column 'teacher' is not constant"),
])
def test_model_errors(acc, kwargs, error, message):
    with pytest.raises(error, match=message):
        lumo.Model(acc, **kwargs)


def test_results_compare_by_identity(acc, models):
    """Result objects holding frames compare without raising (by identity)."""
    tr = models["svd"].trajectories("session", "class")
    nest = lumo.nesting(acc.data, CODES)
    for obj in (acc, tr, nest, models["svd"].state):
        assert obj == obj and not (obj != obj)
        assert obj != object()


def brute_held_out(weights, points):
    """Each unit's centroid at node positions fitted by lstsq without it."""
    out = np.empty_like(points)
    for i in range(len(points)):
        others = np.arange(len(points)) != i
        positions, *_ = np.linalg.lstsq(weights[others], points[others], rcond=None)
        out[i] = weights[i] @ positions
    return out


@pytest.mark.parametrize("n_units, n_codes, exact", [(40, 6, False), (6, 8, True), (8, 8, True),
                                                     (12, 6, False)])
def test_held_out_centroids_match_refitting_without_each_unit(n_units, n_codes, exact):
    rng = np.random.default_rng(n_units)
    weights = rng.random((n_units, n_codes)) ** 2
    weights[1, :] = 0
    weights[1, -1] = 1.0        # the only unit on the last code: leverage 1
    weights /= weights.sum(axis=1, keepdims=True)
    points = rng.normal(size=(n_units, 2))
    held, is_exact = held_out_centroids(weights, points)
    np.testing.assert_allclose(held, brute_held_out(weights, points), atol=1e-9)
    assert is_exact == exact


def test_fit_of_few_units_is_flagged_exact_and_held_out(acc):
    few = lumo.Accumulation(acc.networks.iloc[:6], acc.units.iloc[:6].reset_index(drop=True),
                            acc.codes, acc.params, acc.line_counts.iloc[:6])
    m = lumo.Model(few, dims=2)
    np.testing.assert_allclose(m.fit["pearson"], 1.0)
    assert m.fit["exact_by_construction"].all()
    assert (m.fit["pearson_loo"] < 0.999).all()
    big = lumo.Model(acc, dims=2)
    assert not big.fit["exact_by_construction"].any()
    loo = brute_held_out(centroid_weights(big.normalized.to_numpy(), len(CODES)),
                         big.points.to_numpy())
    for d in ("d1", "d2"):
        assert big.fit.loc[d, "pearson_loo"] == pytest.approx(
            stats.pearsonr(big.points[d], loo[:, int(d[1]) - 1]).statistic, abs=1e-9)


def with_empty(acc, rows):
    networks = acc.networks.copy()
    networks.iloc[rows] = 0.0
    return lumo.Accumulation(networks, acc.units, acc.codes, acc.params, acc.line_counts,
                             acc.data)


def test_units_with_empty_networks_are_left_out_with_a_warning(acc, tmp_path):
    emptied = with_empty(acc, [2, 9])
    names = [emptied.networks.index[i] for i in (2, 9)]
    assert emptied.empty_units.index.tolist() == [2, 9]
    with pytest.warns(EmptyNetworksWarning, match=r"2 of 16 units have no connection") as seen:
        m = lumo.Model(emptied, dims=2)
    assert f"{names[0][0]} × {names[0][1]}" in str(seen[0].message)
    assert len(m.points) == 14 and not m.points.index.isin(names).any()
    assert m.acc.empty_units.equals(emptied.empty_units) and m.left_out.equals(emptied.empty_units)
    kept = lumo.Model(emptied, dims=2, keep_empty=True)
    assert len(kept.points) == 16 and len(kept.left_out) == 0
    m.save(tmp_path / "m")
    back = lumo.load(tmp_path / "m")
    pd.testing.assert_frame_equal(back.left_out, m.left_out)
    pd.testing.assert_frame_equal(back.acc.empty_units, m.left_out)
    np.testing.assert_array_equal(back.points.to_numpy(), m.points.to_numpy())


def test_accumulate_lists_units_without_connections():
    lines = pd.DataFrame({"speaker": ["a", "b", "a", "c"], "talk": 1,
                          "Q": [1, 0, 0, 0], "C": [0, 1, 1, 0], "E": [0, 0, 1, 0]})
    acc = lumo.accumulate(lines, units="speaker", conversation="talk", codes=["Q", "C", "E"],
                          window=1)
    assert acc.empty_units["speaker"].tolist() == ["b", "c"]


def _pairs(kind, n=300):
    rng = np.random.default_rng(len(kind) * 7 + n)
    a, b = rng.normal(size=n), rng.normal(size=n)
    if kind == "related":
        b = a + 0.3 * b
    elif kind == "ties":
        a, b = np.round(a, 1), np.round(b * 3)
    elif kind == "nan":
        a[::7], b[3::11] = np.nan, np.nan
    elif kind == "constant":
        a[:] = 0.25
    elif kind == "two":
        a, b = a[:2], b[:2]
    elif kind == "one":
        a, b = a[:1], b[:1]
    elif kind == "large":
        a, b = 1e150 * a, 1e-150 * (a - b)
    return a, b


@pytest.mark.filterwarnings("ignore::scipy.stats.ConstantInputWarning")
@pytest.mark.parametrize("kind", ["related", "ties", "nan", "constant", "two", "one", "large"])
@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_fit_correlations_are_series_corr_to_the_bit(kind, method):
    from lumo.model.projection import correlation
    a, b = _pairs(kind)
    ours = correlation(a, b, method)
    theirs = pd.Series(a).corr(pd.Series(b), method=method)
    assert np.array([ours]).tobytes() == np.array([theirs], dtype=float).tobytes()
    if method == "spearman" and kind in ("related", "ties"):
        assert ours == pytest.approx(stats.spearmanr(a, b).statistic, abs=1e-15)
