"""Statistics of a fitted model as labelled tables: group intervals and the
two-group comparison (with an optional permutation test).

Every function takes a fitted model (:class:`lumo.Model` or its
:class:`lumo.state.ModelState`) and names groups the same way: ``by``, a
unit attribute, and values of it.
"""
from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from _lumo import modeling

from ._arrays import as_arg
from .groups import group_value, unit_groups
from .permutation import permutation_pvalues
from .state import ModelState
from .validation import ArgumentError, fraction, number, whole

__all__ = ["intervals", "compare", "COMPARE_COLUMNS", "INTERVAL_COLUMNS", "state_of"]

#: The columns of :func:`compare`, indexed by ``dimension`` (``p_perm`` follows with permutations).
COMPARE_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "t", "df", "p_t", "cohens_d", "U", "p_U",
                   "r"]
#: The columns of :func:`intervals`, indexed by (group, ``dimension``).
INTERVAL_COLUMNS = ["n", "mean", "ci_lower", "ci_upper", "fence_lower", "fence_upper"]


def state_of(model) -> ModelState:
    """The fitted state of a model (a :class:`lumo.Model` or the state itself)."""
    state = getattr(model, "state", model)
    if not isinstance(state, ModelState):
        raise TypeError(f"model: expected a fitted lumo.Model, got {type(model).__name__}")
    return state


def intervals(model, by: str, conf_level: float = 0.95,
              iqr_factor: float = 1.5) -> pd.DataFrame:
    """Per group and dimension: the mean, its confidence interval and the outlier fence.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute (a column of ``model.units``).
    conf_level : float, default 0.95
        Level of the t-based interval (``_lumo.modeling.mean_ci``).
    iqr_factor : float, default 1.5
        Multiple of the interquartile range for the fence
        (``_lumo.modeling.outlier_ci``; symmetric around 0).

    Returns
    -------
    pandas.DataFrame
        Index (group, dimension); columns ``n, mean, ci_lower, ci_upper,
        fence_lower, fence_upper``. A group of one unit gets the unbounded
        interval that ``mean_ci`` gives it (±inf); an empty group is not listed.
    """
    state = state_of(model)
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    iqr_factor = number(iqr_factor, "iqr_factor")
    groups = unit_groups(state.units, by)
    rows = []
    for g in pd.unique(groups.sort_values()):
        pts = as_arg(state.points.to_numpy()[(groups == g).to_numpy()])
        ci = modeling.mean_ci(pts, conf_level=conf_level)
        fence = modeling.outlier_ci(pts, iqr_factor=iqr_factor)
        for j, d in enumerate(state.points.columns):
            rows.append((g, d, len(pts), ci[j, 0], ci[j, 1], ci[j, 2], fence[j, 0], fence[j, 1]))
    out = pd.DataFrame(rows, columns=[by, "dimension", *INTERVAL_COLUMNS])
    return out.set_index([by, "dimension"])


def compare(model, by: str, a, b, permutations: int = 0, seed: Optional[int] = None,
            client=None) -> pd.DataFrame:
    """Compare two groups of units on every dimension.

    Welch's t-test and the Wilcoxon rank-sum test (``_lumo.modeling.group_stats``),
    optionally with a permutation test.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute (a column of ``model.units``).
    a, b
        The two values of ``by`` to compare.
    permutations : int, default 0
        Number of random relabellings of the units of the two groups. Adds the
        column ``p_perm``: per dimension, the share of the permutations plus
        the observed labelling whose absolute mean difference is at least the
        observed one. When the model's rotation is built from these groups,
        every permutation refits that rotation.
    seed : int, optional
        Seed of the permutations (``numpy.random.SeedSequence``); the result
        for a seed is the same on one machine or any number of workers.
    client : distributed.Client, optional
        Run the permutation batches on this Dask cluster; by default on the
        active client if there is one, else in this process.

    Returns
    -------
    pandas.DataFrame
        One row per dimension (index ``dimension``), columns
        :data:`COMPARE_COLUMNS` (and ``p_perm``).

    Examples
    --------
    >>> model.compare("class", "A", "B", permutations=2000, seed=1)   # doctest: +SKIP
    """
    state = state_of(model)
    groups = unit_groups(state.units, by)
    a = group_value(state.units, by, a)
    b = group_value(state.units, by, b)
    if a == b:
        raise ArgumentError("b", f"the two groups are the same ({a!r})")
    permutations = whole(permutations, "permutations")
    in_a, in_b = (groups == a).to_numpy(), (groups == b).to_numpy()
    pts = state.points.to_numpy()
    res = modeling.group_stats(as_arg(pts[in_a]), as_arg(pts[in_b]))
    means = np.asarray(res.means)
    out = pd.DataFrame({
        "n_a": res.n1, "n_b": res.n2, "mean_a": means[0], "mean_b": means[1], "t": res.t,
        "df": res.df, "p_t": res.pvalue_t, "cohens_d": res.cohens_d, "U": res.U,
        "p_U": res.pvalue_u, "r": res.effect_r},
        index=pd.Index(list(state.points.columns), name="dimension"))
    if permutations:
        out["p_perm"] = permutation_pvalues(state, by, in_a, in_b, permutations, seed,
                                            client=client)
    return out
