"""trajectory: distances between fitted curves and between raw point sequences."""
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import integrate
from scipy.spatial.distance import pdist

import _lumo

traj = _lumo.trajectory


def poly(c, t):
    c = np.asarray(c, dtype=float)
    return np.polynomial.polynomial.polyval(t, c) if c.size else 0.0 * t


def curve_gap(a, b):
    """|A(t) − B(t)| for curves given as ((cx, cy), (cx, cy))."""
    (ax, ay), (bx, by) = a, b
    return lambda t: math.hypot(poly(ax, t) - poly(bx, t), poly(ay, t) - poly(by, t))


# ------------------------------------------------------------------ registration

def test_arguments_by_keyword_and_bad_keywords():
    pts, t = np.zeros((2, 2)), np.arange(2.0)
    r = traj.signed_turn_lag(delta=0, times_b=t, times_a=t, pts_b=pts, pts_a=pts)
    assert r == {"mean_distance": 0.0, "valid_count": 2}
    assert traj.dist_dist_correlation(Y=np.eye(3), X=np.eye(3)) == pytest.approx(0.0)
    with pytest.raises(TypeError):
        traj.signed_turn_lag(pts, pts, t, t)  # delta has no default
    with pytest.raises(TypeError):
        traj.dist_dist_correlation(x=np.eye(3), y=np.eye(3))
    with pytest.raises(TypeError):
        traj.lagged_distance(t, t, t, t, delay=0.1)


# ------------------------------------------------------------------ integrated and lagged distance

# Curve pairs that stay apart on the tested windows, so the integrand is smooth.
CURVES = [
    (([0.0, 1.0], [0.0]), ([0.5, 0.5, 1.0], [1.0, -0.3])),
    (([1.0, -2.0, 3.0, -0.5], [0.2, 0.1, 0.0, 0.4]), ([-1.0, 0.3], [-0.5, 0.0, 0.0, 0.0, 0.2])),
    (([3.0], [4.0]), ([], [])),
]


@pytest.mark.parametrize("a, b", CURVES)
@pytest.mark.parametrize("t_start, t_end", [(0.0, 1.0), (-1.5, 2.0), (0.25, 0.3)])
def test_integrated_distance_matches_scipy_quad(a, b, t_start, t_end):
    want, _ = integrate.quad(curve_gap(a, b), t_start, t_end, epsabs=1e-13, epsrel=1e-13)
    args = [np.asarray(c, dtype=float) for c in (*a, *b)]
    assert traj.integrated_distance(*args, t_start, t_end) == pytest.approx(want, rel=1e-10, abs=1e-12)


@pytest.mark.parametrize("a, b", CURVES)
@pytest.mark.parametrize("lag", [0.0, 0.1, 0.5, 0.998])
def test_lagged_distance_matches_scipy_quad(a, b, lag):
    (fx, fy), (lx, ly) = a, b
    gap = lambda t: math.hypot(poly(fx, t) - poly(lx, t - lag), poly(fy, t) - poly(ly, t - lag))
    want = integrate.quad(gap, lag, 1.0, epsabs=1e-13, epsrel=1e-13)[0] / (1.0 - lag)
    args = [np.asarray(c, dtype=float) for c in (fx, fy, lx, ly)]
    assert traj.lagged_distance(*args, lag=lag) == pytest.approx(want, rel=1e-10, abs=1e-12)


def test_distance_edge_cases():
    one, zero, none = np.array([1.0]), np.array([0.0]), np.array([])
    assert traj.integrated_distance(one, zero, none, none) == pytest.approx(1.0, abs=1e-14)
    assert traj.integrated_distance(one, zero, none, none, -1.0, 2.0) == pytest.approx(3.0, abs=1e-14)
    assert traj.integrated_distance(one, zero, none, none, 2.0, 1.0) == 0.0
    assert math.isnan(traj.integrated_distance(one, zero, none, none, t_end=math.nan))
    fol, ldr = np.array([-0.25, 1.0]), np.array([0.0, 1.0])
    assert traj.lagged_distance(fol, none, ldr, none, 0.25) == pytest.approx(0.0, abs=1e-15)
    assert traj.lagged_distance(fol, none, ldr, none) == pytest.approx(0.25, abs=1e-15)
    for lag in (-0.1, 0.999, 2.0, math.nan):
        assert traj.lagged_distance(fol, none, ldr, none, lag) == 0.0


