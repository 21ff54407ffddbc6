"""The case table of the benchmark: for every public _lumo function, the
calls that are timed, the peer each is timed against, the sizes, and what the
run expects (agreement tolerance, the ratio to beat, the scaling exponent).

A new routine adds its row here (and its peer in peers.py).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

import _lumo
from peers import *  # noqa: F401,F403  (the data and the peers, by name)

SUBMODULES = ("adjacency", "normalization", "modeling", "door", "trajectory", "nesting")

# --------------------------------------------------------------------------- adapters
# Our results as the peers give them (a dict of the compared fields).


def ours_group_stats(g1: np.ndarray, g2: np.ndarray) -> dict[str, np.ndarray]:
    r = _lumo.modeling.group_stats(g1, g2)
    keys = ("t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u", "effect_r",
            "medians")
    return {k: getattr(r, k) for k in keys}



def ours_fit_poly(points: np.ndarray, t: np.ndarray, basis: str = "orthogonal") -> dict[str, Any]:
    r = _lumo.trajectory.fit_poly(points, t, basis=basis)
    return {k: r[k] for k in ("degree", "coeffs_x", "coeffs_y", "cv_error", "fitted_points")}



def ours_nesting(codes: np.ndarray) -> dict:
    r = _lumo.nesting.nesting_candidates(codes)
    return {k: getattr(r, k) for k in ("cooccurrence", "pairs", "containment", "duplicates")}




# --------------------------------------------------------------------------- the table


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
    mod = L.modeling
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
    add(name="modeling.group_stats", variant="(ties)",
        peer_desc="ttest_ind(equal_var=False)+mannwhitneyu+stats",
        ours=ours_group_stats, peer=peer_group_stats,
        small=Size("20+25×2", lambda: tied_groups(20, 25, 2)),
        large=Size("5000+4000×10", lambda: tied_groups(5000, 4000, 10)), tol=1e-8)

    # ---------------------------------------------------------------- door
    door = L.door
    one_stream = dict(small=Size(m2(30, 10), lambda: (counts_block(30, 10),)),
                      large=Size(m2(4000, 1000), lambda: (counts_block(4000, 1000),)),
                      scale_lo=Size(m2(500, 1000), lambda: (counts_block(500, 1000),)),
                      scale_dim="rows", exponent="1", copy_of=0)
    add(name="door.lookback_block", variant="(lookback_size=20)",
        peer_desc="DataFrame.rolling(20, min_periods=1).sum()",
        ours=lambda b: door.lookback_block(b, 20), peer=lambda b: peer_lookback(b, 20),
        tol=0.0, **one_stream)
    add(name="door.ema_block", variant="(alpha=0.1)",
        peer_desc="DataFrame.ewm(alpha, adjust=False).mean()",
        ours=lambda b: door.ema_block(b, 0.1), peer=lambda b: peer_ema(b, 0.1),
        tol=1e-12, **one_stream)
    add(name="door.lookback_block", variant="(lookback_size=20, aggregate_mean=True)",
        peer_desc="DataFrame.rolling(20, min_periods=1).mean()",
        ours=lambda b: door.lookback_block(b, 20, aggregate_mean=True),
        peer=lambda b: peer_rolling_mean(b, 20),
        small=Size(m2(30, 10), lambda: (counts_block(30, 10),)),
        large=Size(m2(20000, 100), lambda: (counts_block(20000, 100),)), tol=1e-12)
    # Conversations of 50 to 1,000 lines: the windows and averages restart.
    segmented = dict(
        small=Size(m2(300, 10), lambda: (counts_block(300, 10), segment_ids(300))),
        large=Size(m2(20000, 100), lambda: (counts_block(20000, 100), segment_ids(20000))))
    for mean, tol in ((False, 0.0), (True, 1e-12)):
        add(name="door.lookback_block",
            variant="(lookback_size=20, " + ("aggregate_mean=True, " if mean else "") + "segments)",
            peer_desc=f"groupby(runs).rolling(20, min_periods=1).{'mean' if mean else 'sum'}()",
            ours=lambda b, ids, mean=mean: door.lookback_block(b, 20, aggregate_mean=mean,
                                                               segment_ids=ids),
            peer=lambda b, ids, mean=mean: peer_rolling_segments(b, ids, 20, mean),
            tol=tol, **segmented)
    add(name="door.ema_block", variant="(alpha=0.1, segments)",
        peer_desc="groupby(runs).ewm(alpha, adjust=False).mean()",
        ours=lambda b, ids: door.ema_block(b, 0.1, segment_ids=ids),
        peer=lambda b, ids: peer_ewm_segments(b, ids, 0.1), tol=1e-12, **segmented)

    # ---------------------------------------------------------------- trajectory
    tr = L.trajectory

    def fit_data(n: int) -> tuple:
        pts, _ = trajectory(n, 9)
        return pts, np.linspace(0.0, 1.0, n)

    add(name="trajectory.fit_poly", variant="(max_degree=3)",
        peer_desc="polyfit per degree + hat-matrix LOOCV",
        ours=ours_fit_poly, peer=peer_fit_poly,
        small=Size("n=12", lambda: fit_data(12)), large=Size("n=4000", lambda: fit_data(4000)),
        scale_lo=Size("n=500", lambda: fit_data(500)),
        scale_dim="n", exponent="1", tol=1e-8, target=0.2)
    add(name="trajectory.fit_poly", variant="(max_degree=3, basis='raw')",
        peer_desc="polyvander + inv(XᵀX) + einsum hat values",
        ours=lambda p, t: ours_fit_poly(p, t, basis="raw"), peer=peer_fit_poly_raw,
        small=Size("n=10", lambda: fit_data(10)), large=Size("n=200", lambda: fit_data(200)),
        tol=1e-8)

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
    add(name="trajectory.sweep_signed_turn_lags", variant="(max_lag=15, repeated ticks)",
        peer_desc="one searchsorted over all 31 lags",
        ours=lambda *a: tr.sweep_signed_turn_lags(*a), peer=peer_sweep_vectorised,
        small=Size("n=20", lambda: shared_clock(20)), large=Size("n=2000", lambda: shared_clock(2000)),
        tol=1e-12)
    add(name="trajectory.dist_dist_correlation", variant="", peer_desc="pdist + corrcoef",
        ours=lambda x, y: tr.dist_dist_correlation(x, y), peer=peer_dist_dist,
        small=Size("n=10", lambda: (unit_points(10, 2, 22), unit_points(10, 2, 23))),
        large=Size("n=2000", lambda: (unit_points(2000, 2, 22), unit_points(2000, 2, 23))),
        scale_lo=Size("n=250", lambda: (unit_points(250, 2, 22), unit_points(250, 2, 23))),
        scale_dim="n", exponent="2", tol=1e-10)

    # ---------------------------------------------------------------- nesting
    add(name="nesting.nesting_candidates", variant="(2% coded)",
        peer_desc="P.T @ P (BLAS) + masks + argwhere",
        ours=ours_nesting, peer=peer_nesting,
        small=Size(m2(50, 10), lambda: (code_matrix(50, 10, 0.2),)),
        large=Size(m2(4000, 1000), lambda: (code_matrix(4000, 1000, 0.02),)),
        scale_lo=Size(m2(500, 1000), lambda: (code_matrix(500, 1000, 0.02),)),
        scale_dim="rows", exponent="≤1 (L·p² + C² per call)", tol=0.0, copy_of=0)
    for per_line, (small, large) in ((3, ((2000, 50), (200000, 50))),
                                     (40, ((2000, 200), (20000, 200)))):
        add(name="nesting.nesting_candidates", variant=f"({per_line} codes per line)",
            peer_desc="P.T @ P (BLAS) + masks + argwhere",
            ours=ours_nesting, peer=peer_nesting,
            small=Size(m2(*small), lambda s=small, k=per_line: (coded_lines(*s, k),)),
            large=Size(m2(*large), lambda s=large, k=per_line: (coded_lines(*s, k),)), tol=0.0)
    return cases




def problems(cases: list[Case]) -> list[str]:
    """What makes a run invalid: a case naming a function the build lacks, or
    a public function of the build without a case."""
    out = []
    for case in cases:
        sub, fn = case.name.split(".")
        if not hasattr(getattr(_lumo, sub, None), fn):
            out.append(f"{case.name}: not in this _lumo")
    named = {c.name for c in cases}
    for sub in SUBMODULES:
        module = getattr(_lumo, sub)
        for fn, value in vars(module).items():
            if not fn.startswith("_") and not isinstance(value, type) and f"{sub}.{fn}" not in named:
                out.append(f"{sub}.{fn}: no benchmark case")
    return out
