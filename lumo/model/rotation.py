"""Rotations: how a model chooses its axes from the centred networks.

A rotation is one small object with one job — :meth:`Rotation.axes` turns the
centred networks (and the unit table) into orthonormal axes — plus what the
rest of the package asks of it: the sentence a report prints
(:meth:`Rotation.describe`), its plain form for a saved model
(:meth:`Rotation.to_dict` / :func:`from_dict`), and the groups it is built
from, so a permutation test can refit it from relabelled groups
(:meth:`Rotation.axes_from_masks`).

``rotation="svd"`` is the shorthand of :class:`SVDRotation` and
``rotation=(column, a, b)`` that of ``MeansRotation(column, [a, b])``;
:class:`RegressionRotation` takes its first axes from the regression of the
networks on unit attributes.
Adding a rotation is one subclass of :class:`Rotation` with a ``kind`` of its own:
defining it registers it in :data:`ROTATIONS`, and it serialises itself
(:meth:`Rotation.to_dict` and the classmethod :meth:`Rotation.from_dict`).
"""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from ..data.groups import check_by, group_mask, group_value
from .projection import mean_difference_axes, orient, svd_axes
from .._util.validation import ArgumentError, ArgumentTypeError

__all__ = ["Rotation", "SVDRotation", "MeansRotation", "RegressionRotation", "ROTATIONS",
           "as_rotation", "from_dict", "design", "check_collinear"]


#: Every rotation by its ``kind``: a subclass of :class:`Rotation` with a kind is
#: entered here when it is defined.
ROTATIONS: dict = {}


class Rotation:
    """The interface every rotation offers."""

    kind: str = ""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.kind:
            if cls.kind in ROTATIONS and ROTATIONS[cls.kind].__qualname__ != cls.__qualname__:
                raise TypeError(f"rotation kind {cls.kind!r} is taken by "
                                f"{ROTATIONS[cls.kind].__qualname__}")
            ROTATIONS[cls.kind] = cls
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

    def resolved(self, units: pd.DataFrame,
                 left_out: Optional[pd.DataFrame] = None) -> "Rotation":
        """The same rotation with its group values as they are in ``units``; checked.
        ``left_out``: units left out of the model (empty networks), named when a group
        is found only among them."""
        return self

    def constructed_axes(self, units: pd.DataFrame, by, groups) -> int:
        """How many leading axes carry every difference between the means of ``groups``
        of ``by`` whatever the data (0: none).

        On the further axes those group means are equal by construction, so
        there is nothing to test.
        """
        return 0

    def refitter(self, units: pd.DataFrame, by, groups):
        """How the axes move when the units of ``groups`` of ``by`` are relabelled among
        themselves: a callable ``(centred, members, codes, dims) → axes`` (``codes``:
        the index in ``groups`` of each member unit's new group), or None when the
        axes do not depend on those labels.

        The callable returns the leading axes that move; the statistics of the
        compared groups on any further axis are 0 by construction.
        """
        return None

    def label_columns(self) -> tuple:
        """The unit attributes whose values the axes are built from (none: the axes do
        not depend on any labels). A test of one of them on these axes must refit the
        rotation."""
        return ()

    def describe(self) -> str:
        raise NotImplementedError

    def to_dict(self) -> dict:
        """The rotation's plain form (JSON types only), as a saved model keeps it."""
        return {"kind": self.kind}

    @classmethod
    def from_dict(cls, plain: dict) -> "Rotation":
        """The rotation whose :meth:`to_dict` is ``plain``; ValueError or TypeError for
        anything else. A rotation without parameters needs no other."""
        if set(plain) != {"kind"}:
            raise ValueError(f"unexpected fields {sorted(set(plain) - {'kind'})}")
        return cls()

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


