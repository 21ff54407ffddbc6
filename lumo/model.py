"""The ZORVA model: unit networks normalized, centred and projected.

``Model(acc, dims=2, rotation="svd")`` takes the axes from the singular value
decomposition of the centred networks; ``rotation=(column, a, b)`` makes the
first axis the unit vector from group ``a``'s mean network to group ``b``'s,
and the further axes the SVD of what remains once that direction is
projected out, so that dimension 1 carries the whole difference between the
two group means.
"""
from __future__ import annotations

from typing import Optional, Sequence, Union

import numpy as np
import pandas as pd

from _lumo import modeling, normalization

from ._arrays import as_arg, connection_pairs
from .accumulation import Accumulation

__all__ = ["Model", "node_positions"]

Rotation = Union[str, Sequence]


def dim_names(k: int) -> list:
    return [f"d{i + 1}" for i in range(k)]


class Model:
    """A fitted ZORVA projection of unit networks.

    Parameters
    ----------
    acc : Accumulation
        Unit networks from :func:`lumo.accumulate`.
    dims : int, default 2
        Number of dimensions kept.
    rotation : "svd" or (column, group_a, group_b), default "svd"
        ``"svd"``: the axes of largest variance. A tuple: dimension 1 is the
        direction from ``group_a``'s mean network to ``group_b``'s (a column
        of ``acc.units``), so group ``b`` lies on its positive side; the
        further dimensions are the SVD of the rest.

    Attributes
    ----------
    points : pandas.DataFrame
        One row per unit (the index of ``acc.networks``), columns ``d1 … dk``.
    loadings : pandas.DataFrame
        Connections × ``d1 … dk``: the orthonormal axes.
    variance_explained : pandas.Series
        Share of the total variance of the centred networks on each dimension.
    node_positions : pandas.DataFrame
        Codes × ``d1 … dk``: least-squares positions for which each unit's
        network centroid (the weight-averaged midpoints of its edges) lies
        closest to its point.
    centroids : pandas.DataFrame
        Units × ``d1 … dk``: the network centroids at those node positions.
    fit : pandas.DataFrame
        Per dimension, Pearson and Spearman correlation of points and centroids.
    units : pandas.DataFrame
        ``acc.units``, carried along.
    networks : pandas.DataFrame
        The normalized networks (rows of unit length; empty networks stay 0).

    Examples
    --------
    >>> model = lumo.Model(acc, dims=2, rotation=("class", "A", "B"))   # doctest: +SKIP
    >>> model.compare("class", "A", "B")                                  # doctest: +SKIP
    """

    def __init__(self, acc: Accumulation, dims: int = 2, rotation: Rotation = "svd"):
        if not isinstance(acc, Accumulation):
            raise TypeError(f"Model: expected an Accumulation from lumo.accumulate, "
                            f"got {type(acc).__name__}")
        n_units, n_conn = acc.networks.shape
        if isinstance(dims, bool) or not isinstance(dims, (int, np.integer)) or dims < 1:
            raise ValueError(f"dims: expected a whole number ≥ 1, got {dims!r}")
        if n_units < 2:
            raise ValueError(f"Model: at least 2 units are needed, got {n_units}")
        if dims > min(n_units, n_conn):
            raise ValueError(f"dims: {dims} dimensions asked for, but {n_units} units × "
                             f"{n_conn} connections allow at most {min(n_units, n_conn)}")
        self.acc = acc
        self.dims = int(dims)
        self.rotation = _check_rotation(rotation, acc.units)
        self.units = acc.units
        normalized = normalization.normalize_networks(as_arg(acc.networks))
        self._centre = normalized.mean(axis=0)
        centred = modeling.center_points(normalized)
        if self.rotation == "svd":
            axes = svd_axes(centred, self.dims)
        else:
            column, a, b = self.rotation
            axes = group_axes(centred, group_mask(acc.units, column, a),
                              group_mask(acc.units, column, b), self.dims)
        self._set_fitted(normalized, centred, axes)

    # ------------------------------------------------------------ fitting
    def _set_fitted(self, normalized, centred, axes):
        self._centred = centred
        names = dim_names(axes.shape[1])
        index = self.acc.networks.index
        self.networks = pd.DataFrame(normalized, index=index, columns=self.acc.networks.columns)
        self.loadings = pd.DataFrame(axes, index=self.acc.networks.columns, columns=names)
        scores = centred @ axes
        self.points = pd.DataFrame(scores, index=index, columns=names)
        total = float(np.sum(centred * centred))
        share = (scores * scores).sum(axis=0) / total if total > 0 else np.full(len(names), np.nan)
        self.variance_explained = pd.Series(share, index=names, name="variance_explained")
        positions, weights = node_positions(normalized, scores, len(self.acc.codes))
        self.node_positions = pd.DataFrame(
            positions, index=pd.Index(self.acc.codes, name="code"), columns=names)
        self.centroids = pd.DataFrame(weights @ positions, index=index, columns=names)
        self.fit = _fit_table(self.points, self.centroids)

    # ------------------------------------------------------------ projection
    def project(self, other: Accumulation) -> pd.DataFrame:
        """Place other networks (other units, units per session …) in this space.

        Parameters
        ----------
        other : Accumulation
            Networks over the same codes (same connections, same order).

        Returns
        -------
        pandas.DataFrame
            One row per row of ``other.networks`` (same index), columns
            ``d1 … dk``.
        """
        if not isinstance(other, Accumulation):
            raise TypeError(f"project: expected an Accumulation, got {type(other).__name__}")
        if list(other.networks.columns) != list(self.loadings.index):
            raise ValueError("project: the networks have other connections than the model "
                             f"(codes {other.codes} vs {self.acc.codes})")
        normalized = normalization.normalize_networks(as_arg(other.networks))
        return pd.DataFrame((normalized - self._centre) @ self.loadings.to_numpy(),
                            index=other.networks.index, columns=self.loadings.columns)

    # ------------------------------------------------------------ statistics
    def intervals(self, by: str, conf_level: float = 0.95, iqr_factor: float = 1.5):
        """Per group and dimension: mean, confidence interval and outlier fence.

        See :func:`lumo.stats.intervals`.
        """
        from .stats import intervals
        return intervals(self, by, conf_level=conf_level, iqr_factor=iqr_factor)

    def compare(self, by: str, group_a, group_b, permutations: int = 0,
                seed: Optional[int] = None, client=None):
        """Two-group comparison per dimension. See :func:`lumo.stats.compare`."""
        from .stats import compare
        return compare(self, by, group_a, group_b, permutations=permutations, seed=seed,
                       client=client)

    def trajectories(self, time: str, by: Optional[str], data=None, max_degree: int = 3, max_lag=None):
        """Group trajectories over time. See :func:`lumo.stats.trajectories`."""
        from .stats import trajectories
        return trajectories(self, time, by, data=data, max_degree=max_degree, max_lag=max_lag)

    # ------------------------------------------------------------ keeping
    def save(self, directory) -> None:
        """Write the model to a directory of plain files. See :func:`lumo.load`."""
        from .store import save
        save(self, directory)

    def __repr__(self) -> str:
        rot = self.rotation if self.rotation == "svd" else tuple(self.rotation)
        share = ", ".join(f"{v:.1%}" for v in self.variance_explained)
        return (f"<Model {len(self.points)} units, {self.dims} dimensions ({share} of variance), "
                f"rotation={rot!r}>")


