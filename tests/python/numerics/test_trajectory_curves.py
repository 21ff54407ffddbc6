"""trajectory.fit_poly, eval_curve and eval_derivatives against NumPy oracles."""

import math

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest

import _lumo

tr = _lumo.trajectory

FIT_KEYS = ["degree", "coeffs_x", "coeffs_y", "basis", "basis_alpha", "basis_norm2",
            "cv_error", "aic", "t", "fitted_points"]
DERIV_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]
SIZE_MESSAGE = "fit_poly_loocv2d requires at least 2 points and 2 columns."
DEGREE_MESSAGE = "orthogonal polynomial degree must be less than number of unique time points."


def wiggle(n, seed, t=None):
    """A noisy cubic-ish trajectory of n points."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 1.0, n) if t is None else t
    x = 1.0 - 2.0 * t + 3.0 * t**2 + 0.1 * rng.standard_normal(n)
    y = 0.5 + t - 4.0 * t**3 + 0.1 * rng.standard_normal(n)
    return np.column_stack([x, y]), t


def brute_force_loocv(t, pts, degree):
    """Sum over left-out points of the squared x and y prediction errors."""
    total = 0.0
    for i in range(len(t)):
        keep = np.arange(len(t)) != i
        for col in (0, 1):
            c = npoly.polyfit(t[keep], pts[keep, col], degree)
            total += (pts[i, col] - npoly.polyval(t[i], c)) ** 2
    return total


def aic_from_residuals(pts, fitted, degree):
    n = len(pts)
    s2 = max(np.sum((pts - fitted) ** 2) / (2 * n), 1e-12)
    return n * math.log(s2) + 4 * (degree + 1)


# ------------------------------------------------------------------ fit_poly

def test_fit_poly_arguments_by_keyword_and_result_kinds():
    pts, t = wiggle(8, 0)
    r = tr.fit_poly(basis="raw", criterion="aic", fixed_degree=2, max_degree=1, t=t, points=pts)
    assert list(r) == FIT_KEYS
    assert isinstance(r["degree"], int) and isinstance(r["basis"], str)
    assert isinstance(r["cv_error"], float) and isinstance(r["aic"], float)
    assert r["fitted_points"].shape == (8, 2)
    with pytest.raises(TypeError):
        tr.fit_poly(pts, degree=2)


def test_fit_poly_three_point_example():
    r = tr.fit_poly(np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 0.0]]))
    assert r["degree"] == 1
    np.testing.assert_allclose(r["t"], [0.0, 0.5, 1.0], rtol=0, atol=0)
    np.testing.assert_allclose(r["coeffs_x"], [1 / 3, 0.0], atol=1e-15)
    np.testing.assert_allclose(r["coeffs_y"], [0.0, 0.0], atol=1e-15)
    np.testing.assert_allclose(r["fitted_points"], [[1 / 3, 0.0]] * 3, atol=1e-15)
    assert r["cv_error"] == pytest.approx(9.0, rel=1e-14)  # LOO residuals -2, 1, -2 in x
    assert r["aic"] == pytest.approx(3 * math.log(1 / 9) + 8, rel=1e-14)
    np.testing.assert_allclose(r["basis_alpha"], [0.5], atol=1e-15)
    np.testing.assert_allclose(r["basis_norm2"], [1.0, 3.0, 0.5], atol=1e-15)


def test_fit_poly_exact_line_floors_the_variance_and_keeps_degree_one():
    pts = np.array([[0, 0], [1, 2], [2, 4], [3, 6], [4, 8]], dtype=float)
    r = tr.fit_poly(pts, criterion="aic")
    assert r["degree"] == 1
    assert r["aic"] == pytest.approx(5 * math.log(1e-12) + 8, abs=1e-9)
    np.testing.assert_allclose(r["coeffs_x"], [0, 4], atol=1e-12)
    np.testing.assert_allclose(r["coeffs_y"], [0, 8], atol=1e-12)
    for k, expected in [(2, -126.1551056), (3, -122.1551056)]:
        assert tr.fit_poly(pts, fixed_degree=k)["aic"] == pytest.approx(expected, abs=1e-7)


# Far from t = 0 the raw normal equations lose most digits (XᵀX of t ≈ 50 at
# degree 3 has a condition number near 1e20); only the orthogonal basis is
# held to NumPy there.
POLYFIT_CASES = [(basis, degree, t_kind) for basis in ("orthogonal", "raw")
                 for degree, t_kind in [(1, "even"), (2, "uneven"), (3, "even"), (3, "uneven"),
                                        (5, "uneven"), (3, "shifted")]
                 if not (basis == "raw" and t_kind == "shifted")]


@pytest.mark.parametrize("basis,degree,t_kind", POLYFIT_CASES)
def test_fixed_degree_matches_numpy_polyfit(basis, degree, t_kind):
    rng = np.random.default_rng(degree)
    n = 25
    t = {"even": np.linspace(0.0, 1.0, n),
         "uneven": np.sort(rng.uniform(-1.0, 2.0, n)),
         "shifted": 50.0 + np.sort(rng.uniform(0.0, 3.0, n))}[t_kind]
    pts, _ = wiggle(n, degree, t=(t - t.min()) / np.ptp(t))
    r = tr.fit_poly(pts, t=t, fixed_degree=degree, basis=basis)
    assert r["degree"] == degree and r["basis"] == basis
    fitted = np.empty_like(pts)
    for col, key in [(0, "coeffs_x"), (1, "coeffs_y")]:
        expected = npoly.polyfit(t, pts[:, col], degree)
        scale = np.abs(expected).max()
        np.testing.assert_allclose(r[key], expected, rtol=0, atol=1e-8 * scale)
        fitted[:, col] = npoly.polyval(t, expected)
    np.testing.assert_allclose(r["fitted_points"], fitted, rtol=0, atol=1e-10)
    assert r["aic"] == pytest.approx(aic_from_residuals(pts, fitted, degree), rel=1e-9)
    if basis == "raw":
        assert r["basis_alpha"].size == 0 and r["basis_norm2"].size == 0
    else:
        assert r["basis_alpha"].shape == (degree,) and r["basis_norm2"].shape == (degree + 2,)
        assert r["basis_norm2"][:2].tolist() == [1.0, n]


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("n,degree,seed", [(6, 1, 1), (7, 2, 2), (9, 3, 3), (12, 4, 4)])
def test_cv_error_equals_brute_force_leave_one_out(basis, n, degree, seed):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, 5.0, n))
    pts, _ = wiggle(n, seed, t=t / 5.0)
    r = tr.fit_poly(pts, t=t, fixed_degree=degree, basis=basis)
    assert r["cv_error"] == pytest.approx(brute_force_loocv(t, pts, degree), rel=1e-9)


@pytest.mark.parametrize("criterion,key", [("loocv", "cv_error"), ("aic", "aic"),
                                           ("AIC", "cv_error"), ("", "cv_error"),
                                           ("aicc", "cv_error")])
@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_search_keeps_the_first_degree_with_the_smallest_score(criterion, key, seed):
    pts, t = wiggle(14, seed)
    fixed = [tr.fit_poly(pts, fixed_degree=k) for k in (1, 2, 3, 4)]
    scores = [f[key] for f in fixed]
    r = tr.fit_poly(pts, max_degree=4, criterion=criterion)
    best = fixed[int(np.argmin(scores))]  # argmin takes the first of equal scores
    assert r["degree"] == best["degree"]
    for k in FIT_KEYS:
        np.testing.assert_array_equal(r[k], best[k])


def test_search_ties_and_nan_scores_keep_the_lowest_degree():
    # All-zero data: every degree scores cv_error 0 exactly, a tie.
    r = tr.fit_poly(np.zeros((8, 2)), max_degree=4)
    assert r["degree"] == 1 and r["cv_error"] == 0.0
    # A NaN coordinate makes every score NaN: the first degree stays.
    pts, _ = wiggle(8, 5)
    pts[3, 1] = np.nan
    r = tr.fit_poly(pts, max_degree=4, basis="raw")
    assert r["degree"] == 1 and math.isnan(r["cv_error"])
    assert r["aic"] == pytest.approx(8 * math.log(1e-12) + 8)  # a NaN variance is floored too


def test_search_range_leaves_one_residual_degree_of_freedom():
    pts, _ = wiggle(5, 9)
    pts[:, 0] = np.array([0.0, 1.0, 0.0, 1.0, 0.0]) * 100
    aics = [tr.fit_poly(pts, fixed_degree=k)["aic"] for k in (1, 2, 3, 4)]
    assert aics[3] < min(aics[:3])  # interpolation would win if it were tried
    chosen = tr.fit_poly(pts, max_degree=10, criterion="aic")["degree"]
    assert chosen == 1 + int(np.argmin(aics[:3]))
    r = tr.fit_poly(pts[:2])  # n = 2 searches degree 1 only and interpolates
    assert r["degree"] == 1
    np.testing.assert_allclose(r["fitted_points"], pts[:2], atol=1e-12)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
def test_fixed_degree_n_minus_one_interpolates_and_ignores_max_degree(basis):
    pts, t = wiggle(6, 4)
    r = tr.fit_poly(pts, fixed_degree=5, max_degree=1, basis=basis)
    assert r["degree"] == 5 and r["coeffs_x"].shape == (6,)
    np.testing.assert_allclose(r["fitted_points"], pts, atol=1e-9)
    assert r["cv_error"] < 1e-8  # hat values clamped to 0.9999: rounding residuals × 1e4


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("kwargs,degree", [({"fixed_degree": 7}, 4),
                                           ({"fixed_degree": 2**31 - 1}, 4),
                                           ({"max_degree": 0}, 1), ({"max_degree": -3}, 1)])
def test_empty_degree_range_is_clamped(basis, kwargs, degree):
    pts, t = wiggle(5, 6)
    r = tr.fit_poly(pts, basis=basis, **kwargs)
    assert r["degree"] == degree and r["basis"] == basis
    assert r["coeffs_x"].shape == r["coeffs_y"].shape == (degree + 1,)
    assert r["fitted_points"].shape == (5, 2)
    reference = tr.fit_poly(pts, basis=basis, fixed_degree=degree)
    for k in FIT_KEYS:
        np.testing.assert_array_equal(r[k], reference[k])


@pytest.mark.parametrize("t", [None, np.array([]), np.array([0.0, 5.0, 9.0]), np.arange(11.0)])
def test_unusable_time_vector_means_evenly_spaced_on_unit_interval(t):
    pts, _ = wiggle(10, 7)
    r = tr.fit_poly(pts, t=t)
    expected_t = np.arange(10) * (1.0 / 9)
    expected_t[-1] = 1.0
    np.testing.assert_array_equal(r["t"], expected_t)
    omitted = tr.fit_poly(pts)
    for k in FIT_KEYS:
        np.testing.assert_array_equal(r[k], omitted[k])


def test_extra_columns_are_ignored_and_layouts_converted():
    pts, t = wiggle(9, 8)
    wide = np.column_stack([pts, np.full(9, 1e300)])
    a = tr.fit_poly(pts, t=t)
    for points in (wide, np.asfortranarray(pts)):
        b = tr.fit_poly(points, t=t)
        for k in FIT_KEYS:
            np.testing.assert_array_equal(a[k], b[k])


def test_singular_raw_design_uses_the_pseudo_inverse():
    # t in {0, 1}: the columns t and t² coincide, so XᵀX is exactly singular.
    t = np.array([0.0, 1.0, 0.0, 1.0, 1.0, 0.0])
    pts = np.column_stack([[1.0, 3.0, 2.0, 4.0, 5.0, 0.0], [0.5, 0.0, 0.5, 1.0, 2.0, 0.0]])
    r = tr.fit_poly(pts, t=t, fixed_degree=2, basis="raw")
    X = npoly.polyvander(t, 2)
    for col, key in [(0, "coeffs_x"), (1, "coeffs_y")]:
        expected = np.linalg.pinv(X.T @ X) @ (X.T @ pts[:, col])  # minimum-norm solution
        np.testing.assert_allclose(r[key], expected, atol=1e-12)
    group_means = np.array([pts[t == ti].mean(axis=0) for ti in t])
    np.testing.assert_allclose(r["fitted_points"], group_means, atol=1e-12)


def test_three_distinct_times_fail_the_orthogonal_search_at_degree_three():
    t = np.array([0.0, 1.0, 2.0, 0.0, 1.0, 2.0, 0.0, 1.0, 2.0, 1.0])
    pts, _ = wiggle(10, 10, t=t / 2)
    assert tr.fit_poly(pts, t=t, max_degree=2)["degree"] in (1, 2)
    with pytest.raises(ValueError) as e:
        tr.fit_poly(pts, t=t, max_degree=3)
    assert str(e.value) == DEGREE_MESSAGE
    r = tr.fit_poly(pts, t=t, max_degree=3, basis="raw")
    group_means = np.array([pts[t == ti].mean(axis=0) for ti in t])
    assert r["degree"] == 3  # degree 3 interpolates the three group means
    np.testing.assert_allclose(r["fitted_points"], group_means, atol=1e-12)


@pytest.mark.parametrize("points,kwargs,exc,message", [
    (np.zeros((1, 2)), {}, ValueError, SIZE_MESSAGE),
    (np.zeros((0, 2)), {}, ValueError, SIZE_MESSAGE),
    (np.zeros((5, 1)), {}, ValueError, SIZE_MESSAGE),
    (np.ones((5, 2)), {"basis": "Orthogonal"}, ValueError, "basis must be 'orthogonal' or 'raw'."),
    (np.ones((5, 2)), {"basis": "raw ", "max_degree": 0}, ValueError,
     "basis must be 'orthogonal' or 'raw'."),
    # Five distinct times 1e-4 apart: the quartic residual column fails the rank test.
    (np.ones((5, 2)), {"fixed_degree": 4, "t": 1e-4 * np.arange(5.0)}, ValueError, DEGREE_MESSAGE),
    (np.ones((3, 2)), {"t": np.array([0.0, np.nan, 1.0])}, RuntimeError, "unique(): detected NaN"),
])
def test_fit_poly_errors(points, kwargs, exc, message):
    with pytest.raises(exc) as e:
        tr.fit_poly(points, **kwargs)
    assert str(e.value) == message


# ------------------------------------------------------------------ evaluation

def running_power(c, t):
    """p(t) summed from the constant term upward with a running power."""
    total, power = 0.0, 1.0
    for ci in c:
        term = ci * power
        power = power * t
        total = total + term
    return total


def test_eval_example_by_keyword():
    xy = tr.eval_curve(t_eval=np.array([0.0, 1.0, 2.0]), coeffs_y=np.array([0.0, 1.0]),
                       coeffs_x=np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(xy, [[1, 0], [6, 1], [17, 2]])
    d = tr.eval_derivatives(np.array([1.0]), np.array([2.0]), np.array([0.5]))
    assert list(d) == DERIV_KEYS


def test_eval_curve_is_the_running_power_sum_bit_for_bit():
    rng = np.random.default_rng(11)
    cx, cy = rng.standard_normal(6) * 10.0 ** rng.integers(-3, 4, 6), rng.standard_normal(3)
    t = rng.uniform(-3.0, 3.0, 50)
    xy = tr.eval_curve(cx, cy, t)
    assert xy.tolist() == [[running_power(cx, ti), running_power(cy, ti)] for ti in t]


@pytest.mark.parametrize("cx,cy", [([0.0, 1.0], [0.0, 0.0, 1.0]),
                                   ([2.0, -1.0, 0.5, 0.25], [1.0, 3.0, -2.0]),
                                   ([], [4.0, 0.0, 0.0, 0.0, 1e-3])])
def test_derivatives_match_numpy(cx, cy):
    cx, cy = np.array(cx), np.array(cy)
    t = np.linspace(-2.0, 2.0, 17)
    d = tr.eval_derivatives(cx, cy, t)
    der = lambda c, m: npoly.polyval(t, npoly.polyder(c, m)) if c.size else np.zeros_like(t)
    vx, vy, ax, ay = der(cx, 1), der(cy, 1), der(cx, 2), der(cy, 2)
    np.testing.assert_array_equal(d["t"], t)
    for key, expected in [("vx", vx), ("vy", vy), ("ax", ax), ("ay", ay),
                          ("speed", np.hypot(vx, vy)), ("heading_rate", vx * ay - vy * ax)]:
        np.testing.assert_allclose(d[key], expected, rtol=1e-13, atol=1e-13, err_msg=key)
    speed3 = np.hypot(vx, vy) ** 3
    curvature = np.where(speed3 > 1e-12, (vx * ay - vy * ax) / np.where(speed3 > 0, speed3, 1), 0.0)
    np.testing.assert_allclose(d["curvature"], curvature, rtol=1e-12, atol=1e-13)


def test_parabola_derivatives_and_mirror_image():
    cx, cy, t = np.array([0.0, 1.0]), np.array([0.0, 0.0, 1.0]), np.array([0.0, 1.0])
    d = tr.eval_derivatives(cx, cy, t)
    expected = {"vx": [1, 1], "vy": [0, 2], "ax": [0, 0], "ay": [2, 2], "speed": [1, math.sqrt(5)],
                "heading_rate": [2, 2], "curvature": [2, 2 / 5 ** 1.5]}
    for key, values in expected.items():
        np.testing.assert_allclose(d[key], values, rtol=1e-15, err_msg=key)
    m = tr.eval_derivatives(cx, -cy, t)
    for key in DERIV_KEYS:
        sign = -1 if key in ("vy", "ay", "heading_rate", "curvature") else 1
        np.testing.assert_array_equal(m[key], sign * d[key])


@pytest.mark.parametrize("cx,cy", [([3.0], [-1.0]), ([], []), ([1.0, 2.0], [0.5, -4.0])])
def test_constant_and_straight_curves_have_zero_curvature(cx, cy):
    t = np.linspace(-1.0, 1.0, 5)
    d = tr.eval_derivatives(np.array(cx), np.array(cy), t)
    np.testing.assert_array_equal(d["heading_rate"], 0.0)
    np.testing.assert_array_equal(d["curvature"], 0.0)
    if len(cx) < 2:
        np.testing.assert_array_equal(d["speed"], 0.0)
        np.testing.assert_array_equal(tr.eval_curve(np.array(cx), np.array(cy), t),
                                      np.column_stack([np.full(5, sum(cx)), np.full(5, sum(cy))]))


def test_empty_evaluation_times():
    c = np.array([1.0, 2.0])
    assert tr.eval_curve(c, c, np.array([])).shape == (0, 2)
    d = tr.eval_derivatives(c, c, np.array([]))
    assert list(d) == DERIV_KEYS and all(v.shape == (0,) for v in d.values())


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
def test_fitted_coefficients_reproduce_fitted_points(basis):
    pts, _ = wiggle(30, 12)
    t = np.sort(np.random.default_rng(12).uniform(2.0, 9.0, 30))
    r = tr.fit_poly(pts, t=t, basis=basis, max_degree=3)
    xy = tr.eval_curve(r["coeffs_x"], r["coeffs_y"], r["t"])
    np.testing.assert_allclose(xy, r["fitted_points"], rtol=0, atol=1e-10)