def complete_axes(centred: np.ndarray, first: np.ndarray, dims: int) -> np.ndarray:
    """``first`` (orthonormal columns) followed by the SVD axes of what it leaves.

    The further axes are the SVD of the centred networks with the span of
    ``first`` projected out, so every further axis is orthogonal to it.
    """
    if dims <= first.shape[1]:
        return np.ascontiguousarray(first[:, :dims])
    rest = centred - (centred @ first) @ first.T
    further = svd_axes(rest, dims - first.shape[1])
    # Whatever rounding left of the first span in the further axes goes too.
    further -= first @ (first.T @ further)
    further /= np.linalg.norm(further, axis=0)
    return np.column_stack([first, further])


def group_means_axes(centred: np.ndarray, masks: list, dims: int) -> np.ndarray:
    """The first k − 1 axes span the differences between the mean networks of k ≥ 3 groups.

    They are the right singular vectors of the group means centred on their
    unweighted average, in order of singular value, each signed so that its
    largest loading is positive; further axes by SVD of the rest.
    """
    return axes_of_means(centred, np.stack([centred[m].mean(axis=0) for m in masks]), dims)


def axes_of_means(centred: np.ndarray, means: np.ndarray, dims: int) -> np.ndarray:
    """The axes of :func:`group_means_axes` from the k group mean networks (rows)."""
    _, s, vt = np.linalg.svd(means - means.mean(axis=0), full_matrices=False)
    span = len(means) - 1
    rank = int((s > s[0] * RANK_TOLERANCE).sum()) if s.size and s[0] > 0 else 0
    if rank < span:
        raise ArgumentError("rotation", f"the mean networks of the {len(means)} groups span "
                                        f"only {rank} dimension(s), not {span}; no {span} "
                                        "directions separate them")
    return complete_axes(centred, orient(vt[:span].T.copy()), dims)


# A singular value or residual below this share of the largest is taken as 0:
# far above rounding noise of unit-length networks, far below a real spread.
RANK_TOLERANCE = 1e-10


class MeansRotation(Rotation):
    """The first axes span the differences between the mean networks of groups.

    With two groups ``[a, b]``: dimension 1 is the unit vector from ``a``'s mean
    network to ``b``'s (so ``b`` lies on its positive side) and the further
    dimensions are the SVD of what remains once that direction is projected
    out, so dimension 1 carries the whole difference between the two means.

    With k ≥ 3 groups: dimensions 1 … k − 1 are the right singular vectors of
    the k group mean networks centred on their unweighted average, in order of
    singular value, each signed so its largest loading is positive; further
    dimensions by SVD of the rest. The group means then differ only on the
    first k − 1 dimensions.

    Parameters
    ----------
    column : str
        A unit attribute (a column of ``acc.units``).
    groups : sequence of values, optional
        The groups (at least two), as values of ``column``. None: every value
        of the column, in sorted order. Units of other values take no part in
        choosing the axes and are still projected.
    """

    kind = "means"

    def __init__(self, column: str, groups: Optional[Sequence] = None):
        if not isinstance(column, str):
            raise ArgumentTypeError("rotation", f"the column must be a name, got {column!r}")
        if groups is not None:
            if isinstance(groups, str) or not isinstance(groups, Sequence):
                raise ArgumentTypeError("rotation", f"groups must be a list of values, got "
                                                    f"{groups!r}")
            groups = tuple(groups)
            if len(groups) < 2:
                raise ArgumentError("rotation", f"expected two groups or more, got {len(groups)}")
            doubled = [g for i, g in enumerate(groups) if g in groups[:i]]
            if len(groups) == 2 and doubled:
                raise ArgumentError("rotation", f"the two groups are the same ({groups[0]!r})")
            if doubled:
                raise ArgumentError("rotation", f"group {doubled[0]!r} is named twice")
        self.column = column
        self.groups = groups if groups is not None else ()
        self.every = groups is None

    def resolved(self, units, left_out=None):
        check_by(units, self.column, "rotation")
        if self.every:
            values = list(pd.unique(units[self.column].dropna().sort_values()))
            if len(values) < 2:
                raise ArgumentError("rotation", f"column {self.column!r} has "
                                                f"{len(values)} value(s); two or more needed")
            groups = [group_value(units, self.column, v, "rotation") for v in values]
        else:
            groups = [group_value(units, self.column, g, "rotation", left_out=left_out)
                      for g in self.groups]
        return MeansRotation(self.column, groups)

    def axes_from_masks(self, centred, masks, dims):
        if len(masks) == 2:
            return mean_difference_axes(centred, masks[0], masks[1], dims)
        return group_means_axes(centred, masks, dims)

    def constructed_axes(self, units, by, groups) -> int:
        if by == self.column and set(groups) <= set(self.groups):
            return len(self.groups) - 1
        return 0

    def refitter(self, units, by, groups):
        if by != self.column or not set(groups) & set(self.groups):
            return None
        code = {g: i for i, g in enumerate(groups)}
        sources = [code[g] if g in code else group_mask(units, self.column, g)
                   for g in self.groups]
        moving = self.constructed_axes(units, by, groups) or None
        return MeansRefit(self, sources, moving)

    def label_columns(self) -> tuple:
        return (self.column,)

    def describe(self) -> str:
        col = self.column
        if len(self.groups) == 2:
            a, b = self.groups
            return (f"d1 runs from the mean network of {col} = {a} to that of {col} = {b}; "
                    "further dimensions by SVD of the rest")
        k = len(self.groups)
        names = ", ".join(map(str, self.groups))
        return (f"d1 … d{k - 1} span the differences between the mean networks of the {k} "
                f"groups of {col} ({names}): the right singular vectors of the group means "
                "centred on their unweighted average, each signed so its largest loading is "
                "positive; further dimensions by SVD of the rest")

    def to_dict(self) -> dict:
        return {"kind": self.kind, "column": self.column,
                "groups": None if self.every else list(self.groups)}

    @classmethod
    def from_dict(cls, plain: dict) -> "MeansRotation":
        if set(plain) != {"kind", "column", "groups"}:
            raise ValueError("expected the fields kind, column and groups")
        if plain["groups"] is not None and not isinstance(plain["groups"], list):
            raise TypeError("groups")
        return cls(plain["column"], plain["groups"])

    def __repr__(self) -> str:
        if self.every:
            return f"MeansRotation({self.column!r})"
        return f"MeansRotation({self.column!r}, {list(self.groups)!r})"