# ---------------------------------------------------------------- helpers
def _check_rotation(rotation, units: pd.DataFrame):
    if isinstance(rotation, str):
        if rotation != "svd":
            raise ValueError(f"rotation: expected 'svd' or (column, group_a, group_b), "
                             f"got {rotation!r}")
        return "svd"
    try:
        column, a, b = rotation
    except (TypeError, ValueError):
        raise ValueError("rotation: expected 'svd' or (column, group_a, group_b), "
                         f"got {rotation!r}") from None
    a, b = group_value(units, column, a), group_value(units, column, b)
    if a == b:
        raise ValueError(f"rotation: the two groups are the same ({a!r})")
    return (column, a, b)


def group_value(units: pd.DataFrame, column, value):
    """The value of ``units[column]`` that the caller means by ``value``.

    Values given as text (from the command line) match a column of numbers
    by their text form.
    """
    if column not in units.columns:
        raise ValueError(f"by: column {column!r} is not a unit attribute; columns constant "
                         f"within every unit: {', '.join(map(repr, units.columns))}")
    values = units[column]
    if (values == value).any():
        return value.item() if isinstance(value, np.generic) else value
    if isinstance(value, str):
        text = values.astype(str)
        hit = values[text == value]
        if len(hit):
            found = hit.iloc[0]
            return found.item() if isinstance(found, np.generic) else found
    present = ", ".join(repr(v) for v in pd.unique(values)[:20])
    raise ValueError(f"group {value!r} not found in column {column!r}; its values are {present}")


