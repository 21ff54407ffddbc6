"""_lumo.modeling: centering, intervals, group comparison and GroupStatsResult."""

import json
import math
from pathlib import Path

import numpy as np
import pytest
import scipy.stats as st

import _lumo

M = _lumo.modeling
R_VALUES = json.loads((Path(__file__).parents[2] / "fixtures" / "modeling_r.json").read_text())
NAN, INF = math.nan, math.inf

ARRAY_FIELDS = ["t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u",
                "effect_r", "medians"]

def col(*values):
    return np.array(values, dtype=float).reshape(-1, 1)


def two_groups(n1, n2, seed):
    """Columns of different character: continuous, heavily tied, rounded, tiny
    scale, and shifted apart (tiny p-values)."""
    rng = np.random.default_rng(seed)
    n = n1 + n2
    data = np.column_stack([
        rng.normal(size=n),
        rng.integers(0, 5, n).astype(float),
        np.round(rng.normal(1, 3, n), 1),
        rng.exponential(size=n) * 1e-3,
        rng.normal(size=n) + np.r_[np.zeros(n1), np.full(n2, 3.0)],
    ])
    return data[:n1].copy(), data[n1:].copy()


# ------------------------------------------------------------ registration

def test_arguments_by_keyword_and_defaults():
    x = np.arange(12.0).reshape(4, 3) ** 1.5
    np.testing.assert_array_equal(M.mean_ci(points=x), M.mean_ci(x, 0.95))
    np.testing.assert_array_equal(M.outlier_ci(iqr_factor=1.5, points=x), M.outlier_ci(x))
    assert M.group_stats(g2=x[:2], g1=x).n2 == 2
    with pytest.raises(TypeError):
        M.mean_ci(x, level=0.9)


# ------------------------------------------------------------ GroupStatsResult

def test_result_class_attributes_and_no_constructor():
    cls = M.GroupStatsResult
    attributes = [k for k, v in vars(cls).items() if isinstance(v, property)]
    assert attributes == ["n1", "n2"] + ARRAY_FIELDS
    for name in attributes:
        assert getattr(cls, name).fset is None
    # nanobind names the class with its module: "_lumo.modeling.GroupStatsResult: …"
    with pytest.raises(TypeError, match=r"\bGroupStatsResult: no constructor defined!$"):
        cls()


def test_result_instance_repr_read_only_and_shared_arrays():
    rng = np.random.default_rng(3)
    r = M.group_stats(rng.normal(size=(10, 2)), rng.normal(size=(12, 2)))
    assert repr(r) == "<GroupStatsResult n1=10 n2=12>"
    assert r.n1 == r.n1 == 10 and type(r.n1) is int
    for name in ARRAY_FIELDS:
        assert getattr(r, name) is getattr(r, name)
        with pytest.raises(AttributeError):
            setattr(r, name, np.zeros(2))
        with pytest.raises(AttributeError):
            delattr(r, name)
    with pytest.raises(AttributeError):
        r.n1 = 3
    r.means[0, 0] = 123.0
    assert r.means[0, 0] == 123.0
    arrays = [getattr(r, name) for name in ARRAY_FIELDS]
    assert not any(np.shares_memory(a, b) for i, a in enumerate(arrays) for b in arrays[i + 1:])


# ------------------------------------------------------------ center_points

def test_center_points_matches_numpy_and_keeps_nan_in_its_column():
    x = np.random.default_rng(0).normal(5, 2, size=(9, 4))
    x[3, 2] = NAN
    got = M.center_points(x)
    np.testing.assert_allclose(got[:, [0, 1, 3]], (x - x.mean(axis=0))[:, [0, 1, 3]],
                               rtol=0, atol=1e-14)
    assert np.isnan(got[:, 2]).all()
    assert M.center_points(np.zeros((3, 0))).shape == (3, 0)


def _centered_in_sequence(x):
    """x minus Armadillo's column mean, formed with NumPy: the values at even
    and at odd row positions summed apart in row order (cumsum is strictly
    sequential), the two sums added and divided by the row count."""
    even = np.cumsum(x[0::2], axis=0)[-1]
    odd = np.cumsum(x[1::2], axis=0)[-1] if len(x) > 1 else np.zeros(x.shape[1])
    return x - (even + odd) / len(x)