class MeansRefit:
    """Refits a means rotation from relabelled groups: per group it is built from, the
    code of the compared group it now is (an int) or its fixed mask; ``moving``, how
    many leading axes carry every difference of the compared means (None: all)."""

    def __init__(self, rotation: MeansRotation, sources: list, moving: Optional[int]):
        self.rotation = rotation
        self.sources = sources
        self.moving = moving
        # The mean networks of the groups no relabelling moves, with the networks they
        # are of: computed once per process, not once per permutation.
        self.fixed: Optional[tuple] = None

    def __getstate__(self) -> dict:
        # Sent to a worker without the cache: it holds a reference to the networks.
        return {**self.__dict__, "fixed": None}

    def __call__(self, centred: np.ndarray, members: np.ndarray, codes: np.ndarray,
                 dims: int) -> np.ndarray:
        dims = dims if self.moving is None else min(self.moving, dims)
        if len(self.sources) == 2:
            masks = []
            for source in self.sources:
                if isinstance(source, np.ndarray):
                    masks.append(source)
                    continue
                mask = np.zeros(len(centred), dtype=bool)
                mask[members[codes == source]] = True
                masks.append(mask)
            return self.rotation.axes_from_masks(centred, masks, dims)
        if self.fixed is None or self.fixed[0] is not centred:
            self.fixed = (centred, {i: centred[source].mean(axis=0)
                                    for i, source in enumerate(self.sources)
                                    if isinstance(source, np.ndarray)})
        known = self.fixed[1]
        # members is sorted: its rows of a group come in the order a mask over the units
        # gives them, so each mean is the one group_means_axes takes, bit for bit.
        means = np.stack([known[i] if i in known else centred[members[codes == source]].mean(axis=0)
                          for i, source in enumerate(self.sources)])
        return axes_of_means(centred, means, dims)


