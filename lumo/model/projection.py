"""The maths of the projection: normalize, centre, find axes, place the nodes.

Arrays in, arrays out (units × connections networks, connections × k axes,
units × k points); the labelled :class:`lumo.Model` is built on these.
"""
from __future__ import annotations

import numpy as np
import pandas as pd

from _lumo import modeling, normalization

from .._util.arrays import as_arg, connection_pairs, directed_pairs

__all__ = ["normalize", "centre_of", "centre", "orient", "svd_axes", "mean_difference_axes",
           "node_positions", "held_out_centroids", "fit_table", "correlation", "dim_names",
           "varying_dimensions", "FIT_COLUMNS", "VARIANCE_TOLERANCE"]

#: The columns of a model's fit table, indexed by ``dimension``.
FIT_COLUMNS = ["pearson", "spearman", "pearson_loo", "spearman_loo", "exact_by_construction"]

# A unit whose leverage is this close to 1 carries a direction of the fit no
# other unit does: the closed-form held-out value divides by 1 − leverage, so
# its node positions are fitted again without it instead.
LEVERAGE_MARGIN = 1e-8

# A dimension whose share of the centred networks' variance is below this carries
# no variation: rounding leaves shares near 1e-32 (float64's epsilon squared) on
# directions the networks do not vary along, while a real spread of unit-length
# networks lies many orders of magnitude above 1e-10 (two networks 2e-5 radians
# apart reach it). The same share of the normalized networks' own sum of squares
# (1 per unit with a connection) bounds the whole variance: below it every network
# is the same, and the centred ones are rounding noise whose shares mean nothing.
VARIANCE_TOLERANCE = 1e-10


def dim_names(k: int) -> list:
    """``["d1", …, "dk"]``."""
    return [f"d{i + 1}" for i in range(k)]


def normalize(networks) -> np.ndarray:
    """Rows scaled to unit length (``_lumo.normalization.normalize_networks``; zero rows stay 0)."""
    return normalization.normalize_networks(as_arg(networks))


def centre_of(normalized: np.ndarray) -> np.ndarray:
    """The column means that :func:`centre` subtracts, to the bit.

    ``_lumo.modeling.mean_ci`` and ``center_points`` form the column means of
    a C-ordered array of finite values by the same summation, so the first
    column of ``mean_ci`` is the mean ``center_points`` subtracts; new
    networks projected later are centred on exactly that vector.
    """
    return np.ascontiguousarray(modeling.mean_ci(as_arg(normalized))[:, 0])


def centre(normalized: np.ndarray) -> np.ndarray:
    """Networks minus their column means (``_lumo.modeling.center_points``)."""
    return modeling.center_points(as_arg(normalized))


def orient(axes: np.ndarray) -> np.ndarray:
    """Fix each axis' sign: its largest-magnitude loading is positive."""
    if axes.size:
        rows = np.argmax(np.abs(axes), axis=0)
        signs = np.sign(axes[rows, np.arange(axes.shape[1])])
        signs[signs == 0] = 1.0
        axes = axes * signs
    return axes


def varying_dimensions(normalized: np.ndarray, centred: np.ndarray) -> int:
    """How many dimensions the centred networks vary along: their singular values ``s``
    whose variance share ``s² / Σ s²`` is :data:`VARIANCE_TOLERANCE` or more; 0 when
    their whole variance is below that share of the normalized networks' sum of squares
    (every network the same, to rounding)."""
    variance = np.linalg.svd(centred, compute_uv=False) ** 2
    total = variance.sum()
    if not total > VARIANCE_TOLERANCE * np.einsum("ij,ij->", normalized, normalized):
        return 0
    return int((variance >= VARIANCE_TOLERANCE * total).sum())


def svd_axes(centred: np.ndarray, k: int) -> np.ndarray:
    """The first k right singular vectors (connections × k), signs fixed."""
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    return orient(vt[:k].T.copy())


