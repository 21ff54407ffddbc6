#!/usr/bin/env python3
"""Side-by-side timings of every public `_lumo` function against the NumPy /
SciPy / pandas code a user would write without it.

    .venv/bin/python bench/run.py            # full run (about 2-3 minutes)
    .venv/bin/python bench/run.py --quick    # fewer repetitions, a fast pass
    .venv/bin/python bench/run.py -k door    # only functions whose name matches
    .venv/bin/python bench/run.py --cpp      # also build and run bench_lumo (C++)

One process. For each function and size the two sides are first run once on
the same data and their results compared (to rounding, or exactly where the
result is integral), so a fast wrong answer shows up as a MISMATCH. Then the
two are timed in interleaved repetitions (ours, peer, peer, ours, ...); each
repetition runs a side enough times to last a few milliseconds, and the
medians of the repetitions are reported.

Sections printed:
  1. the main table: function, size, our median, peer median, ours/peer;
  2. pass-over-array functions: time / time of np.copy of the input;
  3. scaling: our time at two sizes a factor 8 apart, implied exponent;
  4. per-call overhead of the smallest calls against np.add(1.0, 1.0);
  5. with --cpp: the same routines in C++ (Google Benchmark), so the cost of
     crossing the Python boundary is the difference.

Functions not present in the installed `_lumo` are skipped with a note.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pandas as pd
import scipy.stats
from numpy.polynomial import legendre as npleg
from numpy.polynomial import polynomial as npoly
from scipy.spatial.distance import pdist

import _lumo

ROOT = Path(__file__).resolve().parent.parent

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


def ours_group_stats(g1: np.ndarray, g2: np.ndarray) -> dict[str, np.ndarray]:
    r = _lumo.modeling.group_stats(g1, g2)
    keys = ("t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u", "effect_r",
            "medians")
    return {k: getattr(r, k) for k in keys}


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


def ours_fit_poly(points: np.ndarray, t: np.ndarray) -> dict[str, Any]:
    r = _lumo.trajectory.fit_poly(points, t)
    return {k: r[k] for k in ("degree", "coeffs_x", "coeffs_y", "cv_error", "fitted_points")}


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


def ours_nesting(codes: np.ndarray) -> dict:
    r = _lumo.nesting.nesting_candidates(codes)
    return {k: getattr(r, k) for k in ("cooccurrence", "pairs", "containment", "duplicates")}


# --------------------------------------------------------------------------- agreement


def max_error(a: Any, b: Any) -> float:
    """Largest normwise relative difference over the leaves of a result
    (arrays, numbers, lists, dicts with the same keys); inf on a shape or
    key mismatch."""
    if isinstance(a, dict):
        if set(a) - set(b):
            return math.inf
        return max((max_error(a[k], b[k]) for k in a), default=0.0)
    if isinstance(a, list) and a and isinstance(a[0], str):
        return 0.0 if a == b else math.inf
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return math.inf
    if a.size == 0:
        return 0.0
    same_nan = np.isnan(a) == np.isnan(b)
    if not same_nan.all():
        return math.inf
    fa, fb = np.where(np.isnan(a), 0, a), np.where(np.isnan(b), 0, b)
    scale = float(np.max(np.abs(fb)))
    diff = float(np.max(np.abs(fa - fb)))
    if diff == 0.0:
        return 0.0
    return diff / scale if scale > 0 else math.inf


# --------------------------------------------------------------------------- cases


@dataclass
class Size:
    label: str
    data: Callable[[], tuple]  # built lazily: the arguments of both sides


@dataclass
class Case:
    name: str                     # "submodule.function"
    variant: str                  # shown after the name, e.g. "(full=False)"
    peer_desc: str
    ours: Callable[..., Any]
    peer: Callable[..., Any]
    small: Size
    large: Size
    scale_lo: Size | None = None  # the large size divided by 8 along `scale_dim`
    scale_dim: str = ""
    exponent: str = ""            # what the algorithm should give
    tol: float = 1e-12            # agreement: normwise relative error
    copy_of: int | None = None    # argument index: pass-over-array, compare to np.copy
    target: float = 1.0           # ratio to beat at the large size
    prepare: Callable[[tuple], tuple] | None = None  # peer-side arguments

    @property
    def func(self) -> Callable | None:
        sub, fn = self.name.split(".")
        return getattr(getattr(_lumo, sub, None), fn, None)


def m2(rows: int, cols: int) -> str:
    return f"{rows}×{cols}"


def build_cases() -> list[Case]:
    L = _lumo
    cases: list[Case] = []

    def add(**kw: Any) -> None:
        cases.append(Case(**kw))

    # ---------------------------------------------------------------- adjacency
    add(name="adjacency.choose_two", variant="", peer_desc="math.comb(n, 2)",
        ours=L.adjacency.choose_two, peer=lambda n: math.comb(n, 2),
        small=Size("n=10", lambda: (10,)), large=Size("n=40000", lambda: (40000,)),
        exponent="0 (scalar)", tol=0.0)
    add(name="adjacency.n_connections", variant="(diagonal=True)",
        peer_desc="math.comb(n + 1, 2)",
        ours=lambda n: L.adjacency.n_connections(n, True), peer=lambda n: math.comb(n + 1, 2),
        small=Size("n=10", lambda: (10,)), large=Size("n=40000", lambda: (40000,)),
        exponent="0 (scalar)", tol=0.0)
    add(name="adjacency.connection_indices", variant="",
        peer_desc="np.tril_indices(n,-1) swapped + vstack",
        ours=lambda n: L.adjacency.connection_indices(n), peer=peer_connection_indices,
        small=Size("n=10", lambda: (10,)), large=Size("n=2000", lambda: (2000,)),
        scale_lo=Size("n=250", lambda: (250,)), scale_dim="n", exponent="2", tol=0.0)
    add(name="adjacency.connection_names", variant="",
        peer_desc="list comprehension over pairs",
        ours=lambda v: L.adjacency.connection_names(v), peer=peer_connection_names,
        small=Size("n=10", lambda: ([f"code{i}" for i in range(10)],)),
        large=Size("n=800", lambda: ([f"code{i}" for i in range(800)],)),
        scale_lo=Size("n=100", lambda: ([f"code{i}" for i in range(100)],)),
        scale_dim="n", exponent="2", tol=0.0)
    add(name="adjacency.code_connections", variant="",
        peer_desc="tril_indices + v[r]*v[c]",
        ours=lambda v: L.adjacency.code_connections(v), peer=peer_code_connections,
        small=Size("n=10", lambda: (rng(4).random(10),)),
        large=Size("n=2000", lambda: (rng(4).random(2000),)),
        scale_lo=Size("n=250", lambda: (rng(4).random(250),)),
        scale_dim="n", exponent="2", tol=0.0)
    add(name="adjacency.fold_directed_network", variant="",
        peer_desc="reshape, m + m.T, tril gather",
        ours=lambda v: L.adjacency.fold_directed_network(v), peer=peer_fold,
        small=Size("n=10", lambda: (rng(5).random(100),)),
        large=Size("n=2000", lambda: (rng(5).random(2000 * 2000),)),
        scale_lo=Size("n=250", lambda: (rng(5).random(250 * 250),)),
        scale_dim="n", exponent="2", tol=0.0)
    add(name="adjacency.network_to_vector", variant="",
        peer_desc="x.ravel(order='F')",
        ours=lambda x: L.adjacency.network_to_vector(x), peer=lambda x: x.ravel(order="F"),
        small=Size(m2(10, 10), lambda: (rng(6).random((10, 10)),)),
        large=Size(m2(4000, 1000), lambda: (rng(6).random((4000, 1000)),)),
        scale_lo=Size(m2(500, 1000), lambda: (rng(6).random((500, 1000)),)),
        scale_dim="rows", exponent="1", tol=0.0, copy_of=0)
    add(name="adjacency.network_to_vector", variant="(full=False)",
        peer_desc="x.T[tril_indices(n,-1)]",
        ours=lambda x: L.adjacency.network_to_vector(x, False),
        peer=peer_network_to_vector_upper,
        small=Size(m2(10, 10), lambda: (rng(6).random((10, 10)),)),
        large=Size(m2(2000, 2000), lambda: (rng(6).random((2000, 2000)),)),
        scale_lo=Size(m2(250, 250), lambda: (rng(6).random((250, 250)),)),
        scale_dim="n", exponent="2", tol=0.0)

    # ---------------------------------------------------------------- normalization
    for fn, peer, desc in (("normalize_networks", peer_normalize,
                            "np.linalg.norm(axis=1) + divide"),
                           ("scale_networks", peer_scale, "m / norm(axis=1).max()")):
        add(name=f"normalization.{fn}", variant="", peer_desc=desc,
            ours=getattr(L.normalization, fn), peer=peer,
            small=Size(m2(10, 10), lambda: (unit_points(10, 10),)),
            large=Size(m2(4000, 1000), lambda: (unit_points(4000, 1000),)),
            scale_lo=Size(m2(500, 1000), lambda: (unit_points(500, 1000),)),
            scale_dim="rows", exponent="1", copy_of=0)

    # ---------------------------------------------------------------- modeling
    mod = getattr(L, "modeling")
    add(name="modeling.center_points", variant="", peer_desc="x - x.mean(0)",
        ours=lambda x: mod.center_points(x), peer=lambda x: x - x.mean(0),
        small=Size(m2(20, 2), lambda: (unit_points(20, 2),)),
        large=Size(m2(4000, 1000), lambda: (unit_points(4000, 1000),)),
        scale_lo=Size(m2(500, 1000), lambda: (unit_points(500, 1000),)),
        scale_dim="rows", exponent="1", tol=1e-13, copy_of=0)
    add(name="modeling.mean_ci", variant="", peer_desc="mean/std + scipy.stats.t.ppf",
        ours=lambda x: mod.mean_ci(x), peer=peer_mean_ci,
        small=Size(m2(20, 2), lambda: (unit_points(20, 2),)),
        large=Size(m2(4000, 1000), lambda: (unit_points(4000, 1000),)),
        scale_lo=Size(m2(500, 1000), lambda: (unit_points(500, 1000),)),
        scale_dim="rows", exponent="1", tol=1e-10, copy_of=0, target=0.2)
    add(name="modeling.outlier_ci", variant="", peer_desc="np.percentile([25, 75], axis=0)",
        ours=lambda x: mod.outlier_ci(x), peer=peer_outlier_ci,
        small=Size(m2(20, 2), lambda: (unit_points(20, 2),)),
        large=Size(m2(4000, 1000), lambda: (unit_points(4000, 1000),)),
        scale_lo=Size(m2(500, 1000), lambda: (unit_points(500, 1000),)),
        scale_dim="rows", exponent="1 (n log n)", tol=1e-12)
    add(name="modeling.group_stats", variant="",
        peer_desc="ttest_ind(equal_var=False)+mannwhitneyu+stats",
        ours=ours_group_stats, peer=peer_group_stats,
        small=Size("2×(20×2)", lambda: (unit_points(20, 2, 7), unit_points(20, 2, 8, 0.5))),
        large=Size("2×(4000×100)",
                   lambda: (unit_points(4000, 100, 7), unit_points(4000, 100, 8, 0.1))),
        scale_lo=Size("2×(500×100)",
                      lambda: (unit_points(500, 100, 7), unit_points(500, 100, 8, 0.1))),
        scale_dim="rows", exponent="1 (n log n)", tol=1e-9, target=0.2)

    # ---------------------------------------------------------------- door
    door = getattr(L, "door")
    add(name="door.lookback_block", variant="(lookback_size=20)",
        peer_desc="DataFrame.rolling(20, min_periods=1).sum()",
        ours=lambda b: door.lookback_block(b, 20), peer=lambda b: peer_lookback(b, 20),
        small=Size(m2(30, 10), lambda: (counts_block(30, 10),)),
        large=Size(m2(4000, 1000), lambda: (counts_block(4000, 1000),)),
        scale_lo=Size(m2(500, 1000), lambda: (counts_block(500, 1000),)),
        scale_dim="rows", exponent="1", tol=0.0, copy_of=0)
    add(name="door.ema_block", variant="(alpha=0.1)",
        peer_desc="DataFrame.ewm(alpha, adjust=False).mean()",
        ours=lambda b: door.ema_block(b, 0.1), peer=lambda b: peer_ema(b, 0.1),
        small=Size(m2(30, 10), lambda: (counts_block(30, 10),)),
        large=Size(m2(4000, 1000), lambda: (counts_block(4000, 1000),)),
        scale_lo=Size(m2(500, 1000), lambda: (counts_block(500, 1000),)),
        scale_dim="rows", exponent="1", tol=1e-12, copy_of=0)

    # ---------------------------------------------------------------- trajectory
    tr = getattr(L, "trajectory")

    def fit_data(n: int) -> tuple:
        pts, _ = trajectory(n, 9)
        return pts, np.linspace(0.0, 1.0, n)

    add(name="trajectory.fit_poly", variant="(max_degree=3)",
        peer_desc="polyfit per degree + hat-matrix LOOCV",
        ours=ours_fit_poly, peer=peer_fit_poly,
        small=Size("n=12", lambda: fit_data(12)), large=Size("n=4000", lambda: fit_data(4000)),
        scale_lo=Size("n=500", lambda: fit_data(500)),
        scale_dim="n", exponent="1", tol=1e-8, target=0.2)

    def curve_data(n: int) -> tuple:
        return poly_coeffs(4, 10), poly_coeffs(4, 11), np.linspace(0.0, 1.0, n)

    add(name="trajectory.eval_curve", variant="(cubic)", peer_desc="polyval ×2 + column_stack",
        ours=lambda cx, cy, t: tr.eval_curve(cx, cy, t), peer=peer_eval_curve,
        small=Size("n=3", lambda: curve_data(3)), large=Size("n=1000000", lambda: curve_data(10**6)),
        scale_lo=Size("n=125000", lambda: curve_data(125000)),
        scale_dim="n", exponent="1", tol=1e-14)
    add(name="trajectory.eval_derivatives", variant="(cubic)", peer_desc="polyder + polyval",
        ours=lambda cx, cy, t: tr.eval_derivatives(cx, cy, t), peer=peer_eval_derivatives,
        small=Size("n=3", lambda: curve_data(3)), large=Size("n=1000000", lambda: curve_data(10**6)),
        scale_lo=Size("n=125000", lambda: curve_data(125000)),
        scale_dim="n", exponent="1", tol=1e-13)

    def two_curves(m: int) -> tuple:
        return tuple(poly_coeffs(m, 12 + i) for i in range(4))

    add(name="trajectory.integrated_distance", variant="", peer_desc="leggauss(32) + polyval",
        ours=lambda *c: tr.integrated_distance(*c), peer=peer_integrated_distance,
        small=Size("4 coeffs", lambda: two_curves(4)),
        large=Size("512 coeffs", lambda: two_curves(512)),
        scale_lo=Size("64 coeffs", lambda: two_curves(64)),
        scale_dim="coeffs", exponent="1", tol=1e-12)
    add(name="trajectory.lagged_distance", variant="(lag=0.2)",
        peer_desc="leggauss(32) + polyval",
        ours=lambda *c: tr.lagged_distance(*c, 0.2),
        peer=lambda *c: peer_lagged_distance(*c, 0.2),
        small=Size("4 coeffs", lambda: two_curves(4)),
        large=Size("512 coeffs", lambda: two_curves(512)),
        scale_lo=Size("64 coeffs", lambda: two_curves(64)),
        scale_dim="coeffs", exponent="1", tol=1e-12)

    def lag_data(n: int) -> tuple:
        pa, ta = trajectory(n, 20)
        pb, tb = trajectory(n, 21)
        return pa, pb, ta, tb

    add(name="trajectory.signed_turn_lag", variant="(delta=3)",
        peer_desc="np.searchsorted(side='right')",
        ours=lambda *a: tr.signed_turn_lag(*a, 3), peer=lambda *a: peer_signed_turn_lag(*a, 3),
        small=Size("n=20", lambda: lag_data(20)), large=Size("n=2000", lambda: lag_data(2000)),
        scale_lo=Size("n=250", lambda: lag_data(250)),
        scale_dim="n", exponent="1 (n log n search)", tol=1e-12)
    add(name="trajectory.sweep_signed_turn_lags", variant="(max_lag=15)",
        peer_desc="loop of searchsorted over 31 lags",
        ours=lambda *a: tr.sweep_signed_turn_lags(*a), peer=peer_sweep,
        small=Size("n=20", lambda: lag_data(20)), large=Size("n=2000", lambda: lag_data(2000)),
        scale_lo=Size("n=250", lambda: lag_data(250)),
        scale_dim="n", exponent="1 (n log n search)", tol=1e-12, target=1 / 3)
    add(name="trajectory.sweep_signed_turn_lags", variant="(max_lag=15, vectorised peer)",
        peer_desc="one searchsorted over all 31 lags",
        ours=lambda *a: tr.sweep_signed_turn_lags(*a), peer=peer_sweep_vectorised,
        small=Size("n=20", lambda: lag_data(20)), large=Size("n=2000", lambda: lag_data(2000)),
        tol=1e-12)
    add(name="trajectory.dist_dist_correlation", variant="", peer_desc="pdist + corrcoef",
        ours=lambda x, y: tr.dist_dist_correlation(x, y), peer=peer_dist_dist,
        small=Size("n=10", lambda: (unit_points(10, 2, 22), unit_points(10, 2, 23))),
        large=Size("n=2000", lambda: (unit_points(2000, 2, 22), unit_points(2000, 2, 23))),
        scale_lo=Size("n=250", lambda: (unit_points(250, 2, 22), unit_points(250, 2, 23))),
        scale_dim="n", exponent="2", tol=1e-10)

    # ---------------------------------------------------------------- nesting
    nest = getattr(L, "nesting")
    add(name="nesting.nesting_candidates", variant="(2% coded)",
        peer_desc="P.T @ P (BLAS) + masks + argwhere",
        ours=ours_nesting, peer=peer_nesting,
        small=Size(m2(50, 10), lambda: (code_matrix(50, 10, 0.2),)),
        large=Size(m2(4000, 1000), lambda: (code_matrix(4000, 1000, 0.02),)),
        scale_lo=Size(m2(500, 1000), lambda: (code_matrix(500, 1000, 0.02),)),
        scale_dim="rows", exponent="≤1 (L·p² + C² per call)", tol=0.0, copy_of=0)
    return cases


# --------------------------------------------------------------------------- timing


@dataclass
class Timer:
    reps: int
    rep_seconds: float

    def calibrate(self, f: Callable[[], Any]) -> int:
        """Calls per repetition so that one repetition lasts rep_seconds."""
        t0 = time.perf_counter()
        f()
        once = time.perf_counter() - t0
        if once >= self.rep_seconds:
            return 1
        k = 1
        while True:  # refine on a batch: the first call is often cold
            t0 = time.perf_counter()
            for _ in range(k):
                f()
            dt = time.perf_counter() - t0
            if dt >= self.rep_seconds / 4 or k >= 1 << 20:
                return max(1, math.ceil(k * self.rep_seconds / max(dt, 1e-9)))
            k *= 4

    @staticmethod
    def run(f: Callable[[], Any], k: int) -> float:
        t0 = time.perf_counter()
        for _ in range(k):
            f()
        return (time.perf_counter() - t0) / k

    def many(self, fns: list[Callable[[], Any] | None]) -> list[float]:
        """Medians of round-robin repetitions of several callables (the order
        rotates each round, so a drift in machine load hits all alike)."""
        live = [(i, f, self.calibrate(f)) for i, f in enumerate(fns) if f is not None]
        times: dict[int, list[float]] = {i: [] for i, _, _ in live}
        gc_was = gc.isenabled()
        gc.disable()
        try:
            for r in range(self.reps):
                shift = r % len(live)
                for i, f, k in live[shift:] + live[:shift]:
                    times[i].append(self.run(f, k))
        finally:
            if gc_was:
                gc.enable()
        return [statistics.median(times[i]) if i in times else math.nan
                for i in range(len(fns))]

    def pair(self, a: Callable[[], Any], b: Callable[[], Any] | None) -> tuple[float, float]:
        """Medians of interleaved repetitions of a and b (b may be None)."""
        ta, tb = self.many([a, b])
        return ta, tb


def fmt_time(s: float) -> str:
    if not math.isfinite(s):
        return "—"
    if s < 0:
        return "−" + fmt_time(-s)
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.2f} µs" if s < 1e-5 else f"{s * 1e6:.1f} µs"
    if s < 1.0:
        return f"{s * 1e3:.2f} ms" if s < 1e-2 else f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def fmt_err(e: float) -> str:
    if e == 0.0:
        return "exact"
    if not math.isfinite(e):
        return "MISMATCH"
    return f"{e:.0e}"


def table(headers: list[str], rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
              for i, h in enumerate(headers)]
    def line(cells: list[str]) -> str:
        return "  ".join(c.rjust(w) if i in right else c.ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    out = [line(headers), line(["-" * w for w in widths])]
    out += [line(r) for r in rows]
    return "\n".join(out)


# --------------------------------------------------------------------------- main


@dataclass
class Measured:
    case: Case
    size: str
    ours: float
    peer: float
    err: float
    is_large: bool


@dataclass
class Report:
    rows: list[Measured] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    scaling: list[list[str]] = field(default_factory=list)
    copies: list[list[str]] = field(default_factory=list)
    misses: list[str] = field(default_factory=list)
    calls_by_key: dict[str, tuple[Case, Size]] = field(default_factory=dict)


def machine_line() -> str:
    cpu = "unknown CPU"
    try:
        for ln in Path("/proc/cpuinfo").read_text().splitlines():
            if ln.startswith("model name"):
                cpu = ln.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} · {cpu} · nproc {os.cpu_count()}"
            f" · Python {platform.python_version()} · NumPy {np.__version__}"
            f" · SciPy {scipy.__version__} · pandas {pd.__version__}")


def measure_case(case: Case, timer: Timer, rep: Report) -> None:
    fn = case.func
    label = case.name.split(".")[1] + (" " + case.variant if case.variant else "")
    if fn is None:
        rep.skipped.append(f"{label}: not in this _lumo yet")
        return
    for size, is_large in ((case.small, False), (case.large, True)):
        args = size.data()
        ours_res = case.ours(*args)
        peer_res = case.peer(*args)
        err = max_error(ours_res, peer_res)
        if not err <= case.tol:
            rep.misses.append(f"{label} [{size.label}]: results differ (error {err:.1e}, "
                              f"tolerance {case.tol:.0e})")
        del ours_res, peer_res
        # partial objects call straight through, without a Python frame of their own
        t_ours, t_peer = timer.pair(functools.partial(case.ours, *args),
                                    functools.partial(case.peer, *args))
        rep.rows.append(Measured(case, size.label, t_ours, t_peer, err, is_large))
        rep.calls_by_key[f"{label}[{size.label}]"] = (case, size)
        if is_large and t_ours / t_peer >= case.target:
            rep.misses.append(f"{label} [{size.label}]: ours/peer {t_ours / t_peer:.2f}, "
                              f"target < {case.target:.2f}")
        if is_large and case.copy_of is not None:
            src = args[case.copy_of]
            t_copy, _ = timer.pair(functools.partial(np.copy, src), None)
            ratio = t_ours / t_copy
            rep.copies.append([label, size.label, fmt_time(t_ours), fmt_time(t_copy),
                               f"{ratio:.1f}", "ok" if ratio <= 4 else "MISS"])
            if ratio > 4:
                rep.misses.append(f"{label} [{size.label}]: {ratio:.1f}× np.copy, target ≤ 4×")
        if is_large and case.scale_lo is not None:
            lo_args = case.scale_lo.data()
            t_lo, _ = timer.pair(functools.partial(case.ours, *lo_args), None)
            expo = math.log(t_ours / t_lo) / math.log(8)
            rep.scaling.append([label, case.scale_dim, case.scale_lo.label, fmt_time(t_lo),
                                size.label, fmt_time(t_ours), f"{expo:.2f}", case.exponent])
            del lo_args
        del args


def overhead(timer: Timer, rep: Report) -> list[list[str]]:
    calls: list[tuple[str, Callable[[], Any]]] = [
        ("np.add(1.0, 1.0)", functools.partial(np.add, 1.0, 1.0)),
        ("math.comb(10, 2)", functools.partial(math.comb, 10, 2)),
        ("choose_two(10)", functools.partial(_lumo.adjacency.choose_two, 10)),
    ]
    tr = getattr(_lumo, "trajectory")
    if hasattr(tr, "eval_curve"):
        cx, cy, t3 = np.array([1.0, 2.0, 3.0]), np.array([0.0, 1.0]), np.array([0.0, 0.5, 1.0])
        calls.append(("eval_curve(3 points)", functools.partial(tr.eval_curve, cx, cy, t3)))
    else:
        rep.skipped.append("overhead of eval_curve: not in this _lumo yet")
    times = timer.many([f for _, f in calls])
    base = times[0]
    rows = []
    for (name, _), t in zip(calls, times):
        verdict = ""
        if name.startswith(("choose_two", "eval_curve")):
            verdict = "ok" if t <= base else "MISS"
            if t > base:
                rep.misses.append(f"per-call overhead of {name}: {fmt_time(t)} > np.add "
                                  f"{fmt_time(base)}")
        rows.append([name, fmt_time(t), f"{t / base:.2f}", verdict])
    return rows


def build_cpp() -> Path | None:
    """Configure and build bench/bench_lumo (Release, no Python, no tests)."""
    bdir = ROOT / "build" / "bench"
    cfg = ["cmake", "-S", str(ROOT), "-B", str(bdir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DLUMO_BUILD_BENCH=ON", "-DLUMO_BUILD_PYTHON=OFF", "-DLUMO_BUILD_TESTS=OFF"]
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}:{os.environ.get('PATH', '')}")
    try:
        subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL, env=env)
        subprocess.run(["cmake", "--build", str(bdir), "--target", "bench_lumo"], check=True,
                       stdout=subprocess.DEVNULL, env=env)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"\n(C++ benchmark not built: {e})")
        return None
    return bdir / "bench" / "bench_lumo"


def regex_exact(name: str) -> str:
    """An anchored filter matching exactly `name`; the benchmark library's
    regex takes no backslash escapes, so special characters go in brackets."""
    def lit(ch: str) -> str:
        if ch == "]":
            return "[]]"
        return f"[{ch}]" if ch in "()[{}.*+?^$|\\" else ch
    return "^" + "".join(lit(ch) for ch in name) + "$"


def cpp_time(exe: Path, name: str, min_time: float) -> float:
    """One run of one C++ benchmark: seconds per call (wall clock)."""
    out = subprocess.run([str(exe), "--benchmark_format=json",
                          f"--benchmark_filter={regex_exact(name)}",
                          f"--benchmark_min_time={min_time}"],
                         check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    if not runs:
        return math.nan
    b = runs[0]
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]


def cpp_section(exe: Path, rep: Report, timer: Timer, rounds: int,
                min_time: float) -> list[list[str]]:
    """Each routine in C++ and the same call from Python, alternated across
    `rounds` rounds (a C++ process, then the Python timing), medians."""
    listed = subprocess.run([str(exe), "--benchmark_list_tests=true"], check=True,
                            capture_output=True, text=True).stdout.split("\n")
    rows = []
    for name in listed:
        if name not in rep.calls_by_key:
            continue
        case, size = rep.calls_by_key[name]
        args = size.data()
        call = functools.partial(case.ours, *args)
        t_cpp, t_py = [], []
        for _ in range(rounds):
            t_cpp.append(cpp_time(exe, name, min_time))
            t_py.append(timer.pair(call, None)[0])
        c, p = statistics.median(t_cpp), statistics.median(t_py)
        rows.append([name, fmt_time(c), fmt_time(p), fmt_time(p - c), f"{p / c:.2f}"])
        del args, call
    return rows


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="3 short repetitions per timing")
    ap.add_argument("-k", dest="only", help="only functions whose name contains this text")
    ap.add_argument("--cpp", action="store_true", help="also build and run the C++ benchmark")
    ap.add_argument("--markdown", type=Path, help="also write the tables to this file")
    opts = ap.parse_args()

    timer = Timer(reps=3, rep_seconds=0.002) if opts.quick else Timer(reps=9, rep_seconds=0.01)
    rep = Report()
    started = time.perf_counter()
    print(f"_lumo benchmark — {machine_line()}")
    print(f"{timer.reps} interleaved repetitions of ≥{timer.rep_seconds * 1e3:.0f} ms per side, "
          "medians; times are per call\n")

    for case in build_cases():
        if opts.only and opts.only not in case.name:
            continue
        measure_case(case, timer, rep)
        sys.stdout.write(".")
        sys.stdout.flush()
    print()

    out: list[str] = []
    rows = []
    for m in rep.rows:
        label = m.case.name.split(".")[1] + (" " + m.case.variant if m.case.variant else "")
        ratio = m.ours / m.peer
        goal = ""
        if m.is_large:
            goal = ("ok" if ratio < m.case.target else "MISS") + f" (<{m.case.target:.2f})"
        rows.append([label, m.size, fmt_time(m.ours), fmt_time(m.peer), f"{ratio:.2f}", goal,
                     fmt_err(m.err), m.case.peer_desc])
    out.append("## ours vs peer\n")
    out.append(table(["function", "size", "ours", "peer", "ours/peer", "target", "agree",
                      "peer"], rows, {2, 3, 4}))
    if rep.copies:
        out.append("\n## pass over a 4000×1000 array: time / np.copy of the input (target ≤ 4)\n")
        out.append(table(["function", "size", "ours", "np.copy", "×copy", "target"], rep.copies,
                         {2, 3, 4}))
    if rep.scaling:
        out.append("\n## scaling (ours): sizes a factor 8 apart\n")
        out.append(table(["function", "along", "size", "time", "size ×8", "time", "exponent",
                          "expected"], rep.scaling, {3, 5, 6}))
    if not opts.only or opts.only in "adjacency.choose_two" or opts.only in "trajectory.eval_curve":
        ov = overhead(Timer(reps=timer.reps, rep_seconds=timer.rep_seconds * 4), rep)
        out.append("\n## per-call overhead (target: ≤ np.add(1.0, 1.0))\n")
        out.append(table(["call", "time", "/ np.add", "target"], ov, {1, 2}))

    if opts.cpp:
        exe = build_cpp()
        if exe is not None:
            # Short runs are dominated by the first touch of fresh large blocks
            # (huge-page faults with direct compaction), which a long-lived
            # process pays once: give each C++ run half a second.
            crow = cpp_section(exe, rep, Timer(reps=3, rep_seconds=timer.rep_seconds),
                               rounds=3, min_time=0.05 if opts.quick else 0.5)
            out.append("\n## C++ (Google Benchmark, no Python boundary) vs the same call from "
                       "Python, alternated\n")
            out.append(table(["routine [size]", "C++", "Python", "boundary", "Py/C++"], crow,
                             {1, 2, 3, 4}))

    if rep.skipped:
        out.append("\nskipped:\n" + "\n".join("  " + s for s in rep.skipped))
    out.append("\ntargets missed:\n" + ("\n".join("  " + s for s in rep.misses)
                                        if rep.misses else "  none"))
    out.append(f"\ntotal {time.perf_counter() - started:.0f} s")
    text = "\n".join(out)
    print(text)
    if opts.markdown:
        opts.markdown.write_text(f"_lumo benchmark — {machine_line()}\n\n```\n{text}\n```\n")
    mismatch = any(not (m.err <= m.case.tol) for m in rep.rows)
    return 1 if mismatch else 0


if __name__ == "__main__":
    sys.exit(main())