def design(units: pd.DataFrame, columns: Sequence, argument: str = "rotation"):
    """The regression design of unit attributes: an intercept, numeric columns as they
    are, other columns dummy-coded against their first level.

    Returns
    -------
    matrix : ndarray, rows × (1 + terms), rows of the units with every attribute given
    names : list of str, the terms after the intercept (``"col"`` or ``"col[level]"``)
    rows : ndarray of bool over the units, the rows used
    """
    rows = units[list(columns)].notna().all(axis=1).to_numpy()
    parts, names = [np.ones(int(rows.sum()))], []
    for col in columns:
        values = units[col][rows]
        if pd.api.types.is_bool_dtype(values) or pd.api.types.is_numeric_dtype(values):
            parts.append(values.to_numpy(dtype=float))
            names.append(col)
            continue
        if isinstance(values.dtype, pd.CategoricalDtype):
            levels = [v for v in values.cat.categories if (values == v).any()]
        else:
            levels = sorted(pd.unique(values), key=lambda v: (str(type(v)), v))
        for level in levels[1:]:
            parts.append((values == level).to_numpy(dtype=float))
            names.append(f"{col}[{level}]")
    matrix = np.column_stack(parts)
    check_collinear(matrix, ["intercept", *names], argument)
    return matrix, names, rows


def check_collinear(matrix: np.ndarray, names: list, argument: str) -> None:
    """ValueError naming the first column that is a linear combination of those before it."""
    scale = np.linalg.norm(matrix, axis=0)
    for j in range(matrix.shape[1]):
        column = matrix[:, j]
        if j:
            coef, *_ = np.linalg.lstsq(matrix[:, :j], column, rcond=None)
            column = column - matrix[:, :j] @ coef
        if not np.linalg.norm(column) > RANK_TOLERANCE * max(scale[j], 1.0):
            earlier = ", ".join(repr(n) for n in names[:j]) or "nothing"
            raise ArgumentError(argument, f"the columns are collinear: {names[j]!r} is constant "
                                          f"or a linear combination of {earlier} over the "
                                          f"{len(matrix)} units used")


class RegressionRotation(Rotation):
    """The first axes are the regression slopes of the networks on unit attributes.

    For each connection, the ordinary least-squares regression of the centred
    normalized networks on the named unit attributes (numeric columns as they
    are, other columns dummy-coded against their first level — a
    categorical's first category, else the smallest value — and an
    intercept). The first axes are the slope vectors, orthonormalized in the
    order given (Gram–Schmidt: one axis per regressor or dummy, each signed
    so its slope loads positively on it); further axes by SVD of the rest.
    Units with a missing attribute take no part in the regression and are
    still projected. A single 0/1 column gives the means rotation of its two
    groups, from 0 to 1.

    Parameters
    ----------
    columns : str or sequence of str
        Unit attributes (columns of ``acc.units``).
    """

    kind = "regression"

    def __init__(self, columns):
        if isinstance(columns, str):
            columns = [columns]
        if not isinstance(columns, Sequence) or not all(isinstance(c, str) for c in columns):
            raise ArgumentTypeError("rotation", f"columns must be names, got {columns!r}")
        if not columns:
            raise ArgumentError("rotation", "expected at least one column")
        if len(set(columns)) < len(columns):
            raise ArgumentError("rotation", f"a column is named twice in {list(columns)!r}")
        self.columns = tuple(columns)

    def resolved(self, units, left_out=None):
        for col in self.columns:
            check_by(units, col, "rotation")
        return self

    def axes(self, centred, units, dims):
        matrix, names, rows = design(units, self.columns)
        coef, *_ = np.linalg.lstsq(matrix, centred[rows], rcond=None)
        slopes = coef[1:].T
        q, r = np.linalg.qr(slopes)
        diagonal = np.abs(np.diag(r))
        if not (diagonal > RANK_TOLERANCE * max(diagonal.max(initial=0.0), 1e-300)).all():
            raise ArgumentError("rotation", "the slopes of " + ", ".join(map(repr, names))
                                + " on the networks are linearly dependent; no separate "
                                  "direction for each")
        first = q * np.where(np.diag(r) < 0, -1.0, 1.0)
        return complete_axes(centred, first, dims)

    def constructed_axes(self, units, by, groups) -> int:
        if by not in self.columns:
            return 0
        values = units[by].dropna()
        numeric = pd.api.types.is_numeric_dtype(values) or pd.api.types.is_bool_dtype(values)
        n = values.nunique()
        if numeric and n != 2:
            return 0
        if self.columns == (by,):
            return n - 1
        # With further attributes, the residuals of least squares have mean 0 within every
        # group of a dummy-coded column, so beyond the slope axes the group means are
        # equal — for the units the regression used: a compared unit it left out (a
        # missing attribute) breaks that.
        compared = units[by].isin(list(groups)).to_numpy()
        if units.loc[compared, list(self.columns)].isna().any(axis=None):
            return 0
        return len(design(units, self.columns)[1])

    def refitter(self, units, by, groups):
        if by not in self.columns:
            return None
        return RegressionRefit(self, units, by, list(groups),
                               self.constructed_axes(units, by, groups) or None)

    def label_columns(self) -> tuple:
        return self.columns

    def describe(self) -> str:
        names = ", ".join(self.columns)
        return (f"the first dimensions are the least-squares slopes of the networks on {names} "
                "(with an intercept; text columns dummy-coded against their first level), "
                "orthonormalized in that order; further dimensions by SVD of the rest")

    def to_dict(self) -> dict:
        return {"kind": self.kind, "columns": list(self.columns)}

    @classmethod
    def from_dict(cls, plain: dict) -> "RegressionRotation":
        if set(plain) != {"kind", "columns"} or not isinstance(plain["columns"], list):
            raise ValueError("expected the fields kind and columns (a list)")
        return cls(plain["columns"])

    def __repr__(self) -> str:
        return f"RegressionRotation({list(self.columns)!r})"


