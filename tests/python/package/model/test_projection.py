"""The projection maths against NumPy and SciPy: normalize, centre, axes, node positions and
the fit table."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from lumo.model import projection

N_CODES = 5
N_CONN = N_CODES * (N_CODES - 1) // 2


def networks(n_units=12, n_conn=N_CONN, seed=0, empty=(3,)):
    """Sparse non-negative weights (counts and fractions), some rows empty."""
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 6, size=(n_units, n_conn)) * (rng.random((n_units, n_conn)) < 0.6)
    x = x.astype(float)
    x[:, 0] += 0.5                      # no row empty by chance
    x[list(empty)] = 0.0
    return x


def oriented(axes):
    """Each column signed so that its entry of largest magnitude is positive."""
    axes = axes.copy()
    for j in range(axes.shape[1]):
        if axes[np.abs(axes[:, j]).argmax(), j] < 0:
            axes[:, j] *= -1
    return axes


def centred_networks(n_units=12, seed=0):
    x = networks(n_units, seed=seed, empty=())
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    return x - x.mean(axis=0)


def test_normalize_divides_each_row_by_its_length_and_keeps_zero_rows():
    x = networks()
    x[5] = [1e6] + [0.0] * (N_CONN - 1)
    before = x.copy()
    length = np.linalg.norm(x, axis=1, keepdims=True)
    want = np.divide(x, length, out=np.zeros_like(x), where=length > 0)
    for given in (x, pd.DataFrame(x)):
        got = projection.normalize(given)
        np.testing.assert_allclose(got, want, rtol=1e-15, atol=1e-16)
        assert (got[3] == 0).all()
    np.testing.assert_array_equal(x, before)              # the input is not written


def test_centre_subtracts_the_column_means_that_centre_of_gives():
    normalized = projection.normalize(networks())
    means = normalized.mean(axis=0)
    np.testing.assert_allclose(projection.centre_of(normalized), means, rtol=1e-14, atol=1e-16)
    centred = projection.centre(normalized)
    np.testing.assert_allclose(centred, normalized - means, rtol=0, atol=1e-15)
    # Networks projected later are centred on centre_of's vector: the same bits.
    assert (normalized - projection.centre_of(normalized)).tobytes() == centred.tobytes()


@pytest.mark.parametrize("k", [1, 3, N_CONN])
def test_svd_axes_are_numpy_s_right_singular_vectors_signed_by_their_largest_loading(k):
    centred = centred_networks()
    _, _, vt = np.linalg.svd(centred)                     # full matrices: another LAPACK call
    axes = projection.svd_axes(centred, k)
    assert axes.shape == (N_CONN, k)
    np.testing.assert_allclose(axes, oriented(vt[:k].T), rtol=0, atol=1e-12)


def test_orient_leaves_a_zero_axis_as_it_is():
    axes = np.array([[0.0, 0.6], [0.0, -0.8]])
    np.testing.assert_array_equal(projection.orient(axes), [[0.0, -0.6], [0.0, 0.8]])


@pytest.mark.parametrize("k", [1, 3])
def test_mean_difference_axis_is_the_unit_vector_from_mean_a_to_mean_b(k):
    centred = centred_networks()
    in_a = np.arange(12) < 5
    in_b = (np.arange(12) >= 5) & (np.arange(12) < 10)     # units 10 and 11 in neither group
    diff = centred[in_b].mean(axis=0) - centred[in_a].mean(axis=0)
    axes = projection.mean_difference_axes(centred, in_a, in_b, k)
    assert axes.shape == (N_CONN, k)
    np.testing.assert_allclose(axes[:, 0], diff / np.linalg.norm(diff), rtol=0, atol=1e-14)
    np.testing.assert_allclose(axes.T @ axes, np.eye(k), rtol=0, atol=1e-12)
    if k > 1:
        # The further axes: the SVD of what is left once the first direction is taken out.
        first = axes[:, 0]
        _, _, vt = np.linalg.svd(centred - np.outer(centred @ first, first))
        np.testing.assert_allclose(axes[:, 1:], oriented(vt[:k - 1].T), rtol=0, atol=1e-10)
        np.testing.assert_allclose(diff @ axes[:, 1:], 0.0, rtol=0, atol=1e-14)


@pytest.mark.parametrize("in_a, in_b, message", [
    ([], [0, 1], "rotation: group_a has no units"),
    ([0, 1], [], "rotation: group_b has no units"),
    ([0], [1], "rotation: the two groups have the same mean network"),
])
def test_mean_difference_axes_refuse_groups_that_give_no_direction(in_a, in_b, message):
    centred = centred_networks()
    centred[1] = centred[0]
    masks = [np.isin(np.arange(12), rows) for rows in (in_a, in_b)]
    with pytest.raises(ValueError) as caught:
        projection.mean_difference_axes(centred, *masks, 2)
    assert str(caught.value).startswith(message) and "\n" not in str(caught.value)


def with_singular_values(singular_values, n_units=12, n_conn=N_CONN, seed=4):
    """Units × connections of these singular values, on random orthonormal bases."""
    rng = np.random.default_rng(seed)
    k = len(singular_values)
    u, _ = np.linalg.qr(rng.normal(size=(n_units, k)))
    v, _ = np.linalg.qr(rng.normal(size=(n_conn, k)))
    return (u * singular_values) @ v.T


@pytest.mark.parametrize("singular_values, want", [
    ([1.0, 0.5, 0.2], 3),
    ([1.0, 1e-4, 1e-6], 2),          # variance shares 1e-8 (kept) and 1e-12 (none)
    ([1.0, 0.0, 0.0], 1),
])
def test_varying_dimensions_count_the_variance_shares_of_the_singular_values(singular_values,
                                                                            want):
    centred = with_singular_values(singular_values)
    normalized = np.full((12, N_CONN), 1 / np.sqrt(N_CONN))      # 12 networks of length 1
    assert projection.varying_dimensions(normalized, centred) == want


@pytest.mark.parametrize("spread, want", [(1e-9, 1), (1e-11, 0), (0.0, 0)])
def test_networks_whose_whole_variance_is_rounding_vary_along_no_dimension(spread, want):
    # Whole variance as a share of the normalized networks' sum of squares (12 units).
    normalized = projection.normalize(networks(empty=()))
    centred = with_singular_values([np.sqrt(spread * 12)]) if spread else np.zeros_like(normalized)
    assert projection.varying_dimensions(normalized, centred) == want


@pytest.mark.parametrize("patterns", [2, 4, 12])
def test_varying_dimensions_of_networks_is_numpy_s_rank_of_the_centred_ones(patterns):
    # Units drawn from a few distinct networks: the centred ones span patterns − 1 dimensions.
    x = networks(n_units=patterns, empty=())[np.arange(24) % patterns]
    normalized = projection.normalize(x)
    centred = projection.centre(normalized)
    assert projection.varying_dimensions(normalized, centred) == \
        np.linalg.matrix_rank(normalized - normalized.mean(axis=0)) == min(patterns - 1, N_CONN)


def midpoint_weights(x, n_codes, directed):
    """Units × codes: Σ_e w_e (e_r + e_c) / 2 / Σ_e w_e over the connections e = (r, c),
    written out from the connection order ("A & B", "A & C", "B & C", …; directed: column
    r + c·n is r → c). Rows of empty networks are NaN."""
    pairs = ([(r, c) for c in range(n_codes) for r in range(n_codes)] if directed else
             [(r, c) for c in range(n_codes) for r in range(c)])
    a = np.zeros((len(x), n_codes))
    for u in range(len(x)):
        for e, (r, c) in enumerate(pairs):
            a[u, r] += x[u, e] / 2
            a[u, c] += x[u, e] / 2
        total = x[u].sum()
        a[u] = a[u] / total if total > 0 else np.nan
    return a


@pytest.mark.parametrize("n_units, directed", [
    (30, False),
    (3, False),              # fewer units than codes: the positions of least norm
    (30, True),
])
def test_node_positions_are_the_least_squares_fit_of_centroids_to_points(n_units, directed):
    n_conn = N_CODES * N_CODES if directed else N_CONN
    x = networks(n_units, n_conn, seed=n_units, empty=(1,))
    points = np.random.default_rng(1).normal(size=(n_units, 2))
    a = midpoint_weights(x, N_CODES, directed)
    has = ~np.isnan(a[:, 0])
    want, *_ = np.linalg.lstsq(a[has], points[has], rcond=None)
    positions, weights = projection.node_positions(x, points, N_CODES, directed)
    np.testing.assert_allclose(weights, a, rtol=0, atol=1e-15)      # NaN rows alike
    np.testing.assert_allclose(positions, want, rtol=0, atol=1e-10)


def test_fit_table_correlates_points_and_centroids_in_sample_and_held_out():
    n_units, dims, empty = 15, 2, 2
    x = networks(n_units, empty=(empty,))
    points = np.random.default_rng(2).normal(size=(n_units, dims))
    points[empty] = 0.4                   # an empty network still has a point
    positions, weights = projection.node_positions(x, points, N_CODES)
    held, exact = projection.held_out_centroids(weights, points)
    names = projection.dim_names(dims)
    frame = lambda values: pd.DataFrame(values, columns=names)      # noqa: E731
    table = projection.fit_table(frame(points), frame(weights @ positions), frame(held), exact)

    # The oracle: lstsq fits without the empty unit, and again without each unit in turn.
    a = midpoint_weights(x, N_CODES, False)
    rows = np.flatnonzero(~np.isnan(a[:, 0]))
    a, y = a[rows], points[rows]
    fitted = a @ np.linalg.lstsq(a, y, rcond=None)[0]
    loo = np.array([a[i] @ np.linalg.lstsq(np.delete(a, i, 0), np.delete(y, i, 0),
                                           rcond=None)[0] for i in range(len(rows))])
    want = pd.DataFrame({
        "pearson": [stats.pearsonr(y[:, d], fitted[:, d]).statistic for d in range(dims)],
        "spearman": [stats.spearmanr(y[:, d], fitted[:, d]).statistic for d in range(dims)],
        "pearson_loo": [stats.pearsonr(y[:, d], loo[:, d]).statistic for d in range(dims)],
        "spearman_loo": [stats.spearmanr(y[:, d], loo[:, d]).statistic for d in range(dims)],
        "exact_by_construction": False}, index=pd.Index(names, name="dimension"))
    assert not exact and list(table.columns) == projection.FIT_COLUMNS
    pd.testing.assert_frame_equal(table, want, check_exact=False, rtol=1e-9, atol=1e-12)


def test_fit_of_no_more_units_than_codes_is_exact_by_construction():
    x = networks(4, empty=())
    points = np.random.default_rng(3).normal(size=(4, 2))
    positions, weights = projection.node_positions(x, points, N_CODES)
    np.testing.assert_allclose(weights @ positions, points, rtol=0, atol=1e-12)
    held, exact = projection.held_out_centroids(weights, points)
    table = projection.fit_table(*(pd.DataFrame(v, columns=["d1", "d2"])
                                   for v in (points, weights @ positions, held)), exact)
    assert exact and table["exact_by_construction"].all()
    np.testing.assert_allclose(table[["pearson", "spearman"]], 1.0, rtol=0, atol=1e-12)
