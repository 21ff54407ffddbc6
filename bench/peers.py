"""The other side of every benchmark: the data, and the NumPy / SciPy / pandas
code a user would write without _lumo (one function per idiom).

The data generators are seeded, so every run times the same arrays.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd
import scipy.stats
from numpy.polynomial import legendre as npleg
from numpy.polynomial import polynomial as npoly
from scipy.spatial.distance import pdist

# --------------------------------------------------------------------------- data

RNG_SEED = 20261215


def rng(tag: int = 0) -> np.random.Generator:
    return np.random.default_rng(RNG_SEED + tag)


def counts_block(rows: int, cols: int) -> np.ndarray:
    """Connection counts over time: small non-negative integers (exact sums)."""
    return rng(1).poisson(0.7, size=(rows, cols)).astype(np.float64)


def unit_points(rows: int, cols: int, tag: int = 2, shift: float = 0.0) -> np.ndarray:
    return rng(tag).normal(shift, 1.0, size=(rows, cols))


def code_matrix(lines: int, codes: int, density: float) -> np.ndarray:
    """0/1 coded lines; every fourth code is also a nested copy of its left
    neighbour on part of its lines, so pairs and duplicates exist."""
    g = rng(3)
    m = (g.random((lines, codes)) < density).astype(np.float64)
    for j in range(1, codes, 4):
        m[:, j] = np.maximum(m[:, j], m[:, j - 1])  # j is a parent of j-1
    if codes >= 8:
        m[:, 7] = m[:, 6]  # a duplicate pair
    return m


def trajectory(n: int, tag: int) -> tuple[np.ndarray, np.ndarray]:
    """A wandering unit point: n time-stamped points (integer times)."""
    g = rng(tag)
    pts = np.cumsum(g.normal(0, 0.3, size=(n, 2)), axis=0)
    times = np.arange(n, dtype=np.float64)
    return pts, times


def poly_coeffs(m: int, tag: int) -> np.ndarray:
    """Power coefficients that stay of moderate size on [0, 1]."""
    return rng(tag).normal(0, 1, size=m) / np.arange(1, m + 1)


# The peers' Gauss-Legendre rule is built once, as a user's module would.
LEG_X, LEG_W = npleg.leggauss(32)

# --------------------------------------------------------------------------- peers


def tril_order(n: int, k: int = -1) -> tuple[np.ndarray, np.ndarray]:
    """(row, col) of the upper triangle taken column by column: the lower
    triangle's row-major order, transposed."""
    c, r = np.tril_indices(n, k)
    return r, c


def peer_connection_indices(n: int) -> np.ndarray:
    r, c = tril_order(n)
    return np.vstack([r, c])


def peer_connection_names(names: list[str]) -> list[str]:
    return [names[r] + " & " + names[c] for c in range(len(names)) for r in range(c)]


def peer_code_connections(v: np.ndarray) -> np.ndarray:
    c, r = np.tril_indices(v.shape[0], -1)
    return v[r] * v[c]


def peer_fold(v: np.ndarray) -> np.ndarray:
    n = int(round(math.sqrt(v.shape[0])))
    m = v.reshape(n, n)  # m[c, r] = weight r -> c
    return (m + m.T)[np.tril_indices(n, -1)]


def peer_network_to_vector_upper(x: np.ndarray) -> np.ndarray:
    return x.T[np.tril_indices(x.shape[0], -1)]


def peer_normalize(m: np.ndarray) -> np.ndarray:
    nrm = np.linalg.norm(m, axis=1, keepdims=True)
    return np.divide(m, nrm, out=np.zeros_like(m), where=nrm > 0)


def peer_scale(m: np.ndarray) -> np.ndarray:
    return m / np.linalg.norm(m, axis=1).max()


def peer_mean_ci(x: np.ndarray, conf_level: float = 0.95) -> np.ndarray:
    n = x.shape[0]
    mean = x.mean(axis=0)
    sd = x.std(axis=0, ddof=1)
    tcrit = scipy.stats.t.ppf(1 - (1 - conf_level) / 2, n - 1)
    h = tcrit * (sd / np.sqrt(n))
    return np.column_stack([mean, mean - h, mean + h])


