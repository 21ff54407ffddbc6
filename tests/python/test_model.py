"""lumo.Model: rotations, node positions, projection, statistics, keeping and pictures."""
import pathlib

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumo
from lumo.model import node_positions

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "sample_discourse.csv"
CODES = ["Question", "Hypothesis", "Data", "Graph", "Evidence", "Claim", "Agreement",
         "Challenge", "Revision", "Summary"]
GROUPS = ("class", "Class A", "Class B")


@pytest.fixture(scope="module")
def data():
    return lumo.read_coded(SAMPLE)


@pytest.fixture(scope="module")
def acc(data):
    return lumo.accumulate(data, units=["class", "student"], conversation="conversation",
                           codes=CODES)


@pytest.fixture(scope="module")
def models(acc):
    return {"svd": lumo.Model(acc, dims=3), "group": lumo.Model(acc, dims=3, rotation=GROUPS)}


@pytest.mark.parametrize("kind", ["svd", "group"])
def test_axes_are_orthonormal_and_points_are_the_projection(models, kind):
    m = models[kind]
    axes = m.loadings.to_numpy()
    np.testing.assert_allclose(axes.T @ axes, np.eye(3), atol=1e-12)
    centred = m.networks.to_numpy() - m.networks.to_numpy().mean(axis=0)
    np.testing.assert_allclose(m.points.to_numpy(), centred @ axes, atol=1e-12)
    assert list(m.points.columns) == ["d1", "d2", "d3"]
    assert m.points.index.equals(m.acc.networks.index)
    assert (np.diff(m.variance_explained) <= 1e-12).all() or kind == "group"
    assert 0 < m.variance_explained.sum() <= 1


def test_svd_rotation_agrees_with_numpy_svd(models):
    m = models["svd"]
    centred = m.networks.to_numpy() - m.networks.to_numpy().mean(axis=0)
    s = np.linalg.svd(centred, compute_uv=False)
    np.testing.assert_allclose(m.variance_explained, (s ** 2 / (s ** 2).sum())[:3], rtol=1e-10)


def test_group_rotation_puts_the_whole_mean_difference_on_d1(models):
    m = models["group"]
    g = m.units["class"].to_numpy()
    diff = m.points[g == "Class B"].mean() - m.points[g == "Class A"].mean()
    assert diff["d1"] > 0.1                                  # b on the positive side
    np.testing.assert_allclose(diff[["d2", "d3"]], 0, atol=1e-12)
    assert abs(m.compare(*GROUPS)["t"].iloc[0]) > 10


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


def test_project_places_the_same_networks_on_their_points(models, acc):
    for m in models.values():
        np.testing.assert_allclose(m.project(acc).to_numpy(), m.points.to_numpy(), atol=1e-12)


def test_project_refuses_other_codes(models, data):
    other = lumo.accumulate(data, units="student", conversation="conversation", codes=CODES[:5])
    with pytest.raises(ValueError, match="other connections"):
        models["svd"].project(other)


def test_compare_table_against_scipy(models):
    m = models["group"]
    table = m.compare(*GROUPS)
    assert list(table.columns) == ["dimension", "n_a", "n_b", "mean_a", "mean_b", "t", "df",
                                   "p_t", "cohens_d", "U", "p_U", "r"]
    g = m.units["class"].to_numpy()
    a, b = m.points.to_numpy()[g == "Class A"], m.points.to_numpy()[g == "Class B"]
    welch = stats.ttest_ind(a, b, equal_var=False)
    mwu = stats.mannwhitneyu(a, b, method="asymptotic", use_continuity=True)
    np.testing.assert_allclose(table["t"][:1], welch.statistic[:1], rtol=1e-10)
    np.testing.assert_allclose(table["p_t"][:1], welch.pvalue[:1], rtol=1e-8)
    np.testing.assert_allclose(table["U"], mwu.statistic)
    np.testing.assert_allclose(table["mean_a"], a.mean(axis=0), atol=1e-15)
    assert table["n_a"].tolist() == [8, 8, 8]


