"""Trajectory curves: _lumo.trajectory against hand-written NumPy.

    .venv/bin/python bench/bench_trajectory_curves.py [--quick]

Peer of fit_poly: the same least squares written in NumPy (polyvander, the
inverse of XᵀX, hat values by einsum, leave-one-out and AIC per degree,
smallest score kept). Peers of eval_curve and eval_derivatives:
numpy.polynomial.polynomial.polyval and polyder. Both sides run interleaved
in one process; the table shows median times per call and the ratio
ours/peer (below 1: _lumo is faster). Before timing, both sides must agree
to rounding.
"""

import statistics
import sys
import time

import numpy as np
import numpy.polynomial.polynomial as npoly

import _lumo

tr = _lumo.trajectory


def numpy_fit_poly(points, t, max_degree=3):
    """Raw-basis LOO-CV degree search in plain NumPy."""
    n = len(points)
    xy = points[:, :2]
    best = None
    for k in range(1, min(max_degree, max(1, n - 2)) + 1):
        X = npoly.polyvander(t, k)
        M = np.linalg.inv(X.T @ X)
        beta = M @ (X.T @ xy)
        fitted = X @ beta
        resid = xy - fitted
        h = np.einsum("ij,jk,ik->i", X, M, X)
        h = np.where(h > 0, np.minimum(h, 0.9999), 0.0)
        cv = float(np.sum((resid / (1.0 - h)[:, None]) ** 2))
        s2 = max(float(np.sum(resid**2)) / (2 * n), 1e-12)
        aic = n * np.log(s2) + 4 * (k + 1)
        if best is None or cv < best["cv_error"]:
            best = {"degree": k, "coeffs_x": beta[:, 0], "coeffs_y": beta[:, 1],
                    "cv_error": cv, "aic": aic, "fitted_points": fitted}
    return best


def numpy_derivatives(cx, cy, t):
    vx, vy = npoly.polyval(t, npoly.polyder(cx)), npoly.polyval(t, npoly.polyder(cy))
    ax, ay = npoly.polyval(t, npoly.polyder(cx, 2)), npoly.polyval(t, npoly.polyder(cy, 2))
    speed = np.sqrt(vx * vx + vy * vy)
    heading = vx * ay - vy * ax
    s3 = speed * speed * speed
    curvature = np.divide(heading, s3, out=np.zeros_like(heading), where=s3 > 1e-12)
    return {"t": t, "vx": vx, "vy": vy, "speed": speed, "ax": ax, "ay": ay,
            "heading_rate": heading, "curvature": curvature}


def trajectory(n, seed):
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 1.0, n)
    pts = np.column_stack([np.sin(3 * t), np.cos(2 * t) - t**2])
    pts += 0.05 * rng.standard_normal((n, 2))
    return pts, t


def check(name, ours, peer):
    for key, value in peer.items():
        np.testing.assert_allclose(ours[key], value, rtol=1e-9, atol=1e-11,
                                   err_msg=f"{name}: {key}")


def timed(fn, number):
    start = time.perf_counter_ns()
    for _ in range(number):
        fn()
    return (time.perf_counter_ns() - start) / number / 1e3  # µs per call


def race(ours, peer, number, repeats):
    a, b = [], []
    for _ in range(repeats):  # interleaved: both sides see the same machine state
        a.append(timed(ours, number))
        b.append(timed(peer, number))
    return statistics.median(a), statistics.median(b)


def main():
    quick = "--quick" in sys.argv
    repeats = 5 if quick else 15
    rows = []
    for n in (10, 50, 200):
        pts, t = trajectory(n, n)
        number = 200 if quick else 1000
        for basis in ("orthogonal", "raw"):
            check(f"fit n={n} {basis}", tr.fit_poly(pts, t=t, basis=basis), numpy_fit_poly(pts, t))
            ours, peer = race(lambda: tr.fit_poly(pts, t=t, basis=basis),
                              lambda: numpy_fit_poly(pts, t), number, repeats)
            rows.append((f"fit_poly n={n} degrees 1-3 {basis}", ours, peer))

        fit = tr.fit_poly(pts, t=t)
        cx, cy = fit["coeffs_x"], fit["coeffs_y"]
        te = np.linspace(0.0, 1.0, 4 * n)
        curve = tr.eval_curve(cx, cy, te)
        peer_curve = np.column_stack([npoly.polyval(te, cx), npoly.polyval(te, cy)])
        np.testing.assert_allclose(curve, peer_curve, rtol=1e-12, atol=1e-12)
        check(f"derivatives n={n}", tr.eval_derivatives(cx, cy, te), numpy_derivatives(cx, cy, te))
        ours, peer = race(lambda: tr.eval_curve(cx, cy, te),
                          lambda: np.column_stack([npoly.polyval(te, cx), npoly.polyval(te, cy)]),
                          number, repeats)
        rows.append((f"eval_curve {4 * n} times", ours, peer))
        ours, peer = race(lambda: tr.eval_derivatives(cx, cy, te),
                          lambda: numpy_derivatives(cx, cy, te), number, repeats)
        rows.append((f"eval_derivatives {4 * n} times", ours, peer))

    print(f"{'case':42s} {'ours µs':>9s} {'numpy µs':>9s} {'ratio':>7s}")
    for name, ours, peer in rows:
        print(f"{name:42s} {ours:9.2f} {peer:9.2f} {ours / peer:7.3f}")


if __name__ == "__main__":
    main()