def peer_outlier_ci(x: np.ndarray, iqr_factor: float = 1.5) -> np.ndarray:
    q1, q3 = np.percentile(x, [25, 75], axis=0)
    oi = (q3 - q1) * iqr_factor
    return np.column_stack([-oi, oi])


def peer_group_stats(g1: np.ndarray, g2: np.ndarray) -> dict[str, np.ndarray]:
    n1, n2 = g1.shape[0], g2.shape[0]
    tt = scipy.stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    mw = scipy.stats.mannwhitneyu(g1, g2, use_continuity=True, alternative="two-sided",
                                  method="asymptotic", axis=0)
    s1, s2 = g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)
    sp = np.sqrt(((n1 - 1) * s1 * s1 + (n2 - 1) * s2 * s2) / (n1 + n2 - 2))
    m1, m2 = g1.mean(axis=0), g2.mean(axis=0)
    return {
        "t": tt.statistic, "df": tt.df, "pvalue_t": tt.pvalue, "cohens_d": (m1 - m2) / sp,
        "means": np.vstack([m1, m2]), "sds": np.vstack([s1, s2]),
        "U": mw.statistic, "pvalue_u": mw.pvalue,
        "effect_r": 1 - 2 * mw.statistic / (n1 * n2),
        "medians": np.vstack([np.median(g1, axis=0), np.median(g2, axis=0)]),
    }



def peer_lookback(block: np.ndarray, w: int) -> np.ndarray:
    return pd.DataFrame(block).rolling(w, min_periods=1).sum().to_numpy()


def peer_ema(block: np.ndarray, alpha: float) -> np.ndarray:
    return pd.DataFrame(block).ewm(alpha=alpha, adjust=False).mean().to_numpy()


def peer_fit_poly(points: np.ndarray, t: np.ndarray, max_degree: int = 3) -> dict[str, Any]:
    """Degree 1..K by leave-one-out error from the hat matrix, both coordinates."""
    n = points.shape[0]
    xy = points[:, :2]
    best = None
    for k in range(1, min(max_degree, max(1, n - 2)) + 1):
        coef = npoly.polyfit(t, xy, k)                       # (k+1) × 2
        fitted = npoly.polyval(t, coef).T                    # n × 2
        q, _ = np.linalg.qr(np.vander(t, k + 1, increasing=True))
        h = np.minimum(np.einsum("ij,ij->i", q, q), 0.9999)
        cv = float((((xy - fitted) / (1 - h)[:, None]) ** 2).sum())
        if best is None or cv < best["cv_error"]:
            best = {"degree": k, "coeffs_x": coef[:, 0], "coeffs_y": coef[:, 1],
                    "cv_error": cv, "fitted_points": fitted}
    return best



def peer_eval_curve(cx: np.ndarray, cy: np.ndarray, t: np.ndarray) -> np.ndarray:
    return np.column_stack([npoly.polyval(t, cx), npoly.polyval(t, cy)])


def peer_eval_derivatives(cx: np.ndarray, cy: np.ndarray, t: np.ndarray) -> dict[str, np.ndarray]:
    dx, dy = npoly.polyder(cx), npoly.polyder(cy)
    vx, vy = npoly.polyval(t, dx), npoly.polyval(t, dy)
    ax, ay = npoly.polyval(t, npoly.polyder(dx)), npoly.polyval(t, npoly.polyder(dy))
    speed = np.sqrt(vx * vx + vy * vy)
    heading = vx * ay - vy * ax
    s3 = speed * speed * speed
    curvature = np.divide(heading, s3, out=np.zeros_like(s3), where=s3 > 1e-12)
    return {"t": t.copy(), "vx": vx, "vy": vy, "speed": speed, "ax": ax, "ay": ay,
            "heading_rate": heading, "curvature": curvature}