def mean_difference_axes(centred: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, k: int,
                         argument: str = "rotation") -> np.ndarray:
    """First axis: from group a's mean network to group b's; the rest by SVD.

    The further axes are the SVD of the centred networks with the first
    direction projected out, so every axis is orthogonal to the first and the
    difference of the group means lies on the first axis alone.
    """
    for mask, which in ((in_a, "group_a"), (in_b, "group_b")):
        if not mask.any():
            raise ValueError(f"{argument}: {which} has no units")
    diff = centred[in_b].mean(axis=0) - centred[in_a].mean(axis=0)
    length = np.linalg.norm(diff)
    if not length > 0:
        raise ValueError(f"{argument}: the two groups have the same mean network; "
                         "no direction separates them")
    first = diff / length
    if k == 1:
        return first[:, None]
    rest = centred - np.outer(centred @ first, first)
    further = svd_axes(rest, k - 1)
    # Whatever rounding left of the first direction in the further axes goes too.
    further -= np.outer(first, first @ further)
    further /= np.linalg.norm(further, axis=0)
    return np.column_stack([first, further])


def centroid_weights(networks: np.ndarray, n_codes: int, directed: bool = False) -> np.ndarray:
    """Units × codes: the share of each code in each unit's edge midpoints (NaN rows: empty).

    Directed networks: r → c has its midpoint between r and c whichever way
    it points, and r → r (both ends r) sits at node r itself.
    """
    pairs = directed_pairs(n_codes) if directed else connection_pairs(n_codes)
    totals = networks.sum(axis=1)
    weights = np.zeros((networks.shape[0], n_codes))
    half = networks * 0.5
    for end in (0, 1):
        for k in range(n_codes):
            weights[:, k] += half[:, pairs[:, end] == k].sum(axis=1)
    has_edges = totals > 0
    weights[has_edges] /= totals[has_edges, None]
    weights[~has_edges] = np.nan
    return weights


def node_positions(networks: np.ndarray, points: np.ndarray, n_codes: int,
                   directed: bool = False):
    """Least-squares node positions and the centroid weights of each unit.

    A unit's network centroid is the weight-averaged midpoint of its edges:
    with edge weights w_e on connections e = (r, c), the centroid is
    Σ_e w_e (p_r + p_c) / 2 / Σ_e w_e, linear in the node positions P. With A
    the units × codes matrix of those coefficients, P minimises ‖A P − points‖
    (least squares, minimum norm where A leaves P undetermined). Units with an
    empty network have no centroid and do not enter the fit. Directed
    networks (``directed``: columns r + c·n for r → c) place r → c at the
    same midpoint and a self-connection r → r at node r.

    Returns
    -------
    positions : ndarray, n_codes × dims
    weights : ndarray, units × n_codes (rows of empty networks are NaN)
    """
    weights = centroid_weights(networks, n_codes, directed)
    has_edges = ~np.isnan(weights[:, 0]) if n_codes else np.zeros(len(weights), bool)
    positions, *_ = np.linalg.lstsq(weights[has_edges], points[has_edges], rcond=None)
    return positions, weights


def held_out_centroids(weights: np.ndarray, points: np.ndarray):
    """Each unit's centroid at node positions fitted without that unit.

    The least-squares centroids are ``H @ points`` with ``H`` the projection
    onto the column space of the centroid weights (rank as ``numpy.linalg.lstsq``
    decides it), so a unit's held-out centroid is
    ``y − (y − ŷ) / (1 − h)`` with ``h`` its leverage; a unit of leverage 1
    (no other unit spans its direction) is fitted again without it.

    Returns
    -------
    centroids : ndarray, units × dims (NaN for empty networks)
    exact : bool
        The in-sample fit passes through every point by construction: the
        weights have as many independent directions as there are units
        (for instance no more units than codes).
    """
    out = np.full(points.shape, np.nan)
    rows = np.flatnonzero(~np.isnan(weights).any(axis=1)) if weights.shape[1] else \
        np.zeros(0, dtype=np.intp)
    a, y = weights[rows], points[rows]
    if len(rows) < 2:
        return out, True
    u, s, _ = np.linalg.svd(a, full_matrices=False)
    rank = int((s > s[0] * max(a.shape) * np.finfo(float).eps).sum()) if s.size else 0
    basis = u[:, :rank]
    leverage = np.einsum("ij,ij->i", basis, basis)
    fitted = basis @ (basis.T @ y)
    alone = leverage > 1.0 - LEVERAGE_MARGIN
    held = np.empty_like(y)
    shared = ~alone
    held[shared] = y[shared] - (y[shared] - fitted[shared]) / (1.0 - leverage[shared])[:, None]
    for i in np.flatnonzero(alone):
        others = np.arange(len(rows)) != i
        positions, *_ = np.linalg.lstsq(a[others], y[others], rcond=None)
        held[i] = a[i] @ positions
    out[rows] = held
    return out, rank >= len(rows)