class RegressionRefit:
    """Refits a regression rotation with the compared groups of ``by`` relabelled."""

    def __init__(self, rotation: RegressionRotation, units: pd.DataFrame, by: str,
                 groups: list, moving: Optional[int]):
        self.rotation = rotation
        self.units = units
        self.by = by
        self.values = np.asarray(groups + [None], dtype=object)[:-1]
        self.moving = moving

    def __call__(self, centred, members, codes, dims):
        column = self.units[self.by].to_numpy(dtype=object, copy=True)
        column[members] = self.values[codes]
        units = self.units.assign(**{self.by: pd.Series(column, index=self.units.index).astype(
            self.units[self.by].dtype)})
        return self.rotation.axes(centred, units,
                                  dims if self.moving is None else min(self.moving, dims))


_SHORTHAND = "expected 'svd', (column, group_a, group_b) or a rotation object"


def as_rotation(value) -> Rotation:
    """A rotation object from a rotation or its shorthand (``"svd"``, ``(column, a, b)``)."""
    if isinstance(value, Rotation):
        return value
    if isinstance(value, str):
        if value != "svd":
            raise ArgumentError("rotation", f"{_SHORTHAND}, got {value!r}")
        return SVDRotation()
    if isinstance(value, (tuple, list)) and len(value) == 3:
        column, a, b = value
        return MeansRotation(column, [a, b])
    if isinstance(value, (tuple, list)):
        raise ArgumentError("rotation", f"{_SHORTHAND}, got {value!r}")
    raise ArgumentTypeError("rotation", f"{_SHORTHAND}, got {value!r}")


def from_dict(plain: dict) -> Rotation:
    """The rotation whose :meth:`Rotation.to_dict` is ``plain`` (its kind's own
    :meth:`Rotation.from_dict`); ValueError for anything else."""
    kind = plain.get("kind") if isinstance(plain, dict) else None
    if not isinstance(kind, str) or kind not in ROTATIONS:
        raise ValueError(f"unknown rotation {plain!r}")
    try:
        return ROTATIONS[kind].from_dict(plain)
    except (TypeError, ValueError, KeyError):
        raise ValueError(f"unknown rotation {plain!r}") from None