# ------------------------------------------------------------------ signed turn lag

B_PTS = np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]])
B_TIMES = np.array([0.0, 1.0, 2.0])
A_PTS, A_TIMES = np.array([[2.0, 0.0]]), np.array([2.0])


@pytest.mark.parametrize(
    "delta, mean, count", [(0, 0.0, 1), (1, 1.0, 1), (2, 2.0, 1), (3, 0.0, 0), (-5, 0.0, 1)]
)
def test_partner_is_last_point_of_b_by_the_shifted_time(delta, mean, count):
    r = traj.signed_turn_lag(A_PTS, B_PTS, A_TIMES, B_TIMES, delta)
    assert list(r) == ["mean_distance", "valid_count"]
    assert type(r["mean_distance"]) is float and type(r["valid_count"]) is int
    assert r == {"mean_distance": mean, "valid_count": count}


def test_unsorted_times_b_stop_the_match_at_the_first_later_entry():
    r = traj.signed_turn_lag(A_PTS, B_PTS, np.array([2.0]), np.array([0.0, 5.0, 1.0]), 0)
    assert r == {"mean_distance": 2.0, "valid_count": 1}  # row 0, not row 2


def test_empty_trajectory_gives_no_pairs():
    empty, none = np.zeros((0, 2)), np.array([])
    assert traj.signed_turn_lag(empty, B_PTS, none, B_TIMES, 0) == {"mean_distance": 0.0, "valid_count": 0}
    assert traj.signed_turn_lag(A_PTS, empty, A_TIMES, none, 0) == {"mean_distance": 0.0, "valid_count": 0}


@pytest.mark.parametrize("fn, last", [("signed_turn_lag", 0), ("sweep_signed_turn_lags", 15)])
@pytest.mark.parametrize(
    "short, message",
    [("a", "times_a has 1 entries, fewer than the 3 rows of pts_a"),
     ("b", "times_b has 2 entries, fewer than the 3 rows of pts_b")],
)
def test_time_vector_shorter_than_its_points_is_value_error(fn, last, short, message):
    times_a = B_TIMES[:1] if short == "a" else B_TIMES
    times_b = B_TIMES[:2] if short == "b" else B_TIMES
    with pytest.raises(ValueError, match=f"^{fn}: {message}$"):
        getattr(traj, fn)(B_PTS, B_PTS, times_a, times_b, last)


def test_longer_time_vectors_are_accepted_and_their_tails_ignored():
    long_times = np.array([0.0, 1.0, 2.0, -100.0, math.nan])
    r = traj.signed_turn_lag(B_PTS, B_PTS, long_times, long_times, 0)
    assert r == {"mean_distance": 0.0, "valid_count": 3}


def test_narrow_matrix_is_index_error_once_a_row_is_paired():
    narrow = np.zeros((1, 1))
    with pytest.raises(IndexError, match="^Mat::operator\\(\\): index out of bounds$"):
        traj.signed_turn_lag(narrow, narrow, A_TIMES, A_TIMES, 0)
    assert traj.signed_turn_lag(narrow, narrow, A_TIMES, A_TIMES, 1)["valid_count"] == 0


def test_sweep_result_keys_types_and_best_lag():
    s = traj.sweep_signed_turn_lags(A_PTS, B_PTS, A_TIMES, B_TIMES, max_lag=2)
    assert list(s) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
    assert type(s["best_lag"]) is int and type(s["min_mean_distance"]) is float
    for key in ("lags", "mean_distances", "valid_counts"):
        assert s[key].dtype == np.float64 and s[key].shape == (5,)
    np.testing.assert_array_equal(s["lags"], [-2.0, -1.0, 0.0, 1.0, 2.0])
    np.testing.assert_array_equal(s["mean_distances"], [0.0, 0.0, 0.0, 1.0, 2.0])
    np.testing.assert_array_equal(s["valid_counts"], [1.0, 1.0, 1.0, 1.0, 1.0])
    assert (s["best_lag"], s["min_mean_distance"]) == (-2, 0.0)  # ties go to the earliest lag