def group_mask(units: pd.DataFrame, column, value) -> np.ndarray:
    return (units[column] == group_value(units, column, value)).to_numpy()


def _orient(axes: np.ndarray) -> np.ndarray:
    """Fix each axis' sign: its largest-magnitude loading is positive."""
    if axes.size:
        rows = np.argmax(np.abs(axes), axis=0)
        signs = np.sign(axes[rows, np.arange(axes.shape[1])])
        signs[signs == 0] = 1.0
        axes = axes * signs
    return axes


def svd_axes(centred: np.ndarray, k: int) -> np.ndarray:
    """The first k right singular vectors (connections × k), signs fixed."""
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    return _orient(vt[:k].T.copy())


def group_axes(centred: np.ndarray, in_a: np.ndarray, in_b: np.ndarray, k: int) -> np.ndarray:
    """First axis: from group a's mean network to group b's; the rest by SVD.

    The further axes are the SVD of the centred networks with the first
    direction projected out, so every axis is orthogonal to the first and the
    difference of the group means lies on the first axis alone.
    """
    for mask, which in ((in_a, "group_a"), (in_b, "group_b")):
        if not mask.any():
            raise ValueError(f"rotation: {which} has no units")
    diff = centred[in_b].mean(axis=0) - centred[in_a].mean(axis=0)
    length = np.linalg.norm(diff)
    if not length > 0:
        raise ValueError("rotation: the two groups have the same mean network; "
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


def node_positions(networks: np.ndarray, points: np.ndarray, n_codes: int):
    """Least-squares node positions and the centroid weights of each unit.

    A unit's network centroid is the weight-averaged midpoint of its edges:
    with edge weights w_e on connections e = (r, c), the centroid is
    Σ_e w_e (p_r + p_c) / 2 / Σ_e w_e, linear in the node positions P. With A
    the units × codes matrix of those coefficients, P minimises ‖A P − points‖
    (least squares, minimum norm where A leaves P undetermined). Units with an
    empty network have no centroid and do not enter the fit.

    Returns
    -------
    positions : ndarray, n_codes × dims
    weights : ndarray, units × n_codes (rows of empty networks are NaN)
    """
    pairs = connection_pairs(n_codes)
    totals = networks.sum(axis=1)
    weights = np.zeros((networks.shape[0], n_codes))
    half = networks * 0.5
    for end in (0, 1):
        for k in range(n_codes):
            weights[:, k] += half[:, pairs[:, end] == k].sum(axis=1)
    has_edges = totals > 0
    weights[has_edges] /= totals[has_edges, None]
    weights[~has_edges] = np.nan
    positions, *_ = np.linalg.lstsq(weights[has_edges], points[has_edges], rcond=None)
    return positions, weights


def _fit_table(points: pd.DataFrame, centroids: pd.DataFrame) -> pd.DataFrame:
    rows = {}
    for d in points.columns:
        p, c = points[d], centroids[d]
        rows[d] = {"pearson": p.corr(c, method="pearson"),
                   "spearman": p.corr(c, method="spearman")}
    out = pd.DataFrame.from_dict(rows, orient="index")
    out.index.name = "dimension"
    return out