# Small and large (a result of several MiB is streamed past the caches), odd
# widths whose rows start off a 16-byte boundary, one row, one column, and
# arguments NumPy hands over in another layout (transposed, strided).
@pytest.mark.parametrize("shape, layout", [
    ((1, 1), "c"), ((5, 3), "c"), ((1, 600_001), "c"), ((600_001, 1), "c"),
    ((700, 1001), "c"), ((1001, 700), "transposed"), ((1400, 1001), "every other row"),
    ((9, 4), "transposed"),
])
def test_center_points_bits_equal_numpy_in_armadillos_order(shape, layout):
    rng = np.random.default_rng(sum(shape))
    x = rng.normal(2, 1e3, size=shape[::-1] if layout == "transposed" else shape)
    x = {"c": x, "transposed": x.T, "every other row": x[::2]}[layout]
    x[0, 0] = -0.0
    got = M.center_points(x)
    np.testing.assert_array_equal(got.view(np.uint64), _centered_in_sequence(x).view(np.uint64))


def test_center_points_of_no_rows_raises():
    with pytest.raises(RuntimeError) as info:
        M.center_points(np.zeros((0, 3)))
    assert str(info.value) == "each_row(): incompatible size; expected 1x3, got 0x3"


# ------------------------------------------------------------ mean_ci

@pytest.mark.parametrize("case", R_VALUES["t_test_conf_int"],
                         ids=lambda c: f"n{len(c['x'])}-{c['conf_level']}")
def test_mean_ci_matches_r_t_test(case):
    x = col(*case["x"])
    mean, lower, upper = M.mean_ci(x, case["conf_level"])[0]
    assert mean == pytest.approx(np.mean(x), rel=1e-15, abs=1e-15)
    np.testing.assert_allclose([lower, upper], [case["lower"], case["upper"]], rtol=1e-11)


def test_mean_ci_half_width_matches_scipy_over_columns():
    rng = np.random.default_rng(5)
    for n in (2, 3, 8, 61, 1000):
        x = rng.normal(size=(n, 3)) * [1, 1e-4, 1e4] + [0, 3, -2]
        for level in (0.5, 0.9, 0.99, 0.9999):
            got = M.mean_ci(x, level)
            half = st.t.ppf(1 - (1 - level) / 2, n - 1) * st.sem(x, axis=0)
            np.testing.assert_allclose((got[:, 2] - got[:, 1]) / 2, half, rtol=1e-8)
            np.testing.assert_allclose(got[:, 0], x.mean(axis=0), rtol=1e-14)


@pytest.mark.parametrize("points, level, expected", [
    (np.array([[2.0, -1.0, 7.5]]), 0.95, [[2, -INF, INF], [-1, -INF, INF], [7.5, -INF, INF]]),
    (np.zeros((0, 2)), 0.95, [[NAN] * 3] * 2),
    (col(4, 4, 4), 0.95, [[4, 4, 4]]),
    (col(4, 4, 4), 1.0, [[4, NAN, NAN]]),
    (col(1, 3), 1.0, [[2, -INF, INF]]),
    (col(1, 3), 0.0, [[2, 2, 2]]),
    (col(1, 2, NAN), 0.95, [[NAN] * 3]),
    (col(NAN), 0.95, [[NAN, -INF, INF]]),
    (col(1, 2, 3, 4, 5), 0.95, [[3, 1.036757, 4.963243]]),
])
def test_mean_ci_degenerate_groups(points, level, expected):
    np.testing.assert_allclose(M.mean_ci(points, level), np.array(expected).reshape(-1, 3),
                               atol=5e-7, rtol=0)


def test_mean_ci_shapes_and_crossed_bounds():
    assert M.mean_ci(np.zeros((4, 0))).shape == (0, 3)
    mean, lower, upper = M.mean_ci(col(1, 2, 4), -0.5)[0]
    assert lower > mean > upper
    assert M.mean_ci(col(1, 2, 4), -1.0)[0, 1] == INF


# ------------------------------------------------------------ outlier_ci

@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 50])
def test_outlier_ci_matches_numpy_linear_percentile(n):
    rng = np.random.default_rng(n)
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 3, n), rng.exponential(size=n)])
    q1, q3 = np.percentile(x, [25, 75], axis=0, method="linear")
    for factor in (1.5, 3.0, -2.0):
        got = M.outlier_ci(x, factor)
        np.testing.assert_allclose(got[:, 1], factor * (q3 - q1), rtol=1e-13, atol=1e-15)
        np.testing.assert_array_equal(got[:, 0], -got[:, 1])


def test_outlier_ci_edge_cases():
    np.testing.assert_array_equal(M.outlier_ci(col(1, 2, 3, 4)), [[-2.25, 2.25]])
    assert np.isnan(M.outlier_ci(np.zeros((0, 3)))).all() and M.outlier_ci(np.zeros((0, 3))).shape == (3, 2)
    single = M.outlier_ci(np.array([[3.0, -1.0]]))
    np.testing.assert_array_equal(single, 0.0)
    assert np.signbit(single[:, 0]).all() and not np.signbit(single[:, 1]).any()
    with_nan = col(1, NAN, 3)
    with pytest.raises(RuntimeError, match=r"^sort\(\): detected NaN$"):
        M.outlier_ci(with_nan)
    M.mean_ci(with_nan)


