"""Rotations: how a model chooses its axes from the centred networks.

A rotation is one small object with one job — :meth:`Rotation.axes` turns the
centred networks (and the unit table) into orthonormal axes — plus what the
rest of the package asks of it: the sentence a report prints
(:meth:`Rotation.describe`), its plain form for a saved model
(:meth:`Rotation.to_dict` / :func:`from_dict`), and the groups it is built
from, so a permutation test can refit it from relabelled groups
(:meth:`Rotation.axes_from_masks`).

``rotation="svd"`` is the shorthand of :class:`SVDRotation` and
``rotation=(column, a, b)`` that of ``MeansRotation(column, [a, b])``.
Adding a rotation is one class here and one entry in :data:`ROTATIONS`.
"""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from .groups import check_by, group_mask, group_value
from .projection import mean_difference_axes, svd_axes
from .validation import ArgumentError, ArgumentTypeError

__all__ = ["Rotation", "SVDRotation", "MeansRotation", "ROTATIONS", "as_rotation", "from_dict"]


class Rotation:
    """The interface every rotation offers."""

    kind: str = ""
    #: The unit attribute whose groups the axes are built from (None: none).
    column: Optional[str] = None
    #: Those groups, in order.
    groups: tuple = ()

    def axes(self, centred: np.ndarray, units: pd.DataFrame, dims: int) -> np.ndarray:
        """Connections × ``dims`` orthonormal axes."""
        return self.axes_from_masks(centred, self.masks(units), dims)

    def masks(self, units: pd.DataFrame) -> list:
        """One boolean mask over the units per group the rotation is built from."""
        return [group_mask(units, self.column, g) for g in self.groups]

    def axes_from_masks(self, centred: np.ndarray, masks: list, dims: int) -> np.ndarray:
        raise NotImplementedError

    def resolved(self, units: pd.DataFrame) -> "Rotation":
        """The same rotation with its group values as they are in ``units``; checked."""
        return self

    def describe(self) -> str:
        raise NotImplementedError

    def to_dict(self) -> dict:
        return {"kind": self.kind}

    def __eq__(self, other) -> bool:
        return type(other) is type(self) and other.to_dict() == self.to_dict()

    def __hash__(self) -> int:
        return hash(repr(self.to_dict()))


class SVDRotation(Rotation):
    """The axes of largest variance: the right singular vectors of the centred networks."""

    kind = "svd"

    def axes_from_masks(self, centred, masks, dims):
        return svd_axes(centred, dims)

    def describe(self) -> str:
        return "singular value decomposition of the centred networks"

    def __repr__(self) -> str:
        return "SVDRotation()"


class MeansRotation(Rotation):
    """The first axes span the differences between the mean networks of groups.

    With two groups ``[a, b]``: dimension 1 is the unit vector from ``a``'s mean
    network to ``b``'s (so ``b`` lies on its positive side) and the further
    dimensions are the SVD of what remains once that direction is projected
    out, so dimension 1 carries the whole difference between the two means.

    Parameters
    ----------
    column : str
        A unit attribute (a column of ``acc.units``).
    groups : sequence of two values
        The groups, as values of ``column``.
    """

    kind = "means"

    def __init__(self, column: str, groups: Sequence):
        if not isinstance(column, str):
            raise ArgumentTypeError("rotation", f"the column must be a name, got {column!r}")
        if isinstance(groups, str) or not isinstance(groups, Sequence):
            raise ArgumentTypeError("rotation", f"groups must be a list of values, got "
                                                f"{groups!r}")
        groups = tuple(groups)
        if len(groups) != 2:
            raise ArgumentError("rotation", f"expected two groups, got {len(groups)}")
        if groups[0] == groups[1]:
            raise ArgumentError("rotation", f"the two groups are the same ({groups[0]!r})")
        self.column = column
        self.groups = groups

    def resolved(self, units):
        check_by(units, self.column, "rotation")
        return MeansRotation(self.column, [group_value(units, self.column, g, "rotation")
                                           for g in self.groups])

    def axes_from_masks(self, centred, masks, dims):
        return mean_difference_axes(centred, masks[0], masks[1], dims)

    def describe(self) -> str:
        col, (a, b) = self.column, self.groups
        return (f"d1 runs from the mean network of {col} = {a} to that of {col} = {b}; "
                "further dimensions by SVD of the rest")

    def to_dict(self) -> dict:
        return {"kind": self.kind, "column": self.column, "groups": list(self.groups)}

    def __repr__(self) -> str:
        return f"MeansRotation({self.column!r}, {list(self.groups)!r})"


ROTATIONS = {cls.kind: cls for cls in (SVDRotation, MeansRotation)}

_SHORTHAND = "expected 'svd', (column, group_a, group_b) or a rotation object"


def as_rotation(spec) -> Rotation:
    """A rotation object from a rotation or its shorthand (``"svd"``, ``(column, a, b)``)."""
    if isinstance(spec, Rotation):
        return spec
    if isinstance(spec, str):
        if spec != "svd":
            raise ArgumentError("rotation", f"{_SHORTHAND}, got {spec!r}")
        return SVDRotation()
    if isinstance(spec, (tuple, list)) and len(spec) == 3:
        column, a, b = spec
        return MeansRotation(column, [a, b])
    if isinstance(spec, (tuple, list)):
        raise ArgumentError("rotation", f"{_SHORTHAND}, got {spec!r}")
    raise ArgumentTypeError("rotation", f"{_SHORTHAND}, got {spec!r}")


def from_dict(plain: dict) -> Rotation:
    """The rotation whose :meth:`Rotation.to_dict` is ``plain``; ValueError for anything else."""
    if not isinstance(plain, dict) or plain.get("kind") not in ROTATIONS:
        raise ValueError(f"unknown rotation {plain!r}")
    if ROTATIONS[plain["kind"]] is SVDRotation:
        if set(plain) != {"kind"}:
            raise ValueError(f"unknown rotation {plain!r}")
        return SVDRotation()
    if set(plain) != {"kind", "column", "groups"} or not isinstance(plain["groups"], list):
        raise ValueError(f"unknown rotation {plain!r}")
    try:
        return MeansRotation(plain["column"], plain["groups"])
    except (TypeError, ValueError):
        raise ValueError(f"unknown rotation {plain!r}") from None

