"""The fitted state of a model, in one place.

:class:`ModelState` holds everything a fitted model knows; :func:`fit` makes
it from unit networks and :func:`project` places other networks in its
space. Saving and loading (:mod:`lumo.model.store`) serialise the state field by
field, so a field added here travels with every saved model.
"""
from __future__ import annotations

import warnings
from dataclasses import dataclass, fields

import numpy as np
import pandas as pd

from ..accumulation.engine import Accumulation
from .projection import (FIT_COLUMNS, VARIANCE_TOLERANCE, centre, centre_of, dim_names,
                         fit_table, held_out_centroids, node_positions, normalize,
                         varying_dimensions)
from .rotation import Rotation, as_rotation
from .._util.validation import ArgumentError, ArgumentTypeError, flag, whole
from .._util.text import unit_name
from ..warnings import EmptyNetworksWarning

__all__ = ["ModelState", "fit", "project", "project_networks", "EmptyNetworksWarning",
           "unit_names", "check_varying"]

# How many units a message names before it says "…".
NAMED = 5


def unit_names(index: pd.Index, limit: int = NAMED) -> str:
    """The first ``limit`` unit keys of an index, as a message names them."""
    names = [unit_name(k) for k in index[:limit]]
    return ", ".join(names) + (", …" if len(index) > limit else "")


@dataclass(eq=False)
class ModelState:
    """A fitted model: its inputs, its axes and everything placed by them.

    ``acc`` carries the networks, unit table, codes, parameters and line
    counts of the units in the model (its ``data`` is not part of a saved
    model): the accumulation the model was given, or a new one of its kept
    rows, and never written to. ``left_out`` holds the unit-table rows of the
    units with an empty network that the model left out (none when it kept
    them). Arrays are units × connections (``normalized``, ``centred``),
    connections × k (``loadings``) or units × k (``points``, ``centroids``).
    """
    acc: Accumulation
    dims: int
    rotation: Rotation
    normalized: pd.DataFrame
    centre: pd.Series
    centred: np.ndarray
    loadings: pd.DataFrame
    points: pd.DataFrame
    variance_explained: pd.Series
    node_positions: pd.DataFrame
    centroids: pd.DataFrame
    fit: pd.DataFrame
    left_out: pd.DataFrame

    @property
    def units(self) -> pd.DataFrame:
        return self.acc.units

    @classmethod
    def field_names(cls) -> list:
        return [f.name for f in fields(cls)]


def check_dims(dims, n_units: int, n_conn: int) -> int:
    dims = whole(dims, "dims", least=1)
    if dims > min(n_units, n_conn):
        raise ArgumentError("dims", f"{dims} dimensions asked for, but {n_units} units × "
                                    f"{n_conn} connections allow at most {min(n_units, n_conn)}")
    return dims


def check_varying(normalized: np.ndarray, centred: np.ndarray, dims: int) -> None:
    """ArgumentError unless the centred networks vary along ``dims`` dimensions or more
    (:func:`lumo.model.projection.varying_dimensions`): whatever the rotation, a
    dimension beyond those carries no variation and there is nothing on it to test."""
    rank = varying_dimensions(normalized, centred)
    if rank == 0:
        n = len(centred)
        same = (f"all {n:,} units have an empty network" if not np.any(normalized) else
                f"every unit's normalized network is the same ({n:,} units)")
        raise ArgumentError("acc", f"the networks do not vary: {same}, so no dimension "
                                   "separates them")
    if dims > rank:
        raise ArgumentError("dims", f"the centred networks vary along only {rank} dimension(s) "
                                    f"(variance share below {VARIANCE_TOLERANCE:g} beyond that); "
                                    f"give dims ≤ {rank}")


def without_empty(acc: Accumulation, keep: np.ndarray) -> Accumulation:
    """``acc`` without the units of empty network (still listed in its ``empty_units``),
    with a warning; ``keep`` marks the units with a connection."""
    dropped = acc.networks.index[~keep]
    warnings.warn(
        f"acc: {len(dropped)} of {len(keep)} units have no connection at all and are left out "
        f"of the model ({unit_names(dropped)}); an empty network has no direction and would "
        "sit apart from every other unit. They are listed in acc.empty_units; "
        "keep_empty=True keeps them.", EmptyNetworksWarning, stacklevel=4)
    return Accumulation(acc.networks[keep], acc.units[keep].reset_index(drop=True), acc.codes,
                        acc.params, acc.line_counts[keep], acc.data,
                        empty_units=acc.empty_units)