@pytest.mark.parametrize("max_lag, lags", [(0, [-1, 0, 1]), (-3, [-1, 0, 1]), (None, range(-15, 16))])
def test_sweep_lag_range(max_lag, lags):
    args = (A_PTS, B_PTS, A_TIMES, B_TIMES) + (() if max_lag is None else (max_lag,))
    np.testing.assert_array_equal(traj.sweep_signed_turn_lags(*args)["lags"], list(lags))


def test_sweep_without_valid_rows_reports_lag_zero_and_distance_zero():
    s = traj.sweep_signed_turn_lags(A_PTS, B_PTS, np.array([-50.0]), B_TIMES, 3)
    assert (s["best_lag"], s["min_mean_distance"]) == (0, 0.0)
    assert not s["valid_counts"].any()


@pytest.mark.skipif(bool(os.environ.get("LUMO_SANITIZED")),
                    reason="AddressSanitizer's own mappings do not fit a 4 GiB address space")
def test_sweep_largest_max_lag_is_memory_error_not_overflow():
    # 2·(2³¹ − 1) + 1 lags need 33 bits; under a 4 GiB address-space limit the
    # result vectors cannot be allocated, whatever the machine's memory.
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import _lumo
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        try:
            _lumo.trajectory.sweep_signed_turn_lags(
                np.zeros((1, 2)), np.zeros((1, 2)), np.zeros(1), np.zeros(1), 2**31 - 1)
        except MemoryError:
            print("MemoryError")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == "MemoryError", out.stderr


def test_sweep_with_large_max_lag_reaches_both_ends():
    s = traj.sweep_signed_turn_lags(A_PTS, B_PTS, A_TIMES, B_TIMES, 200_000)
    assert s["lags"].shape == (400_001,)
    assert (s["lags"][0], s["lags"][-1]) == (-200_000.0, 200_000.0)
    assert s["valid_counts"][-1] == 0 and s["valid_counts"][0] == 1


# ------------------------------------------------------------------ distance–distance correlation

@pytest.mark.parametrize("n, p, q", [(3, 1, 1), (10, 2, 2), (50, 3, 7), (200, 2, 5)])
def test_correlation_matches_pdist_and_corrcoef(n, p, q):
    rng = np.random.default_rng(n * 100 + p * 10 + q)
    X, Y = rng.normal(size=(n, p)), rng.normal(size=(n, q))
    want = np.corrcoef(pdist(X), pdist(Y))[0, 1]
    assert traj.dist_dist_correlation(X, Y) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize(
    "X, Y, want",
    [
        (np.array([[0.0], [1.0], [3.0]]), np.array([[0.0], [2.0], [1.0]]), -math.sqrt(0.75)),
        (np.array([[0.0, 1.0], [2.0, 0.5], [3.0, 3.0], [-1.0, 0.0]]), None, 1.0),  # Y = 2·X
        (np.zeros((2, 2)) + [[0.0], [1.0]], None, 0.0),  # a single pair
        (np.ones((5, 2)), None, 0.0),  # all distances 0
        (np.zeros((5, 0)), None, 0.0),  # no columns
        (np.array([[0.0], [1e-7], [3e-7], [4e-7]]), None, 0.0),  # sxx ~ 1e-14 ≤ 1e-12
        (np.zeros((4, 2)), np.zeros((5, 2)), 0.0),  # row counts differ
    ],
)
def test_correlation_cases(X, Y, want):
    Y = 2.0 * X if Y is None else Y
    assert traj.dist_dist_correlation(X, Y) == pytest.approx(want, abs=1e-15)
