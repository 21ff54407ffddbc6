"""Statistics of a fitted model as labelled tables: group intervals and the
two-group comparison (with an optional permutation test).

Every function takes a fitted model (:class:`lumo.Model` or its
:class:`lumo.state.ModelState`) and names groups the same way: ``by``, a
unit attribute, and values of it.
"""
from __future__ import annotations

import warnings
from typing import Optional

import numpy as np
import pandas as pd

from _lumo import modeling

from ._arrays import as_arg
from .groups import group_value, unit_groups
from .permutation import permutation_pvalues
from .state import ModelState
from .validation import ArgumentError, fraction, number, whole

__all__ = ["intervals", "compare", "COMPARE_COLUMNS", "INTERVAL_COLUMNS", "state_of",
           "built_on", "coarser_levels", "SmallGroupWarning", "DependentUnitsWarning"]

#: The columns of :func:`compare`, indexed by ``dimension`` (``p_perm`` follows ``r`` with
#: permutations).
COMPARE_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "mean_diff", "t", "df", "p_t", "cohens_d",
                   "U", "p_U", "r", "tested", "note"]
#: The columns of :func:`intervals`, indexed by (group, ``dimension``).
INTERVAL_COLUMNS = ["n", "mean", "ci_lower", "ci_upper", "fence_lower", "fence_upper",
                    "fence_reach"]

# The statistics of compare that a dimension without a test leaves undefined.
TEST_COLUMNS = ["t", "df", "p_t", "cohens_d", "U", "p_U", "r", "p_perm"]


class SmallGroupWarning(UserWarning):
    """A group has a single unit: its spread, and what rests on it, is undefined."""


class DependentUnitsWarning(UserWarning):
    """The compared attribute is constant within a coarser unit column: the units
    the tests take as independent are not."""


def state_of(model) -> ModelState:
    """The fitted state of a model (a :class:`lumo.Model` or the state itself)."""
    state = getattr(model, "state", model)
    if not isinstance(state, ModelState):
        raise TypeError(f"model: expected a fitted lumo.Model, got {type(model).__name__}")
    return state


def intervals(model, by: str, conf_level: float = 0.95,
              iqr_factor: float = 1.5) -> pd.DataFrame:
    """Per group and dimension: the mean, its confidence interval and Tukey's fences.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute (a column of ``model.units``).
    conf_level : float, default 0.95
        Level of the t-based interval (``_lumo.modeling.mean_ci``).
    iqr_factor : float, default 1.5
        Multiple k of the interquartile range for Tukey's fences.

    Returns
    -------
    pandas.DataFrame
        Index (group, dimension); columns ``n, mean, ci_lower, ci_upper,
        fence_lower, fence_upper, fence_reach``. ``ci_lower``/``ci_upper`` and
        the fences are positions on the dimension: the fences are
        Q1 − k·IQR and Q3 + k·IQR with the quartiles of type 7 (NumPy's
        default ``percentile``), and ``fence_reach`` is k·IQR, how far each
        fence lies beyond its quartile (``_lumo.modeling.outlier_ci``). A
        group of one unit has no spread: its interval and fences are NaN,
        with a :class:`SmallGroupWarning`. An empty group is not listed.
    """
    state = state_of(model)
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    iqr_factor = number(iqr_factor, "iqr_factor")
    groups = unit_groups(state.units, by)
    rows, single = [], []
    for g in pd.unique(groups.sort_values()):
        pts = as_arg(state.points.to_numpy()[(groups == g).to_numpy()])
        ci = modeling.mean_ci(pts, conf_level=conf_level)
        reach = modeling.outlier_ci(pts, iqr_factor=iqr_factor)[:, 1]
        q1, q3 = np.percentile(pts, [25.0, 75.0], axis=0)
        lower, upper = q1 - reach, q3 + reach
        if len(pts) < 2:
            single.append(g)
            ci[:, 1:] = np.nan
            lower, upper, reach = (np.full(len(reach), np.nan) for _ in range(3))
        for j, d in enumerate(state.points.columns):
            rows.append((g, d, len(pts), ci[j, 0], ci[j, 1], ci[j, 2], lower[j], upper[j],
                         reach[j]))
    if single:
        warn_single(by, single, "their confidence intervals and fences are undefined (NaN)")
    out = pd.DataFrame(rows, columns=[by, "dimension", *INTERVAL_COLUMNS])
    return out.set_index([by, "dimension"])


def warn_single(by, groups: list, what: str) -> None:
    names = ", ".join(repr(g) for g in groups)
    warnings.warn(f"by: {len(groups)} group(s) of {by!r} have a single unit ({names}); a "
                  f"single unit has no spread, so {what}", SmallGroupWarning, stacklevel=4)


def built_on(state: ModelState, by, a, b) -> bool:
    """The model's rotation is built on exactly groups ``a`` and ``b`` of ``by``.

    Then every dimension after d1 is orthogonal to the difference of the two
    group means, so the means are equal there by construction.
    """
    rotation = state.rotation
    return rotation.column == by and set(rotation.groups) == {a, b}