def fit(acc: Accumulation, dims: int = 2, rotation="svd", keep_empty: bool = False
        ) -> ModelState:
    """Normalize, centre and rotate the unit networks of ``acc``.

    Units with an empty network are left out, with an
    :class:`EmptyNetworksWarning`, unless ``keep_empty``. Networks that do not
    vary (every normalized network the same) are refused, and so are more
    dimensions than the centred networks vary along
    (:func:`lumo.model.projection.varying_dimensions`), whatever the rotation.
    """
    if not isinstance(acc, Accumulation):
        raise ArgumentTypeError("acc", "expected an Accumulation from lumo.accumulate, "
                                       f"got {type(acc).__name__}")
    total = len(acc.networks)
    if not flag(keep_empty, "keep_empty") and len(acc.empty_units):
        # The rows decide, not the list: the accumulation a model kept lists the units
        # it left out, but has none of their rows.
        connected = acc.networks.to_numpy().any(axis=1)
        if not connected.all():
            acc = without_empty(acc, connected)
    n_units, n_conn = acc.networks.shape
    if n_units < 2:
        empty = total - n_units
        raise ArgumentError("acc", "at least 2 units with a connection are needed; the data "
                                   f"have {total:,} unit(s)"
                                   + (f", {empty:,} of them with an empty network (no two "
                                      "codes together in a window)" if empty else ""))
    dims = check_dims(dims, n_units, n_conn)
    rotation = as_rotation(rotation).resolved(acc.units, left_out=acc.empty_units)
    normalized = normalize(acc.networks)
    centre_vec = centre_of(normalized)
    centred = centre(normalized)
    check_varying(normalized, centred, dims)
    axes = rotation.axes(centred, acc.units, dims)
    return place(acc, dims, rotation, normalized, centre_vec, centred, axes)


def place(acc: Accumulation, dims: int, rotation: Rotation, normalized: np.ndarray,
          centre_vec: np.ndarray, centred: np.ndarray, axes: np.ndarray) -> ModelState:
    """The state of a model with these axes: points, variance, node positions, fit."""
    axes = np.ascontiguousarray(axes)      # project multiplies by the same layout
    names = dim_names(axes.shape[1])
    index, connections = acc.networks.index, acc.networks.columns
    dim_index = pd.Index(names, name="dimension")
    scores = centred @ axes
    total = float(np.sum(centred * centred))
    share = (scores * scores).sum(axis=0) / total if total > 0 else np.full(len(names), np.nan)
    # Empty networks still among the rows: they were kept, so none was left out.
    kept_empty = not np.asarray(normalized).any(axis=1).all()
    positions, weights = node_positions(normalized, scores, len(acc.codes), acc.directed)
    held, exact = held_out_centroids(weights, scores)
    points = pd.DataFrame(scores, index=index, columns=names)
    centroids = pd.DataFrame(weights @ positions, index=index, columns=names)
    table = fit_table(points, centroids, pd.DataFrame(held, index=index, columns=names), exact)
    # A dimension without variation (an axis a rotation chose outside the networks'
    # spread): its points are rounding noise, and a correlation with them is undefined.
    flat = ~(share >= VARIANCE_TOLERANCE)
    if flat.any():
        table.loc[table.index[flat], FIT_COLUMNS[:4]] = np.nan
    return ModelState(
        acc=acc, dims=int(dims), rotation=rotation,
        normalized=pd.DataFrame(normalized, index=index, columns=connections),
        centre=pd.Series(centre_vec, index=connections, name="centre"),
        centred=centred,
        loadings=pd.DataFrame(axes, index=connections, columns=names),
        points=points,
        variance_explained=pd.Series(share, index=dim_index, name="variance_explained"),
        node_positions=pd.DataFrame(positions, index=pd.Index(acc.codes, name="code"),
                                    columns=names),
        centroids=centroids,
        fit=table,
        left_out=acc.empty_units.iloc[:0] if kept_empty else acc.empty_units)


def project(state: ModelState, other: Accumulation) -> pd.DataFrame:
    """Place other networks (other units, units per session …) in the model's space.

    Normalized, centred on the model's centre and multiplied by its axes by
    the same operations as the fit, so the model's own networks land exactly
    on its points.
    """
    if not isinstance(other, Accumulation):
        raise ArgumentTypeError("other", f"expected an Accumulation, got {type(other).__name__}")
    if list(other.networks.columns) != list(state.loadings.index):
        raise ArgumentError("other", "the networks have other connections than the model "
                                     f"(codes {other.codes} vs {state.acc.codes})")
    return project_networks(state, other.networks, other.networks.index)


def project_networks(state: ModelState, networks, index: pd.Index) -> pd.DataFrame:
    """:func:`project` of the networks ``networks`` (rows × the model's connections, an
    array or frame; rows labelled by ``index``)."""
    normalized = normalize(networks)
    # Centred in place: the same subtraction as ``normalized − centre``, one array fewer.
    normalized -= state.centre.to_numpy()
    axes = np.ascontiguousarray(state.loadings.to_numpy())
    return pd.DataFrame(normalized @ axes, index=index, columns=state.loadings.columns)