def fit_table(points: pd.DataFrame, centroids: pd.DataFrame, held_out: pd.DataFrame,
              exact: bool) -> pd.DataFrame:
    """Per dimension, Pearson and Spearman correlation of the points with the centroids,
    in sample and held out (``_loo``), and whether the in-sample fit is exact by construction.

    Units where either side is NaN (an empty network) are left out of that
    correlation, as ``pandas.Series.corr`` leaves them out.
    """
    rows = {}
    for d in points.columns:
        p = points[d].to_numpy(dtype=float, na_value=np.nan)
        c = centroids[d].to_numpy(dtype=float, na_value=np.nan)
        h = held_out[d].to_numpy(dtype=float, na_value=np.nan)
        rows[d] = {"pearson": correlation(p, c, "pearson"),
                   "spearman": correlation(p, c, "spearman"),
                   "pearson_loo": correlation(p, h, "pearson"),
                   "spearman_loo": correlation(p, h, "spearman"),
                   "exact_by_construction": bool(exact)}
    out = pd.DataFrame.from_dict(rows, orient="index", columns=FIT_COLUMNS)
    out.index.name = "dimension"
    return out


def correlation(a: np.ndarray, b: np.ndarray, method: str) -> float:
    """Pearson or Spearman correlation of the pairs where neither value is NaN.

    The same floating-point operations, in the same order, as
    ``pandas.Series.corr`` (Pearson: centred, scaled by the largest magnitude,
    dot products; Spearman: ``scipy.stats.spearmanr``'s average ranks and
    ``numpy.corrcoef`` of the lines × 2 rank table), so the values are theirs
    to the bit, without importing SciPy. NaN with fewer than two pairs or a
    constant side.
    """
    valid = ~(np.isnan(a) | np.isnan(b))
    if not valid.all():
        a, b = a[valid], b[valid]
    if len(a) < 2:
        return float("nan")
    if method == "spearman":
        if (a[0] == a).all() or (b[0] == b).all():
            return float("nan")
        ranked = np.empty((len(a), 2))
        ranked[:, 0] = average_ranks(a)
        ranked[:, 1] = average_ranks(b)
        table = np.asarray(np.corrcoef(ranked, rowvar=False))
        return float(table[1, 0])
    a = a - a.mean()
    b = b - b.mean()
    a_scale, b_scale = np.max(np.abs(a)), np.max(np.abs(b))
    if a_scale == 0 or b_scale == 0:
        return float("nan")
    a = a / a_scale
    b = b / b_scale
    fact = len(a) - 1
    divisor = np.sqrt(np.dot(a, a) / fact)
    if divisor == 0:
        return float("nan")
    result = np.dot(a, b) / fact / divisor
    divisor = np.sqrt(np.dot(b, b) / fact)
    if divisor == 0:
        return float("nan")
    return float(np.clip(result / divisor, -1.0, 1.0))


def average_ranks(x: np.ndarray) -> np.ndarray:
    """Ranks 1 … n, ties sharing the mean of their ranks (half-integers, exact in float64)."""
    order = np.argsort(x, kind="stable")
    ordered = x[order]
    first = np.concatenate(([True], ordered[:-1] != ordered[1:]))
    starts = np.flatnonzero(first)
    counts = np.diff(starts, append=len(x))
    ranks = np.empty(len(x))
    ranks[order] = np.repeat(starts + 1 + (counts - 1) / 2, counts)
    return ranks