def coarser_levels(model, by: str, a=None, b=None) -> list:
    """The levels coarser than a unit within which ``by`` is constant.

    A coarser level is a leading part of the unit columns: with units
    ``["team", "speaker"]`` it is ``team``. With a condition given per team,
    the speakers of one team share their condition: a test that takes every
    speaker as an independent observation counts each team many times.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute.
    a, b : optional
        Only the units of these two groups of ``by`` are looked at.

    Returns
    -------
    list of (str, int)
        Per such level, its columns (joined by " × ") and how many of its
        values the units looked at fall into. A level with no more values
        than ``by`` has groups there (a relabelling of ``by``) is not listed.
    """
    state = state_of(model)
    groups = unit_groups(state.units, by, complete=a is None)
    looked = np.ones(len(groups), dtype=bool) if a is None else (
        (groups == a) | (groups == b)).to_numpy()
    table = state.units[looked]
    n_groups = table[by].nunique(dropna=False)
    levels = []
    unit_cols = list(state.acc.params["units"])
    for k in range(1, len(unit_cols)):
        outer = unit_cols[:k]
        if by in outer:
            continue
        per_level = table.groupby(outer, dropna=False)[by].nunique(dropna=False)
        if n_groups < len(per_level) < len(table) and (per_level == 1).all():
            levels.append((" × ".join(outer), len(per_level)))
    return levels


def compare(model, by: str, a, b, permutations: int = 0, seed: Optional[int] = None,
            client=None) -> pd.DataFrame:
    """Compare two groups of units on every dimension.

    Welch's t-test and the Wilcoxon rank-sum test (``_lumo.modeling.group_stats``),
    optionally with a permutation test. Every signed statistic is oriented
    from ``a`` to ``b``: ``mean_diff`` = mean_b − mean_a, and ``t``,
    ``cohens_d`` and the rank-biserial ``r`` are positive when group ``b``
    lies higher on the dimension (as d1 of a rotation from ``a`` to ``b``
    does). ``U`` is the Mann–Whitney statistic of group ``a``.

    The units are the independent observations of every test. When ``by``
    is constant within a coarser unit column (a condition given per team,
    units team × speaker), a :class:`DependentUnitsWarning` says so: the
    p-values then overstate the evidence (see :func:`coarser_levels`).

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
        :data:`COMPARE_COLUMNS` (``p_perm`` after ``r``). ``tested`` is False,
        and every test statistic NaN, on the dimensions after d1 of a rotation
        built on these two groups: their group means are equal there by
        construction. ``note`` says why a row is not tested or what its test
        takes as given. A group of one unit leaves ``t``, ``df``, ``p_t`` and
        ``cohens_d`` undefined (NaN), with a :class:`SmallGroupWarning`.

    Examples
    --------
    >>> model.compare("class", "A", "B", permutations=2000, seed=1)   # doctest: +SKIP
    """
    state = state_of(model)
    groups = unit_groups(state.units, by, complete=False)    # units of other groups take no part
    a = group_value(state.units, by, a)
    b = group_value(state.units, by, b)
    if a == b:
        raise ArgumentError("b", f"the two groups are the same ({a!r})")
    permutations = whole(permutations, "permutations")
    in_a, in_b = (groups == a).to_numpy(), (groups == b).to_numpy()
    pts = state.points.to_numpy()
    res = modeling.group_stats(as_arg(pts[in_a]), as_arg(pts[in_b]))
    means = np.asarray(res.means)
    # The native statistics run from b to a (mean_a − mean_b); negated, they run from a to b.
    out = pd.DataFrame({
        "n_a": res.n1, "n_b": res.n2, "mean_a": means[0], "mean_b": means[1],
        "mean_diff": means[1] - means[0], "t": -np.asarray(res.t), "df": res.df,
        "p_t": res.pvalue_t, "cohens_d": -np.asarray(res.cohens_d), "U": res.U,
        "p_U": res.pvalue_u, "r": res.effect_r},
        index=pd.Index(list(state.points.columns), name="dimension"))
    if permutations:
        out["p_perm"] = permutation_pvalues(state, by, in_a, in_b, permutations, seed,
                                            client=client)
    out["tested"] = True
    out["note"] = ""
    if built_on(state, by, a, b):
        out.iloc[0, out.columns.get_loc("note")] = (
            "d1 is built from these two groups: t and U take it as given, p_perm refits it")
        out.loc[out.index[1:], "tested"] = False
        out.loc[out.index[1:], "note"] = "not tested: group means equal by construction"
        out.loc[out.index[1:], [c for c in TEST_COLUMNS if c in out]] = np.nan
    single = [g for g, n in ((a, res.n1), (b, res.n2)) if n < 2]
    if single:
        warn_single(by, single, "Welch's t, its p-value and Cohen's d are undefined (NaN)")
    levels = coarser_levels(state, by, a, b)
    if levels:
        where = "; ".join(f"{col!r} ({n} values)" for col, n in levels)
        warnings.warn(
            f"by: {by!r} is constant within {where}, a coarser level than the units: the tests "
            f"treat the {int(in_a.sum() + in_b.sum())} units as independent, so their p-values "
            "overstate the evidence; compare at that level instead", DependentUnitsWarning,
            stacklevel=3)
    return out