# ------------------------------------------------------------ group_stats

@pytest.mark.parametrize("n1, n2, step", [(2, 2, 0), (2, 5, 0), (7, 11, 0), (40, 33, 0),
                                          (300, 250, 0), (1500, 1200, 0), (900, 700, 0.25)])
def test_group_stats_matches_scipy(n1, n2, step):
    g1, g2 = two_groups(n1, n2, seed=n1 * 1000 + n2)
    if step:   # values on a grid: long runs of ties, both signs
        g1, g2 = np.round(g1 / step) * step, np.round(g2 / step) * step
    r = M.group_stats(g1, g2)
    assert (r.n1, r.n2) == (n1, n2)
    sds = np.array([g1.std(0, ddof=1), g2.std(0, ddof=1)])
    # Both SDs zero (small tied samples): no Welch test at all, where SciPy divides by 0.
    tested = (sds > 0).any(axis=0)
    assert np.isnan([r.t[~tested], r.df[~tested], r.pvalue_t[~tested]]).all()
    welch = st.ttest_ind(g1[:, tested], g2[:, tested], equal_var=False)
    np.testing.assert_allclose(r.t[tested], welch.statistic, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose(r.df[tested], welch.df, rtol=1e-13)
    np.testing.assert_allclose(r.pvalue_t[tested], welch.pvalue, rtol=1e-10)
    mw = st.mannwhitneyu(g1, g2, use_continuity=True, alternative="two-sided",
                         method="asymptotic")
    np.testing.assert_array_equal(r.U, mw.statistic)
    np.testing.assert_allclose(r.pvalue_u, mw.pvalue, rtol=1e-12)
    np.testing.assert_allclose(r.effect_r, 1 - 2 * mw.statistic / (n1 * n2), rtol=1e-15)
    np.testing.assert_allclose(r.means, [g1.mean(0), g2.mean(0)], rtol=1e-13, atol=1e-16)
    np.testing.assert_allclose(r.sds, sds, rtol=1e-13)
    np.testing.assert_allclose(r.medians, [np.median(g1, 0), np.median(g2, 0)], rtol=1e-15)
    pooled = np.sqrt(((n1 - 1) * sds[0] ** 2 + (n2 - 1) * sds[1] ** 2) / (n1 + n2 - 2))
    d = np.divide(g1.mean(0) - g2.mean(0), pooled, out=np.zeros(5), where=pooled > 0)
    np.testing.assert_allclose(r.cohens_d, d, rtol=1e-11, atol=1e-12)


@pytest.mark.parametrize("case", R_VALUES["wilcox_test"], ids=lambda c: c["name"])
def test_rank_sum_matches_r_wilcox_test(case):
    r = M.group_stats(col(*case["x"]), col(*case["y"]))
    assert r.U[0] == case["W"]
    assert r.pvalue_u[0] == pytest.approx(case["p"], rel=1e-13)


def test_group_stats_worked_example():
    r = M.group_stats(col(1, 2, 3, 4, 5), col(3, 4, 5, 6, 7, 8))
    expected = {
        "means": [[3], [5.5]], "medians": [[3], [5.5]], "sds": [[1.5811388], [1.8708287]],
        "t": [-2.4019223], "df": [8.9893617], "pvalue_t": [0.0398031],
        "cohens_d": [-1.4301939], "U": [4.5], "pvalue_u": [0.0660154], "effect_r": [0.7],
    }
    for name, want in expected.items():
        np.testing.assert_allclose(getattr(r, name), want, rtol=0, atol=5e-8, err_msg=name)


def assert_fields(r, **expected):
    for name, want in expected.items():
        np.testing.assert_array_equal(getattr(r, name), want, err_msg=name)


def test_group_stats_tiny_and_constant_groups():
    assert_fields(M.group_stats(col(1), col(2)), t=[NAN], df=[NAN], pvalue_t=[NAN],
                  cohens_d=[NAN], sds=[[NAN], [NAN]], means=[[1], [2]], medians=[[1], [2]],
                  U=[0], pvalue_u=[1], effect_r=[1])
    assert_fields(M.group_stats(col(1, 1), col(2, 2)), t=[NAN], df=[NAN], pvalue_t=[NAN],
                  cohens_d=[0], sds=[[0], [0]], U=[0], effect_r=[1])
    assert_fields(M.group_stats(col(1, 3), col(2)), sds=[[math.sqrt(2)], [NAN]], t=[NAN],
                  cohens_d=[NAN], U=[1], effect_r=[0])
    assert_fields(M.group_stats(np.full((3, 2), 2.5), np.full((4, 2), 2.5)),
                  U=[6, 6], pvalue_u=[1, 1], effect_r=[0, 0], t=[NAN, NAN], cohens_d=[0, 0])


def test_group_stats_infinite_values_skip_parametric_entries():
    r = M.group_stats(col(1, INF, 3), col(0, 1, 2, 5))
    # Armadillo's mean falls back to a running mean once the sum overflows,
    # and ∞ − ∞ on the way makes the mean of [1, ∞, 3] NaN.
    assert_fields(r, t=[NAN], df=[NAN], pvalue_t=[NAN], cohens_d=[NAN], U=[8.5],
                  means=[[NAN], [2]], medians=[[3], [1.5]])
    assert not np.isfinite(r.sds[0, 0]) and r.sds[1, 0] == pytest.approx(np.std([0, 1, 2, 5], ddof=1))
    assert r.pvalue_u[0] == pytest.approx(
        st.mannwhitneyu([1, INF, 3], [0, 1, 2, 5], method="asymptotic").pvalue, rel=1e-12)


def armadillo_median(values):
    """Armadillo's median rule: the middle value of std::nth_element's order, or
    for an even count upper + (lower − upper)/2. For three values or fewer
    nth_element is an insertion sort, hence stable: −0.0 and +0.0 keep their
    order as given. For an even count the zeros' signs cancel (always +0.0)."""
    s = sorted(values)
    half = len(s) // 2
    return s[half] if len(s) % 2 else s[half] + (s[half - 1] - s[half]) / 2


# np.median is no oracle for the sign: it gives +0.0 for all of these, where
# Armadillo gives −0.0 for some (as for [-0.0]).
TIED_ZERO_GROUPS = [(0.0, -0.0, -1.0), (0.0, -0.0, 1.0), (-0.0, 0.0, -0.0), (0.0, -0.0, 0.0),
                    (-0.0,), (-0.0, -0.0), (0.0, -0.0, 1.0, -0.0, 0.0, -1.0)]


@pytest.mark.parametrize("i", range(len(TIED_ZERO_GROUPS)),
                         ids=[str(g) for g in TIED_ZERO_GROUPS])
def test_group_stats_median_of_tied_zeros_has_armadillos_sign(i):
    x, y = TIED_ZERO_GROUPS[i], TIED_ZERO_GROUPS[(i + 1) % len(TIED_ZERO_GROUPS)]
    r = M.group_stats(col(*x), col(*y))
    want = np.array([[armadillo_median(x)], [armadillo_median(y)]])
    np.testing.assert_array_equal(r.medians.view(np.uint64), want.view(np.uint64))


@pytest.mark.parametrize("shape1, shape2", [((0, 3), (4, 2)), ((5, 3), (0, 7)), ((0, 0), (0, 1))])
def test_group_stats_empty_group_gives_nan_at_full_size(shape1, shape2):
    r = M.group_stats(np.ones(shape1), np.ones(shape2))
    d = shape1[1]
    assert (r.n1, r.n2) == (shape1[0], shape2[0])
    for name in ARRAY_FIELDS:
        a = getattr(r, name)
        assert a.shape == ((2, d) if name in ("means", "sds", "medians") else (d,))
        assert np.isnan(a).all()


def test_group_stats_column_counts():
    rng = np.random.default_rng(9)
    g1, g2 = rng.normal(size=(5, 2)), rng.normal(size=(4, 3))
    wide = M.group_stats(g1, g2)
    narrow = M.group_stats(g1, g2[:, :2].copy())
    for name in ARRAY_FIELDS:
        np.testing.assert_array_equal(getattr(wide, name), getattr(narrow, name))
    with pytest.raises(IndexError) as info:
        M.group_stats(rng.normal(size=(5, 3)), g1)
    assert str(info.value) == "Mat::col(): index out of bounds"


@pytest.mark.parametrize("where", ["g1", "g2"])
def test_group_stats_rejects_nan(where):
    g1, g2 = np.ones((3, 2)), np.arange(8.0).reshape(4, 2)
    {"g1": g1, "g2": g2}[where][1, 1] = NAN
    with pytest.raises(RuntimeError) as info:
        M.group_stats(g1, g2)
    assert str(info.value) == "median(): detected NaN"


def test_group_stats_swapping_groups():
    g1, g2 = two_groups(9, 14, seed=11)
    a, b = M.group_stats(g1, g2), M.group_stats(g2, g1)
    np.testing.assert_array_equal(b.t, -a.t)
    np.testing.assert_array_equal(b.cohens_d, -a.cohens_d)
    np.testing.assert_allclose(b.effect_r, -a.effect_r, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(b.U, 9 * 14 - a.U)
    for name in ("df", "pvalue_t", "pvalue_u"):
        np.testing.assert_array_equal(getattr(b, name), getattr(a, name), err_msg=name)
    np.testing.assert_array_equal(b.means, a.means[::-1])