def test_intervals_against_scipy_t_interval(models):
    m = models["svd"]
    table = m.intervals("class")
    g = m.units["class"].to_numpy()
    pts = m.points.to_numpy()[g == "Class B"][:, 1]
    lo, hi = stats.t.interval(0.95, len(pts) - 1, loc=pts.mean(), scale=stats.sem(pts))
    row = table.loc[("Class B", "d2")]
    assert row["n"] == 8
    assert (row["ci_lower"], row["ci_upper"]) == pytest.approx((lo, hi), rel=1e-9)
    q1, q3 = np.percentile(pts, [25, 75])
    assert row["fence_upper"] == pytest.approx(1.5 * (q3 - q1), rel=1e-12)


@pytest.mark.parametrize("kwargs, message", [
    (dict(dims=0), "dims: expected a whole number ≥ 1"),
    (dict(dims=17), "allow at most 16"),
    (dict(rotation="pca"), "rotation: expected 'svd'"),
    (dict(rotation=("class", "Class A", "Class C")), "group 'Class C' not found"),
    (dict(rotation=("teacher", "x", "y")), "column 'teacher' is not a unit attribute"),
])
def test_model_errors(acc, kwargs, message):
    with pytest.raises(ValueError, match=message):
        lumo.Model(acc, **kwargs)


def test_permutation_p_values_are_reproducible_and_plausible(acc, models):
    m = models["group"]
    first = m.compare(*GROUPS, permutations=300, seed=7)
    again = m.compare(*GROUPS, permutations=300, seed=7)
    pd.testing.assert_frame_equal(first, again)
    assert first["p_perm"].iloc[0] < 0.01                    # the planted class difference
    assert first["p_perm"].iloc[1] == 1.0                     # zero by construction on d2
    # Labels unrelated to the networks: no difference to find.
    units = acc.units.assign(coin=np.tile(["heads", "tails"], len(acc.units) // 2))
    shuffled = lumo.Model(lumo.Accumulation(acc.networks, units, acc.codes, acc.params,
                                            acc.line_counts), dims=2)
    p = shuffled.compare("coin", "heads", "tails", permutations=300, seed=7)["p_perm"]
    assert (p > 0.05).all()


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


def test_save_and_load_round_trip_exactly(tmp_path, models):
    for name, m in models.items():
        m.save(tmp_path / name)
        back = lumo.load(tmp_path / name)
        for attr in ("points", "loadings", "node_positions", "centroids", "fit", "networks"):
            pd.testing.assert_frame_equal(getattr(back, attr), getattr(m, attr), check_exact=True)
        pd.testing.assert_frame_equal(back.acc.networks, m.acc.networks, check_exact=True)
        pd.testing.assert_frame_equal(back.units, m.units, check_exact=True)
        pd.testing.assert_series_equal(back.variance_explained, m.variance_explained)
        assert back.rotation == m.rotation and back.acc.params == m.acc.params
        pd.testing.assert_frame_equal(back.compare(*GROUPS, permutations=50, seed=1),
                                      m.compare(*GROUPS, permutations=50, seed=1))
        np.testing.assert_array_equal(back.project(m.acc).to_numpy(), m.project(m.acc).to_numpy())
    with pytest.raises(FileNotFoundError):
        lumo.load(tmp_path / "nothing")


def test_every_picture_renders(models):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    m = models["group"]
    fig, axes = plt.subplots(2, 3)
    drawn = [
        lumo.plot.points(m, by="class", ax=axes[0, 0]),
        lumo.plot.points(m, ax=axes[0, 1]),
        lumo.plot.network(m, unit=("Class A", "A01"), ax=axes[0, 2]),
        lumo.plot.network(m, group=("class", "Class B"), ax=axes[1, 0]),
        lumo.plot.network(m, difference=GROUPS, ax=axes[1, 1]),
        lumo.plot.trajectories(m, time="session", by="class", ax=axes[1, 2]),
    ]
    assert drawn == list(axes.ravel())
    assert all(ax.has_data() for ax in drawn)
    assert len(axes[1, 1].collections[0].get_segments()) == 45
    plt.close(fig)
    with pytest.raises(ValueError, match="at most one"):
        lumo.plot.network(m, unit=("Class A", "A01"), group=("class", "Class B"))
