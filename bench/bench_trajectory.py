"""Trajectory distances against their NumPy/SciPy equivalents.

- sweep_signed_turn_lags vs a vectorised NumPy lag sweep (searchsorted over
  all 2M + 1 shifted targets at once, gather, hypot, per-lag means);
- dist_dist_correlation vs numpy.corrcoef(pdist(X), pdist(Y)).

Run: .venv/bin/python bench/bench_trajectory.py [--n 2000] [--reps 21]
One process, repetitions interleaved, medians; prints ours/peer (< 1 is faster).
"""
import argparse
import statistics
import time

import numpy as np
from scipy.spatial.distance import pdist

import _lumo

traj = _lumo.trajectory


def numpy_lag_sweep(pts_a, pts_b, times_a, times_b, max_lag):
    """The lag sweep for ascending times_b, vectorised over lags and rows."""
    reach = max_lag if max_lag > 0 else 1
    lags = np.arange(-reach, reach + 1)
    targets = times_a[None, :] - lags[:, None]
    counts = np.searchsorted(times_b, targets, side="right")
    valid = counts > 0
    partner = np.maximum(counts - 1, 0)
    d = np.hypot(pts_a[None, :, 0] - pts_b[partner, 0], pts_a[None, :, 1] - pts_b[partner, 1])
    n_valid = valid.sum(axis=1)
    sums = np.where(valid, d, 0.0).sum(axis=1)
    means = np.where(n_valid > 0, sums / np.maximum(n_valid, 1), 0.0)
    candidates = np.where(n_valid > 0, means, np.inf)
    best = int(np.argmin(candidates))
    best_lag = int(lags[best]) if np.isfinite(candidates[best]) else 0
    return {"best_lag": best_lag, "mean_distances": means, "valid_counts": n_valid}


def numpy_correlation(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def compare(label, ours, peer, reps):
    ours_t, peer_t = [], []
    for _ in range(reps):  # interleaved so drifts in machine load hit both sides
        t, _ = timed(ours)
        ours_t.append(t)
        t, _ = timed(peer)
        peer_t.append(t)
    o, p = statistics.median(ours_t), statistics.median(peer_t)
    print(f"{label:<44} ours {o * 1e3:8.3f} ms   peer {p * 1e3:8.3f} ms   ours/peer {o / p:6.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=2000, help="rows per trajectory")
    ap.add_argument("--reps", type=int, default=21, help="interleaved repetitions")
    ap.add_argument("--max-lag", type=int, default=15)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    n = args.n

    # Two noisy walks on a shared clock of whole-number ticks with repeats.
    times_a = np.sort(rng.integers(0, n // 2, n)).astype(float)
    times_b = np.sort(rng.integers(0, n // 2, n)).astype(float)
    pts_a = np.cumsum(rng.normal(size=(n, 2)), axis=0)
    pts_b = np.cumsum(rng.normal(size=(n, 2)), axis=0)

    ours = traj.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, args.max_lag)
    peer = numpy_lag_sweep(pts_a, pts_b, times_a, times_b, args.max_lag)
    np.testing.assert_array_equal(ours["valid_counts"], peer["valid_counts"])
    np.testing.assert_allclose(ours["mean_distances"], peer["mean_distances"], rtol=1e-12)
    assert ours["best_lag"] == peer["best_lag"]
    compare(
        f"sweep_signed_turn_lags n={n}, {2 * args.max_lag + 1} lags",
        lambda: traj.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, args.max_lag),
        lambda: numpy_lag_sweep(pts_a, pts_b, times_a, times_b, args.max_lag),
        args.reps,
    )

    X, Y = rng.normal(size=(n, 2)), pts_a + 0.5 * rng.normal(size=(n, 2))
    assert abs(traj.dist_dist_correlation(X, Y) - numpy_correlation(X, Y)) < 1e-12
    compare(
        f"dist_dist_correlation n={n}, p=q=2",
        lambda: traj.dist_dist_correlation(X, Y),
        lambda: numpy_correlation(X, Y),
        args.reps,
    )


if __name__ == "__main__":
    main()