def peer_integrated_distance(ax, ay, bx, by, t0: float = 0.0, t1: float = 1.0) -> float:
    if t0 >= t1:
        return 0.0
    h, m = (t1 - t0) * 0.5, (t1 + t0) * 0.5
    tau = h * LEG_X + m
    d = np.hypot(npoly.polyval(tau, ax) - npoly.polyval(tau, bx),
                 npoly.polyval(tau, ay) - npoly.polyval(tau, by))
    return float(h * (d @ LEG_W))


def peer_lagged_distance(fx, fy, lx, ly, lag: float = 0.0) -> float:
    if not 0.0 <= lag < 0.999:
        return 0.0
    span = 1.0 - lag
    h, m = 0.5 * span, (lag + 1) * 0.5
    tau = h * LEG_X + m
    s = tau - lag
    d = np.hypot(npoly.polyval(tau, fx) - npoly.polyval(s, lx),
                 npoly.polyval(tau, fy) - npoly.polyval(s, ly))
    return float(h * (d @ LEG_W) / span)


def peer_signed_turn_lag(pa, pb, ta, tb, delta: int) -> dict[str, Any]:
    idx = np.searchsorted(tb, ta - delta, side="right") - 1
    ok = idx >= 0
    d = np.hypot(*(pa[ok, :2] - pb[idx[ok], :2]).T)
    count = int(ok.sum())
    return {"mean_distance": float(d.sum() / count) if count else 0.0, "valid_count": count}


def peer_sweep(pa, pb, ta, tb, max_lag: int = 15) -> dict[str, Any]:
    m = max_lag if max_lag > 0 else 1
    lags = np.arange(-m, m + 1)
    means = np.empty(lags.size)
    counts = np.empty(lags.size)
    for i, lag in enumerate(lags):
        r = peer_signed_turn_lag(pa, pb, ta, tb, int(lag))
        means[i], counts[i] = r["mean_distance"], r["valid_count"]
    usable = np.where(counts > 0, means, np.inf)
    i = int(np.argmin(usable))
    best = usable[i]
    return {"best_lag": int(lags[i]) if np.isfinite(best) else 0,
            "min_mean_distance": float(best) if np.isfinite(best) else 0.0,
            "lags": lags.astype(np.float64), "mean_distances": means, "valid_counts": counts}


def peer_sweep_vectorised(pa, pb, ta, tb, max_lag: int = 15) -> dict[str, Any]:
    """The sweep without a Python loop: all 2M + 1 shifted targets at once."""
    m = max_lag if max_lag > 0 else 1
    lags = np.arange(-m, m + 1)
    idx = np.searchsorted(tb, ta[None, :] - lags[:, None], side="right") - 1
    ok = idx >= 0
    j = np.maximum(idx, 0)
    d = np.where(ok, np.hypot(pa[None, :, 0] - pb[j, 0], pa[None, :, 1] - pb[j, 1]), 0.0)
    counts = ok.sum(axis=1)
    means = np.where(counts > 0, d.sum(axis=1) / np.maximum(counts, 1), 0.0)
    usable = np.where(counts > 0, means, np.inf)
    i = int(np.argmin(usable))
    best = usable[i]
    return {"best_lag": int(lags[i]) if np.isfinite(best) else 0,
            "min_mean_distance": float(best) if np.isfinite(best) else 0.0,
            "lags": lags.astype(np.float64), "mean_distances": means,
            "valid_counts": counts.astype(np.float64)}


def peer_dist_dist(x: np.ndarray, y: np.ndarray) -> float:
    return float(np.corrcoef(pdist(x), pdist(y))[0, 1])


def peer_nesting(codes: np.ndarray, threshold: float = 0.95, min_rows: int = 5) -> dict:
    p = (np.isfinite(codes) & (codes > 0)).astype(np.float64)
    co = (p.T @ p).astype(np.int64)  # exact: counts stay far below 2**53
    n = np.diag(co)
    dup = np.argwhere(np.triu((co == n[:, None]) & (co == n[None, :]) & (n[:, None] > 0), 1))
    ratio = co / np.maximum(n, 1)[:, None]
    cand = (n[:, None] > 0) & (n[:, None] >= min_rows) & (ratio >= threshold) & (co < n[None, :])
    return {"cooccurrence": co, "pairs": np.argwhere(cand), "containment": ratio[cand],
            "duplicates": dup}



# --------------------------------------------------------------------------- more data


def segment_ids(rows: int, tag: int = 30) -> list[int]:
    """Conversations of 50 to 1,000 lines; ids recur, as speakers or sites would."""
    lengths = rng(tag).integers(50, 1000, size=rows // 50 + 1)
    return (np.repeat(np.arange(len(lengths)) % 7, lengths)[:rows]).tolist()


def runs_of(ids: list[int]) -> np.ndarray:
    """Run labels: a new label at every change of id (what a segment is)."""
    a = np.asarray(ids)
    return np.r_[0, np.cumsum(a[1:] != a[:-1])]


def tied_groups(n1: int, n2: int, dims: int) -> tuple[np.ndarray, np.ndarray]:
    """Two groups rounded to two decimals, so the rank-sum test meets ties."""
    data = np.round(rng(n1).normal(size=(n1 + n2, dims)), 2)
    return data[:n1].copy(), data[n1:].copy()


def coded_lines(lines: int, codes: int, per_line: float) -> np.ndarray:
    """About `per_line` codes per line; code j + 1 is present wherever code j
    is (j even, among the first ten), so nested pairs exist."""
    x = (rng(7).random((lines, codes)) < per_line / codes).astype(np.float64)
    for j in range(0, min(codes - 1, 10), 2):
        x[:, j + 1] = np.maximum(x[:, j + 1], x[:, j])
    return x


def shared_clock(n: int) -> tuple:
    """Two noisy walks on one clock of whole-number ticks with repeats."""
    g = rng(40)
    times_a = np.sort(g.integers(0, n // 2, n)).astype(float)
    times_b = np.sort(g.integers(0, n // 2, n)).astype(float)
    pts_a = np.cumsum(g.normal(size=(n, 2)), axis=0)
    pts_b = np.cumsum(g.normal(size=(n, 2)), axis=0)
    return pts_a, pts_b, times_a, times_b


# --------------------------------------------------------------------------- more peers


def peer_rolling_segments(block: np.ndarray, ids: list[int], w: int, mean: bool) -> np.ndarray:
    rolling = pd.DataFrame(block).groupby(runs_of(ids)).rolling(w, min_periods=1)
    return (rolling.mean() if mean else rolling.sum()).to_numpy()


def peer_rolling_mean(block: np.ndarray, w: int) -> np.ndarray:
    return pd.DataFrame(block).rolling(w, min_periods=1).mean().to_numpy()


def peer_ewm_segments(block: np.ndarray, ids: list[int], alpha: float) -> np.ndarray:
    frame = pd.DataFrame(block).groupby(runs_of(ids))
    return frame.ewm(alpha=alpha, adjust=False).mean().to_numpy()


def peer_fit_poly_raw(points: np.ndarray, t: np.ndarray, max_degree: int = 3) -> dict[str, Any]:
    """Raw-basis degree search: polyvander, the inverse of XᵀX, hat values by
    einsum, leave-one-out error per degree, smallest kept."""
    n = len(points)
    xy = points[:, :2]
    best = None
    for k in range(1, min(max_degree, max(1, n - 2)) + 1):
        X = npoly.polyvander(t, k)
        M = np.linalg.inv(X.T @ X)
        beta = M @ (X.T @ xy)
        fitted = X @ beta
        h = np.einsum("ij,jk,ik->i", X, M, X)
        h = np.where(h > 0, np.minimum(h, 0.9999), 0.0)
        cv = float(np.sum(((xy - fitted) / (1.0 - h)[:, None]) ** 2))
        if best is None or cv < best["cv_error"]:
            best = {"degree": k, "coeffs_x": beta[:, 0], "coeffs_y": beta[:, 1],
                    "cv_error": cv, "fitted_points": fitted}
    return best
