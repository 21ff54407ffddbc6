"""Statistics of a fitted model as labelled tables: group intervals, the
two-group comparison (independent, paired or clustered units, with an optional
permutation test), the k-group omnibus test, every pair of groups with
adjusted p-values, and regressions of the points on unit attributes.

Every function takes a fitted model (:class:`lumo.Model` or its
:class:`lumo.model.state.ModelState`) and names groups the same way: ``by``, a
unit attribute, and values of it.
"""
from __future__ import annotations

import itertools
import re
import warnings
from typing import Optional

import numpy as np
import pandas as pd

from _lumo import modeling

from .._util.arrays import as_arg
from ..data.groups import check_by, group_mask, group_value, left_out_only, unit_groups
from .headline import (Permuted, add_holm, budget, d_interval, holm, paired_half_width,
                       set_headline, welch_interval)
from .permutation import at_least, draw_seed, start_group_pvalues, welch_f
from ..model.rotation import check_collinear
from ..model.state import ModelState
from .._util.validation import ArgumentError, ArgumentTypeError, check, fraction, number, whole
from ..warnings import SmallGroupWarning, DependentUnitsWarning, UnpairedUnitsWarning

__all__ = ["intervals", "compare", "compare_pairs", "omnibus", "pairwise", "regress", "holm",
           "comparison_groups", "COMPARE_COLUMNS", "PAIRED_COLUMNS", "OMNIBUS_COLUMNS", "REGRESS_COLUMNS",
           "INTERVAL_COLUMNS", "state_of", "built_on", "constructed_axes", "coarser_levels",
           "SmallGroupWarning", "DependentUnitsWarning", "UnpairedUnitsWarning"]

#: The columns of :func:`compare`, indexed by ``dimension`` (``p_perm`` follows ``r`` with
#: permutations).
COMPARE_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "mean_diff", "diff_lower", "diff_upper",
                   "t", "df", "p_t", "cohens_d", "d_lower", "d_upper", "U", "p_U", "r", "p",
                   "p_holm", "test", "tested", "note"]
#: The columns of :func:`intervals`, indexed by (group, ``dimension``).
INTERVAL_COLUMNS = ["n", "mean", "ci_lower", "ci_upper", "fence_lower", "fence_upper",
                    "fence_reach"]

# The index columns of intervals while it is built: fixed names, none of INTERVAL_COLUMNS.
KEY_COLUMNS = ["group", "dimension"]

# The statistics of compare that a dimension without a test leaves undefined.
TEST_COLUMNS = ["diff_lower", "diff_upper", "t", "df", "p_t", "cohens_d", "d_lower", "d_upper",
                "d_z", "U", "W", "p_U", "p_W", "r", "p_perm", "F", "df2", "p_F", "H", "p_H",
                "epsilon_sq", "lmm_estimate", "lmm_se", "lmm_chi2", "lmm_df", "lmm_df2",
                "lmm_p", "lmm_lower", "lmm_upper"]


def state_of(model) -> ModelState:
    """The fitted state of a model (a :class:`lumo.Model` or the state itself)."""
    state = getattr(model, "state", model)
    if not isinstance(state, ModelState):
        raise TypeError(f"model: expected a fitted lumo.Model, got {type(model).__name__}")
    return state


def intervals(model, by: str, conf_level: float = 0.95,
              iqr_factor: float = 1.5, cluster: Optional[str] = None) -> pd.DataFrame:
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
    cluster : str, optional
        A unit attribute within which ``by`` is constant (the team a condition
        was given to): ``n`` counts the clusters, ``mean`` is the mean of the
        clusters' mean points and its interval the t interval over them, every
        cluster counting once. The fences still describe the units.

    Returns
    -------
    pandas.DataFrame
        Index (group, dimension), the group level named ``by`` (whatever the
        name: "n" and "dimension" too); columns ``n, mean, ci_lower, ci_upper,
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
    values = list(pd.unique(groups.sort_values()))
    clusters = cluster_codes(state, by, values, cluster)
    rows, single = [], []
    for g in values:
        in_g = (groups == g).to_numpy()
        pts = as_arg(state.points.to_numpy()[in_g])
        level = pts if clusters is None else as_arg(cluster_means(state.points.to_numpy(),
                                                                  clusters, in_g))
        ci = modeling.mean_ci(level, conf_level=conf_level)
        reach = modeling.outlier_ci(pts, iqr_factor=iqr_factor)[:, 1]
        q1, q3 = np.percentile(pts, [25.0, 75.0], axis=0)
        lower, upper = q1 - reach, q3 + reach
        if len(pts) < 2:
            single.append(g)
            lower, upper, reach = (np.full(len(reach), np.nan) for _ in range(3))
        if len(level) < 2:
            ci[:, 1:] = np.nan
        for j, d in enumerate(state.points.columns):
            rows.append((g, d, len(level), ci[j, 0], ci[j, 1], ci[j, 2], lower[j], upper[j],
                         reach[j]))
    if single:
        warn_single(by, single, "their confidence intervals and fences are undefined (NaN)")
    if clusters is not None:
        lone = [g for g in values if len(np.unique(clusters[(groups == g).to_numpy()])) < 2]
        if lone:
            names = ", ".join(repr(g) for g in lone)
            warnings.warn(f"cluster: {len(lone)} group(s) of {by!r} have a single {cluster} "
                          f"({names}); their intervals at the level of {cluster} are "
                          "undefined (NaN)", SmallGroupWarning, stacklevel=3)
    # Built under names of its own and only then labelled: ``by`` may be named like one
    # of the table's columns ("n", "mean") or its dimension level.
    out = pd.DataFrame(rows, columns=[*KEY_COLUMNS, *INTERVAL_COLUMNS])
    return out.set_index(KEY_COLUMNS).rename_axis([by, "dimension"])


def warn_single(by, groups: list, what: str) -> None:
    names = ", ".join(repr(g) for g in groups)
    warnings.warn(f"by: {len(groups)} group(s) of {by!r} have a single unit ({names}); a "
                  f"single unit has no spread, so {what}", SmallGroupWarning, stacklevel=4)


def built_on(state: ModelState, by, a, b) -> bool:
    """The model's rotation carries every difference between the means of groups ``a``
    and ``b`` of ``by`` on its first axes (see :func:`constructed_axes`)."""
    return constructed_axes(state, by, [a, b]) > 0


def constructed_axes(state: ModelState, by, groups) -> int:
    """How many leading dimensions carry every difference between the means of ``groups``
    of ``by`` by construction of the rotation (0: none).

    On every further dimension those means are equal whatever the data, so
    there is nothing to test there.
    """
    return min(state.rotation.constructed_axes(state.units, by, groups), state.dims)


def coarser_levels(model, by: str, a=None, b=None, among=None) -> list:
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
    among : list, optional
        Only the units of these groups of ``by`` are looked at.

    Returns
    -------
    list of (str, int)
        Per such level, its columns (joined by " × ") and how many of its
        values the units looked at fall into. A level with no more values
        than ``by`` has groups there (a relabelling of ``by``) is not listed.
    """
    state = state_of(model)
    if among is None and a is not None:
        among = [a, b]
    groups = unit_groups(state.units, by, complete=among is None)
    looked = np.ones(len(groups), dtype=bool) if among is None else \
        groups.isin(list(among)).to_numpy()
    table = state.units[looked]
    group_code = pd.factorize(table[by], use_na_sentinel=False)[0]
    n_groups = int(group_code.max(initial=-1)) + 1
    levels = []
    unit_cols = list(state.acc.params["units"])
    outer_code = np.zeros(len(table), dtype=np.int64)
    for k in range(1, len(unit_cols)):
        # The values of the leading k unit columns, numbered; a missing value is one too.
        outer_code = pd.factorize(outer_code * len(table) + pd.factorize(
            table[unit_cols[k - 1]], use_na_sentinel=False)[0], use_na_sentinel=False)[0]
        if by in unit_cols[:k]:
            continue
        n_levels = int(outer_code.max(initial=-1)) + 1
        # by is constant within every level when each level meets one group only.
        n_pairs = len(pd.unique(outer_code * n_groups + group_code))
        if n_groups < n_levels < len(table) and n_pairs == n_levels:
            levels.append((" × ".join(unit_cols[:k]), n_levels))
    return levels


def compare(model, by: str, a, b, permutations: Optional[int] = None,
            seed: Optional[int] = None, client=None, pair: Optional[str] = None,
            cluster: Optional[str] = None, conf_level: float = 0.95) -> pd.DataFrame:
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
    p-values then overstate the evidence (see :func:`coarser_levels`);
    ``cluster=`` tests at the level of that column instead.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute (a column of ``model.units``).
    a, b
        The two values of ``by`` to compare.
    permutations : int, default 0
        Number of random relabellings of the units of the two groups (of
        whole clusters with ``cluster``). Adds the column ``p_perm``: per
        dimension, the share of the permutations plus the observed labelling
        whose absolute mean difference is at least the observed one. When the
        model's rotation is built from these groups, every permutation refits
        that rotation.
    seed : int, optional
        Seed of the permutations (``numpy.random.SeedSequence``); the result
        for a seed is the same on one machine or any number of workers.
    client : distributed.Client, optional
        Run the permutation batches on this Dask cluster; by default on the
        active client if there is one, else in this process.
    pair : str, optional
        A unit attribute that matches the units of ``a`` with those of ``b``
        (the same student before and after): paired tests, see
        :func:`compare_pairs`.
    cluster : str, optional
        A unit attribute within which ``by`` is constant (the team a condition
        was given to): the permutation test relabels whole clusters — every
        distinct relabelling, exactly, when there are no more than
        ``permutations`` — and a linear mixed model with a random intercept per
        cluster adds ``clusters_a, clusters_b, lmm_estimate, lmm_se, lmm_p``
        (the estimate of mean_b − mean_a and its Wald test).

    Returns
    -------
    pandas.DataFrame
        One row per dimension (index ``dimension``), columns
        :data:`COMPARE_COLUMNS` (``p_perm`` after ``r``). ``tested`` is False,
        and every test statistic NaN, on the dimensions after those of a
        rotation built on these groups: their group means are equal there by
        construction. ``note`` says why a row is not tested or what its test
        takes as given. A group of one unit leaves ``t``, ``df``, ``p_t`` and
        ``cohens_d`` undefined (NaN), with a :class:`SmallGroupWarning`.

    Examples
    --------
    >>> model.compare("class", "A", "B", permutations=2000, seed=1)   # doctest: +SKIP
    """
    if pair is not None:
        return compare_pairs(model, by, a, b, pair, permutations=permutations, seed=seed,
                             client=client, cluster=cluster, conf_level=conf_level)
    state = state_of(model)
    a, b = two_values(state, by, a, b)
    permutations = check("permutations", permutations)
    seed = check("seed", seed)
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    clusters = cluster_codes(state, by, [a, b], cluster)
    out = two_groups(state, by, a, b)
    in_a, in_b = group_mask(state.units, by, a), group_mask(state.units, by, b)
    refitted = state.rotation.refitter(state.units, by, [a, b]) is not None
    runs = budget(permutations, refitted or cluster is not None)
    if runs and seed is None:
        seed = draw_seed()
    pts = state.points.to_numpy()
    if clusters is None:
        lower, upper = welch_interval(pts[in_a], pts[in_b], conf_level)
        n_a, n_b = int(in_a.sum()), int(in_b.sum())
    else:
        # At the level of the clusters: each cluster's mean point is one observation.
        means_a, means_b = cluster_means(pts, clusters, in_a), cluster_means(pts, clusters, in_b)
        lower, upper = welch_interval(means_a, means_b, conf_level)
        n_a, n_b = len(means_a), len(means_b)
    d_lower, d_upper = d_interval(out["cohens_d"].to_numpy(), n_a, n_b, conf_level)
    at = out.columns.get_loc("mean_diff") + 1
    for name, values in (("diff_lower", lower), ("diff_upper", upper)):
        out.insert(at, name, values)
        at += 1
    at = out.columns.get_loc("cohens_d") + 1
    for name, values in (("d_lower", d_lower), ("d_upper", d_upper)):
        out.insert(at, name, values)
        at += 1
    permuted, mixed = permutations_and_mixed_models(
        state, by, [a, b], [in_a, in_b], runs, seed, client, clusters, cluster, conf_level)
    if permuted is not None:
        out.insert(out.columns.get_loc("r") + 1, "p_perm", permuted.p)
        out.insert(out.columns.get_loc("p_perm") + 1, "p_min", permuted.smallest)
    for name, values in mixed.items():
        out[name] = values
    out["tested"] = True
    out["note"] = ""
    mark_constructed(out, state, by, [a, b], "t and U")
    why = ("d1 is built from these groups" if refitted and cluster is None else
           f"{by} was given per {cluster}" if not refitted else
           f"d1 is built from these groups and {by} was given per {cluster}")
    set_headline(out, "p_t", "Welch t", permuted, refitted or cluster is not None, why)
    no_cluster_test(out, [a, b], [in_a, in_b], clusters, cluster)
    add_holm(out)
    single = [g for g, n in ((a, out["n_a"].iloc[0]), (b, out["n_b"].iloc[0])) if n < 2]
    if single:
        warn_single(by, single, "Welch's t, its p-value and Cohen's d are undefined (NaN)")
    if cluster is None:
        warn_dependent(state, by, [a, b], int(in_a.sum() + in_b.sum()))
    return out


def cluster_means(pts: np.ndarray, clusters: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """The mean point of every cluster among the units of ``mask``, one row each."""
    codes, found = pd.factorize(clusters[mask])
    sums = np.zeros((len(found), pts.shape[1]))
    np.add.at(sums, codes, pts[mask])
    return sums / np.bincount(codes)[:, None]


def no_cluster_test(out: pd.DataFrame, groups: list, masks: list, clusters, cluster) -> None:
    """With clusters, a group of a single cluster leaves no test at their level."""
    if clusters is None:
        return
    single = [g for g, mask in zip(groups, masks) if len(np.unique(clusters[mask])) < 2]
    if single:
        no_test(out, f"{', '.join(map(repr, single))} {'has' if len(single) == 1 else 'have'} "
                     f"a single {cluster}: there is no test at the level of the clusters")


def no_test(out: pd.DataFrame, why: str) -> None:
    """No row of the table has a valid test: ``p`` NaN, ``test`` empty, ``why`` noted."""
    tested = out["tested"].to_numpy(bool)
    out.loc[tested, "p"] = np.nan
    out.loc[tested, "test"] = ""
    out.loc[tested, "note"] = [f"{n}; {why}" if n else why for n in out.loc[tested, "note"]]


def permutations_and_mixed_models(state: ModelState, by, groups: list, masks: list,
                                  permutations: int, seed, client, clusters,
                                  cluster: Optional[str], conf_level: float = 0.95,
                                  pairs: Optional[tuple] = None, mixed: bool = True,
                                  stream=None) -> tuple:
    """The permutation test (a :class:`Permuted`, when ``permutations``; else None) and
    the mixed models' columns (when ``cluster`` and no ``pairs``): (permuted, columns).

    On a Dask cluster the permutation batches run while this process fits the
    mixed models; the results are those of the one after the other. ``mixed``
    False: no mixed models. ``stream``: the entropy of the random relabellings
    when it is not ``seed`` itself (the pairs of :func:`pairwise`).
    """
    pending = (start_group_pvalues(state, by, groups, masks, permutations,
                                   seed if stream is None else stream,
                                   client=client, cluster=clusters, pairs=pairs)
               if permutations else None)
    try:
        columns = (mixed_models(state, by, groups, cluster, conf_level)
                   if mixed and cluster is not None and pairs is None else {})
    except BaseException:
        if pending is not None:
            pending.cancel()
        raise
    if pending is None:
        return None, columns
    p, total, exact, smallest = pending.result()
    refitted = state.rotation.refitter(state.units, by, groups) is not None
    if pairs is not None:
        blocks = len(pairs[0]) if clusters is None else len(np.unique(clusters[pairs[0]]))
        of = "pairs" if clusters is None else f"{cluster} values, their pairs flipped together"
    else:
        member = np.any(masks, axis=0)
        blocks = int(member.sum()) if clusters is None else len(np.unique(clusters[member]))
        of = "units" if clusters is None else f"{cluster} values"
    return Permuted(p, total, exact, smallest, None if exact else seed, blocks, of, refitted,
                    "sign flips" if pairs is not None else "relabellings"), columns


def two_values(state: ModelState, by, a, b) -> tuple:
    """Groups ``a`` and ``b`` of ``by`` as the column holds them; checked to differ."""
    unit_groups(state.units, by, complete=False)     # units of other groups take no part
    a = group_value(state.units, by, a, left_out=state.left_out)
    b = group_value(state.units, by, b, left_out=state.left_out)
    if a == b:
        raise ArgumentError("b", f"the two groups are the same ({a!r})")
    return a, b


def two_groups(state: ModelState, by, a, b) -> pd.DataFrame:
    """Welch's t and the rank-sum test of groups a and b, per dimension, oriented a → b."""
    in_a, in_b = group_masks(state, by, [a, b])
    return pd.DataFrame(pair_stats(state.points.to_numpy(), in_a, in_b),
                        index=pd.Index(list(state.points.columns), name="dimension"))


def pair_stats(pts: np.ndarray, in_a: np.ndarray, in_b: np.ndarray) -> dict:
    """The columns of :func:`two_groups` (``n_a`` … ``r``) for the units of two masks."""
    res = modeling.group_stats(as_arg(pts[in_a]), as_arg(pts[in_b]))
    means = np.asarray(res.means)
    dims = pts.shape[1]
    # Two groups without spread: t is undefined (NaN), and so is d, whatever the means —
    # never 0 or inf, so that d, t and F = t² are undefined alike.
    d = -np.asarray(res.cohens_d, float)
    flat = (np.ptp(pts[in_a], axis=0) == 0) & (np.ptp(pts[in_b], axis=0) == 0) \
        if in_a.any() and in_b.any() else np.zeros(dims, dtype=bool)
    d = np.where(flat, np.nan, d)
    # The native statistics run from b to a (mean_a − mean_b); negated, they run from a to b.
    return {
        "n_a": np.full(dims, res.n1), "n_b": np.full(dims, res.n2), "mean_a": means[0],
        "mean_b": means[1], "mean_diff": means[1] - means[0], "t": -np.asarray(res.t),
        "df": np.asarray(res.df, float), "p_t": np.asarray(res.pvalue_t, float),
        "cohens_d": d, "U": np.asarray(res.U, float),
        "p_U": np.asarray(res.pvalue_u, float), "r": np.asarray(res.effect_r, float)}


def group_masks(state: ModelState, by, groups: list) -> list:
    """One boolean mask over the units per group of ``by`` (values as the column holds
    them), from a single pass over the column."""
    codes, uniques = pd.factorize(state.units[by])
    return [codes == next((i for i, u in enumerate(uniques) if u == g), -2) for g in groups]


def mark_constructed(out: pd.DataFrame, state: ModelState, by, groups: list,
                     tests: str) -> None:
    """Mark the dimensions where the rotation makes the group means equal as not tested,
    and say on the others that they are built from the groups."""
    m, built = construction(state, by, groups, tests, "p_perm" in out.columns)
    if not m:
        return
    note = out.columns.get_loc("note")
    for i in range(m):
        old = out.iloc[i, note]
        out.iloc[i, note] = built + (f"; {old}" if old else "")
    rest = np.arange(len(out)) >= m
    out.loc[rest, "tested"] = False
    out.loc[rest, "note"] = NOT_TESTED
    out.loc[rest, [c for c in TEST_COLUMNS if c in out]] = np.nan


NOT_TESTED = "not tested: group means equal by construction"


def construction(state: ModelState, by, groups: list, tests: str, permuted: bool) -> tuple:
    """How many leading dimensions the rotation builds from ``groups`` of ``by`` (0: none),
    and the note that says so on them (that p_perm refits them when the table has it)."""
    m = constructed_axes(state, by, groups)
    if not m:
        return 0, ""
    perm = "" if not permuted else ", p_perm refits it" if m == 1 else ", p_perm refits them"
    built = (f"d1 is built from these two groups: {tests} take it as given{perm}"
             if m == 1 and len(groups) == 2 and len(state.rotation.groups) == 2 else
             f"d1 … d{m} are built from the groups of {by}: {tests} take them as given{perm}"
             if m > 1 else f"d1 is built from the groups of {by}: {tests} take it as given"
                           f"{perm}")
    return m, built


def warn_dependent(state: ModelState, by, groups: list, n_units: int) -> None:
    levels = coarser_levels(state, by, among=groups)
    if levels:
        where = "; ".join(f"{col!r} ({n} values)" for col, n in levels)
        which = "that level" if len(levels) == 1 else "one of those levels"
        # Named after the argument that answers it, which the command line turns into its
        # own option.
        warnings.warn(
            f"cluster: not given, but {by!r} is constant within {where}, a coarser level than "
            f"the units: the tests treat the {n_units} units as independent, so their p-values "
            f"overstate the evidence; give the column of {which} here to test at it",
            DependentUnitsWarning, stacklevel=4)


def cluster_codes(state: ModelState, by, groups: list, cluster,
                  pair: Optional[str] = None) -> Optional[np.ndarray]:
    """The cluster index of every unit (None without ``cluster``); checked to hold one
    group of ``by`` each among ``groups`` (``by`` None: every unit, one group), or with
    ``pair`` (pairs nested in clusters) to hold every pair whole."""
    if cluster is None:
        return None
    if not isinstance(cluster, str):
        raise ArgumentTypeError("cluster", f"expected a column name, got {cluster!r}")
    unit_groups(state.units, by)
    check_by(state.units, cluster, "cluster")
    if cluster == by:
        raise ArgumentError("cluster", f"the clusters are the groups themselves ({by!r})")
    looked = state.units[by].isin(groups) if by is not None else \
        pd.Series(True, index=state.units.index)
    table = state.units[looked]
    if table[cluster].isna().any():
        raise ArgumentError("cluster", f"{int(table[cluster].isna().sum())} unit(s) have no "
                                       f"value of {cluster!r}")
    if by is None:
        return pd.factorize(state.units[cluster])[0]
    if pair is not None:
        spans = table.groupby(pair)[cluster].nunique()
        split = list(spans.index[spans > 1])
        if split:
            raise ArgumentError("cluster", f"pair {split[0]!r} has units in "
                                           f"{int(spans.max())} values of {cluster!r}; pairs "
                                           "must be nested in the clusters")
        return pd.factorize(state.units[cluster])[0]
    per = table.groupby(cluster, dropna=False)[by].nunique()
    crossing = list(per.index[per > 1])
    if crossing:
        names = ", ".join(map(repr, crossing[:5])) + (", …" if len(crossing) > 5 else "")
        raise ArgumentError("cluster", f"{by!r} is not constant within {cluster!r}: "
                                       f"{len(crossing)} cluster(s) hold units of more than one "
                                       f"group ({names}); the groups must be given per cluster")
    return pd.factorize(state.units[cluster])[0]


def mixed_models(state: ModelState, by, groups: list, cluster: str,
                 conf_level: float = 0.95) -> dict:
    """Per dimension, a linear mixed model of the points on the groups with a random
    intercept per cluster (REML).

    With few clusters the Wald z of a mixed model is anti-conservative, so the
    estimates are referred to the t (two groups) and F (more) distributions on
    the between-cluster degrees of freedom, clusters − groups, as a test on
    the cluster means would be. Two groups: the estimate of mean_b − mean_a,
    its standard error, df, p and interval (``lmm_lower``, ``lmm_upper``);
    more: the Wald χ² of every group term together, its F = χ² / (k − 1) on
    (k − 1, clusters − k) df and p. A group with a single cluster, or no
    degree of freedom left, leaves the test undefined (NaN).
    """
    from scipy import stats as sps
    from statsmodels.regression.mixed_linear_model import MixedLM

    looked = state.units[by].isin(groups).to_numpy()
    labels = state.units[by][looked].to_numpy()
    design = np.column_stack([np.ones(int(looked.sum()))]
                             + [(labels == g).astype(float) for g in groups[1:]])
    clusters = state.units[cluster][looked].to_numpy()
    k = len(groups)
    per_group = [len(pd.unique(clusters[labels == g])) for g in groups]
    counts = {f"clusters_{name}": n for name, n in zip("ab", per_group)} if k == 2 else {}
    out = {name: np.full(state.dims, float(n)) for name, n in counts.items()}
    between = float(sum(per_group) - k)
    identified = min(per_group) >= 2 and between > 0
    names = (["lmm_estimate", "lmm_se", "lmm_df", "lmm_p", "lmm_lower", "lmm_upper"] if k == 2
             else ["lmm_chi2", "lmm_df", "lmm_df2", "lmm_p"])
    rows = []
    for j in range(state.dims):
        y = state.points.to_numpy()[looked, j]
        with warnings.catch_warnings():
            # A cluster variance of 0 (or a dimension without spread) is reported on
            # every optimizer step; the estimates, or NaN, say it once.
            warnings.simplefilter("ignore")
            fitted = best_mixed_fit(MixedLM(y, design, groups=clusters)) if identified else None
        if fitted is None:
            rows.append((np.nan,) * len(names))
            continue
        beta = np.asarray(fitted.fe_params)[1:]
        cov = np.asarray(fitted.cov_params())[1:k, 1:k]
        if k == 2:
            se = float(np.sqrt(cov[0, 0]))
            if se > 0:
                p = float(2 * sps.t.sf(abs(beta[0] / se), between))
                half = float(sps.t.ppf(0.5 + conf_level / 2, between)) * se
            else:
                p = half = np.nan
            rows.append((float(beta[0]), se, between, p, beta[0] - half, beta[0] + half))
        else:
            try:
                chi2 = float(beta @ np.linalg.solve(cov, beta))
            except np.linalg.LinAlgError:
                chi2 = np.nan
            rows.append((chi2, float(k - 1), between,
                         float(sps.f.sf(chi2 / (k - 1), k - 1, between))))
    for i, name in enumerate(names):
        out[name] = np.array([r[i] for r in rows], float)
    return out


def best_mixed_fit(unfitted):
    """The REML fit of a statsmodels mixed model of highest likelihood over two optimizers,
    or None.

    With a cluster variance at its boundary (0), the gradient optimizer can stop
    at a point far from the optimum — fixed effects of exactly 0 — and call it
    converged; a derivative-free optimizer does not. Whichever reaches the
    higher restricted likelihood is kept.
    """
    best = None
    for method in ("lbfgs", "powell"):
        try:
            fitted = unfitted.fit(reml=True, method=method)
        except (np.linalg.LinAlgError, ValueError):
            continue
        if not np.isfinite(np.asarray(fitted.fe_params)).all() or not np.isfinite(fitted.llf):
            continue
        if best is None or fitted.llf > best.llf:
            best = fitted
    return best


#: The columns of a paired :func:`compare`, indexed by ``dimension``.
PAIRED_COLUMNS = ["n_pairs", "mean_a", "mean_b", "mean_diff", "diff_lower", "diff_upper", "t",
                  "df", "p_t", "d_z", "d_lower", "d_upper", "W", "p_W", "r", "p", "p_holm",
                  "test", "tested", "note"]


def matched_pairs(state: ModelState, by, a, b, pair, stacklevel: int = 3) -> tuple:
    """The units of ``a`` and ``b`` matched by ``pair``: (per group a Series of unit rows by
    pair value, the pair values found in both, how many units have no partner — said in
    an :class:`UnpairedUnitsWarning`)."""
    if not isinstance(pair, str):
        raise ArgumentTypeError("pair", f"expected a column name, got {pair!r}")
    check_by(state.units, pair, "pair")
    keys = state.units[pair]
    sides = []
    for g in (a, b):
        rows = np.flatnonzero(group_mask(state.units, by, g) & keys.notna().to_numpy())
        counts = keys.iloc[rows].value_counts()
        if (counts > 1).any():
            raise ArgumentError("pair", f"{pair} = {counts.index[counts > 1][0]!r} has "
                                        f"{int(counts.max())} units in {by} = {g!r}; each "
                                        "pair has one unit per group")
        sides.append(pd.Series(rows, index=keys.iloc[rows].to_numpy()))
    matched = sides[0].index.intersection(sides[1].index, sort=False)
    n_in = int((group_mask(state.units, by, a) | group_mask(state.units, by, b)).sum())
    left = n_in - 2 * len(matched)
    if left:
        warnings.warn(f"pair: {left} of {n_in} units of {a!r} and {b!r} have no partner in the "
                      f"other group (by {pair!r}) and are left out", UnpairedUnitsWarning,
                      stacklevel=stacklevel)
    if len(matched) == 0:
        raise ArgumentError("pair", f"no value of {pair!r} is found in both {a!r} and {b!r}")
    return sides, matched, left


def compare_pairs(model, by: str, a, b, pair: str, permutations: Optional[int] = None,
                  seed: Optional[int] = None, client=None, cluster: Optional[str] = None,
                  conf_level: float = 0.95) -> pd.DataFrame:
    """Compare two groups of units observed as pairs (the same student before and after).

    The units of ``a`` and ``b`` are matched by their value of ``pair``;
    units without a partner in the other group are left out, with an
    :class:`UnpairedUnitsWarning` that counts them. Per dimension, on the
    differences b − a of the pairs: the paired t-test (``scipy.stats.ttest_rel``;
    ``d_z`` = mean difference / its standard deviation) and the Wilcoxon
    signed-rank test (``scipy.stats.wilcoxon``, zero differences dropped):
    ``W`` is the sum of the ranks of the positive differences and ``r`` the
    matched-pairs rank-biserial correlation (W₊ − W₋) / (W₊ + W₋). Signed
    figures are positive when ``b`` lies higher, as in :func:`compare`.

    When the rotation is built from ``a`` and ``b`` (d1 from the phase
    means), the paired tests take d1 as given; the valid test then swaps the
    two labels within pairs (sign flips of the differences), refitting the
    rotation for every flip, as ``p_perm``: every flip when 2^pairs is no more
    than ``permutations`` (exact), else a random sample. With ``cluster``
    (pairs nested in clusters: students in teams), whole clusters of pairs are
    flipped together.

    Returns
    -------
    pandas.DataFrame
        One row per dimension, columns :data:`PAIRED_COLUMNS` (``p_perm`` after
        ``r`` when a sign-flip test ran): ``diff_lower``/``diff_upper`` the
        paired t interval of the mean difference, ``d_lower``/``d_upper`` the
        large-sample interval of d_z.
    """
    from scipy import stats as sps

    state = state_of(model)
    a, b = two_values(state, by, a, b)
    permutations = check("permutations", permutations)
    seed = check("seed", seed)
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    sides, matched, left = matched_pairs(state, by, a, b, pair, stacklevel=4)
    pts = state.points.to_numpy()
    xa = pts[sides[0][matched].to_numpy()]
    xb = pts[sides[1][matched].to_numpy()]
    diff = xb - xa
    n = len(matched)
    with np.errstate(divide="ignore", invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        t = sps.ttest_rel(xb, xa, axis=0)
        sd = diff.std(axis=0, ddof=1) if n > 1 else np.full(diff.shape[1], np.nan)
        d_z = diff.mean(axis=0) / sd
    d_z = np.where(np.isfinite(d_z), d_z, np.nan)
    w_plus, p_w, r = [], [], []
    for j in range(diff.shape[1]):
        d = diff[:, j]
        nonzero = d[d != 0]
        if len(nonzero) == 0:
            w_plus.append(np.nan)
            p_w.append(np.nan)
            r.append(np.nan)
            continue
        ranks = sps.rankdata(np.abs(nonzero))
        plus = float(ranks[nonzero > 0].sum())
        total = float(ranks.sum())
        w_plus.append(plus)
        r.append((2 * plus - total) / total)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p_w.append(float(sps.wilcoxon(d).pvalue))
    mean_diff = xb.mean(axis=0) - xa.mean(axis=0)
    half = paired_half_width(diff, conf_level)
    d_lower, d_upper = d_interval(d_z, n, None, conf_level)
    out = pd.DataFrame({
        "n_pairs": n, "mean_a": xa.mean(axis=0), "mean_b": xb.mean(axis=0),
        "mean_diff": mean_diff, "diff_lower": mean_diff - half, "diff_upper": mean_diff + half,
        "t": np.asarray(t.statistic, float), "df": float(n - 1),
        "p_t": np.asarray(t.pvalue, float), "d_z": d_z, "d_lower": d_lower, "d_upper": d_upper,
        "W": w_plus, "p_W": p_w, "r": r},
        index=pd.Index(list(state.points.columns), name="dimension"))
    in_a, in_b = group_mask(state.units, by, a), group_mask(state.units, by, b)
    clusters = cluster_codes(state, by, [a, b], cluster, pair=pair) if cluster else None
    refitted = state.rotation.refitter(state.units, by, [a, b]) is not None
    runs = budget(permutations, refitted)
    if runs and seed is None:
        seed = draw_seed()
    pairs = (sides[0][matched].to_numpy(), sides[1][matched].to_numpy())
    permuted, _ = permutations_and_mixed_models(
        state, by, [a, b], [in_a, in_b], runs, seed, client, clusters, cluster, conf_level,
        pairs=pairs)
    if permuted is not None:
        out.insert(out.columns.get_loc("r") + 1, "p_perm", permuted.p)
        out.insert(out.columns.get_loc("p_perm") + 1, "p_min", permuted.smallest)
    out["tested"] = True
    out["note"] = ""
    if not left:
        mark_constructed(out, state, by, [a, b], "t and W")
    set_headline(out, "p_t", "paired t", permuted, refitted, "d1 is built from these groups")
    add_holm(out)
    return out


#: The columns of :func:`omnibus`, indexed by ``dimension`` (``p_perm`` follows
#: ``epsilon_sq`` with permutations).
OMNIBUS_COLUMNS = ["k", "n", "F", "df1", "df2", "p_F", "H", "p_H", "epsilon_sq", "p", "p_holm",
                   "test", "tested", "note"]


def comparison_groups(state: ModelState, by, groups) -> list:
    """The groups of ``by`` a test compares: ``groups`` as values of the column, or every
    value (sorted); at least two."""
    values = unit_groups(state.units, by)
    if groups is None:
        # Values taken from the column are its values already: as plain Python scalars.
        chosen = [v.item() if isinstance(v, np.generic) else v
                  for v in pd.unique(values.dropna().sort_values())]
    else:
        if isinstance(groups, str) or not hasattr(groups, "__iter__"):
            raise ArgumentTypeError("groups", f"expected a list of values of {by!r}, got "
                                              f"{groups!r}")
        chosen = [group_value(state.units, by, g, "groups", left_out=state.left_out)
                  for g in groups]
        doubled = [g for i, g in enumerate(chosen) if g in chosen[:i]]
        if doubled:
            raise ArgumentError("groups", f"group {doubled[0]!r} is named twice")
    if len(chosen) < 2:
        gone = left_out_only(state.units, by, state.left_out) if groups is None else []
        raise ArgumentError("groups", f"at least two groups of {by!r} are needed, got "
                                      f"{len(chosen)}" + (
                                          f"; the units of {', '.join(map(repr, gone))} all "
                                          "have an empty network (no connection) and were "
                                          "left out (keep_empty=True keeps them)"
                                          if gone else ""))
    return chosen


def omnibus(model, by: str, groups=None, permutations: Optional[int] = None,
            seed: Optional[int] = None, cluster: Optional[str] = None,
            client=None) -> pd.DataFrame:
    """Do k groups of units differ on a dimension? One test over all groups at once.

    Per dimension: Welch's analysis of variance (``scipy.stats.f_oneway`` with
    ``equal_var=False``: F on df1 = k − 1 and df2 degrees of freedom, p_F),
    the Kruskal–Wallis test (``scipy.stats.kruskal``: H, p_H) with its effect
    size ε² = H / (n − 1), and with ``permutations`` a permutation test of
    Welch's F (``p_perm``; seeded and batched as in :func:`compare`, the
    rotation refitted when it is built from these groups). With two groups
    F = t² and p_F = p_t of :func:`compare`.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute.
    groups : list, optional
        The groups compared (default: every value of ``by``).
    permutations, seed, client
        As in :func:`compare`.
    cluster : str, optional
        A unit attribute within which ``by`` is constant: the permutations
        relabel whole clusters (every relabelling, exactly, when there are no
        more than ``permutations``), and a linear mixed model per dimension
        with a random intercept per cluster adds ``lmm_chi2, lmm_df, lmm_p``,
        the Wald test of every group term together.

    Returns
    -------
    pandas.DataFrame
        One row per dimension, columns :data:`OMNIBUS_COLUMNS`. A group of
        one unit (or a group without spread) leaves Welch's F undefined (NaN),
        with a :class:`SmallGroupWarning`; when every group is a single unit,
        ``H``, ``p_H`` and ``epsilon_sq`` are undefined too. Dimensions on
        which the rotation makes the group means equal are not tested (NaN).
    """
    from scipy import stats as sps

    state = state_of(model)
    chosen = comparison_groups(state, by, groups)
    permutations = check("permutations", permutations)
    seed = check("seed", seed)
    clusters = cluster_codes(state, by, chosen, cluster)
    masks = group_masks(state, by, chosen)
    refitted = state.rotation.refitter(state.units, by, chosen) is not None
    runs = budget(permutations, refitted or cluster is not None)
    if runs and seed is None:
        seed = draw_seed()
    pts = state.points.to_numpy()
    samples = [pts[m] for m in masks]
    k, n = len(chosen), int(sum(m.sum() for m in masks))
    codes = np.concatenate([np.full(len(x), i) for i, x in enumerate(samples)])
    stacked = np.concatenate(samples)
    _, df2 = welch_f(stacked, codes, k)
    with np.errstate(divide="ignore", invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        welch = sps.f_oneway(*samples, equal_var=False, axis=0)
        # With no group of two units SciPy answers one NaN for every dimension at once.
        f_stat, p_f = (np.array(np.broadcast_to(x, state.dims), float)
                       for x in (welch.statistic, welch.pvalue))
        # Every dimension at once: one row per dimension, contiguous, so each row is
        # ranked and summed as a dimension alone would be.
        kw = sps.kruskal(*[np.ascontiguousarray(x.T) for x in samples], axis=-1)
        h_arr = np.array(kw.statistic, float).reshape(state.dims)
        p_h = np.array(kw.pvalue, float).reshape(state.dims)
    undefined = np.isnan(df2)
    f_stat[undefined], p_f[undefined] = np.nan, np.nan
    all_single = n == k
    if all_single:
        # One unit per group: H is n − 1 whatever the points, so it tests nothing.
        h_arr[:], p_h[:] = np.nan, np.nan
    out = pd.DataFrame({"k": k, "n": n, "F": f_stat, "df1": float(k - 1), "df2": df2,
                        "p_F": p_f, "H": h_arr, "p_H": p_h, "epsilon_sq": h_arr / (n - 1)},
                       index=pd.Index(list(state.points.columns), name="dimension"))
    permuted, mixed = permutations_and_mixed_models(
        state, by, chosen, masks, runs, seed, client, clusters, cluster)
    if permuted is not None:
        out["p_perm"] = permuted.p
        out["p_min"] = permuted.smallest
    for name, values in mixed.items():
        out[name] = values
    out["tested"] = True
    out["note"] = ""
    mark_constructed(out, state, by, chosen, "F and H")
    why = ("the dimensions are built from these groups" if refitted and cluster is None else
           f"{by} was given per {cluster}" if not refitted else
           f"the dimensions are built from these groups and {by} was given per {cluster}")
    set_headline(out, "p_F", "Welch F", permuted, refitted or cluster is not None, why)
    no_cluster_test(out, chosen, masks, clusters, cluster)
    add_holm(out)
    single = [g for g, x in zip(chosen, samples) if len(x) < 2]
    if single:
        warn_single(by, single, "Welch's F and its p-value are undefined (NaN)" + (
            ", and so are H, its p-value and epsilon_sq (every group is a single unit)"
            if all_single else ""))
    if cluster is None:
        warn_dependent(state, by, chosen, n)
    return out


# Holm's is lumo's own; the others are statsmodels' multipletests methods, by their names.
ADJUSTMENTS = ("holm", "none", "bonferroni", "sidak", "holm-sidak", "simes-hochberg",
               "hommel", "fdr_bh", "fdr_by", "fdr_tsbh", "fdr_tsbky")
ADJUSTED = {"holm": "Holm", "bonferroni": "Bonferroni", "sidak": "Šidák",
            "holm-sidak": "Holm–Šidák", "simes-hochberg": "Hochberg", "hommel": "Hommel",
            "fdr_bh": "Benjamini–Hochberg (false discovery rate)",
            "fdr_by": "Benjamini–Yekutieli (false discovery rate)",
            "fdr_tsbh": "two-stage Benjamini–Hochberg (false discovery rate)",
            "fdr_tsbky": "two-stage Benjamini–Krieger–Yekutieli (false discovery rate)"}


def adjusted_p(p: np.ndarray, method: str) -> np.ndarray:
    """``p`` adjusted for their number by ``method`` (:data:`ADJUSTMENTS`); NaN stays NaN
    and is not counted."""
    if method == "holm":
        return holm(p)
    if method == "none":
        return np.asarray(p, float)
    from statsmodels.stats.multitest import multipletests
    p = np.asarray(p, float)
    out = np.full(p.shape, np.nan)
    ok = ~np.isnan(p)
    if ok.any():
        out[ok] = multipletests(p[ok], method=method)[1]
    return out


def pairwise(model, by: str, groups=None, adjust: str = "holm",
             permutations: Optional[int] = None, seed: Optional[int] = None,
             cluster: Optional[str] = None, client=None) -> pd.DataFrame:
    """Every pair of groups compared as by :func:`compare`, with adjusted p-values.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute.
    groups : list, optional
        The groups (default: every value of ``by``); pairs in their order.
    adjust : str, default "holm"
        Adjustment of ``p_t``, ``p_U`` and the headline ``p`` for the number of
        pairs, within each dimension, over the pairs tested there: Holm's
        step-down method, "none", or any method of statsmodels'
        ``multipletests`` (:data:`ADJUSTMENTS`: "bonferroni", "fdr_bh", …).
    permutations, seed, client
        As in :func:`compare`: where the rotation is built from a pair's groups,
        or with ``cluster``, each pair has its permutation test (``p_perm``),
        relabelling the units (whole clusters) of its two groups and refitting
        the rotation; the seed of pair i is ``[seed, i]``.
    cluster : str, optional
        A unit attribute within which ``by`` is constant: the pairs are tested
        at the level of its values by permutation.

    Returns
    -------
    pandas.DataFrame
        One row per dimension and pair: ``dimension, group_a, group_b``, the
        columns of :func:`compare` (a → b; with permutations ``p_perm``), then
        ``p_t_adj``, ``p_U_adj``, ``p`` (the headline p, adjusted), ``test``,
        ``tested`` and ``note``.
    """
    state = state_of(model)
    chosen = comparison_groups(state, by, groups)
    if adjust not in ADJUSTMENTS:
        raise ArgumentError("adjust", f"expected one of {', '.join(ADJUSTMENTS)}, got {adjust!r}")
    permutations = check("permutations", permutations)
    seed = check("seed", seed)
    clusters = cluster_codes(state, by, chosen, cluster)
    masks = group_masks(state, by, chosen)
    pts = state.points.to_numpy()
    dims = list(state.points.columns)
    pairs = list(itertools.combinations(range(len(chosen)), 2))
    refitted = [state.rotation.refitter(state.units, by, [chosen[i], chosen[j]]) is not None
                for i, j in pairs]
    needed = any(refitted) or cluster is not None
    runs = budget(permutations, needed)
    if runs and seed is None:
        seed = draw_seed()
    parts: dict = {"dimension": np.tile(np.array(dims, dtype=object), len(pairs)),
                   "group_a": [chosen[i] for i, _ in pairs for _ in dims],
                   "group_b": [chosen[j] for _, j in pairs for _ in dims]}
    stats: list = []
    tested: list = []
    notes: list = []
    permuted: list = []
    for n_pair, (i, j) in enumerate(pairs):
        one = pair_stats(pts, masks[i], masks[j])
        m, built = construction(state, by, [chosen[i], chosen[j]], "t and U", bool(runs))
        if runs:
            found, _ = permutations_and_mixed_models(
                state, by, [chosen[i], chosen[j]], [masks[i], masks[j]], runs, seed, client,
                clusters, cluster, mixed=False, stream=[seed, n_pair])
            one["p_perm"] = found.p
            one["p_min"] = np.full(len(dims), found.smallest)
            permuted.append(found)
        if m:
            for col in TEST_COLUMNS:
                if col in one:
                    one[col][m:] = np.nan
        stats.append(one)
        tested.append(np.arange(len(dims)) < m if m else np.ones(len(dims), dtype=bool))
        notes += [built if d < m else NOT_TESTED for d in range(len(dims))] if m else \
            [""] * len(dims)
    for col in stats[0]:
        parts[col] = np.concatenate([one[col] for one in stats])
    parts["tested"] = np.concatenate(tested)
    parts["note"] = notes
    out = pd.DataFrame(parts)

    def adjusted(p: np.ndarray) -> np.ndarray:
        # Rows run pair by pair, each over every dimension: a column per dimension.
        p = p.reshape(len(pairs), len(dims))
        return np.column_stack([adjusted_p(p[:, d], adjust) for d in range(len(dims))]).ravel()

    for col in ("p_t", "p_U"):
        out[f"{col}_adj"] = adjusted(parts[col])
    if needed and runs:
        raw = np.concatenate([found.p for found in permuted])
        test = [found.test for found in permuted for _ in dims]
    elif needed:
        raw = np.full(len(out), np.nan)
        test = [""] * len(out)
        why = "the dimensions are built from these groups" if any(refitted) else \
            f"{by} was given per {cluster}"
        out["note"] = [f"{n}; no valid p: {why}, and no permutation test was run "
                       "(permutations=0)" if t and n else
                       f"no valid p: {why}, and no permutation test was run (permutations=0)"
                       if t else n for n, t in zip(out["note"], out["tested"])]
    else:
        raw = parts["p_t"]
        test = ["Welch t"] * len(out)
    raw = np.where(parts["tested"], raw, np.nan)
    with_adjust = (f", {ADJUSTED[adjust]}-adjusted over the pairs of a dimension"
                   if adjust != "none" else "")
    at = out.columns.get_loc("tested")
    out.insert(at, "p", adjusted(raw))
    out.insert(at + 1, "test", [f"{t}{with_adjust}" if t and ok else ""
                                for t, ok in zip(test, parts["tested"])])
    if clusters is not None:
        for n_pair, (i, j) in enumerate(pairs):
            rows = slice(n_pair * len(dims), (n_pair + 1) * len(dims))
            part = out.iloc[rows].copy()
            no_cluster_test(part, [chosen[i], chosen[j]], [masks[i], masks[j]], clusters,
                            cluster)
            out.iloc[rows] = part
    sizes = {g: int(mask.sum()) for g, mask in zip(chosen, masks)}
    single = [g for g in chosen if sizes[g] < 2]
    if single:
        warn_single(by, single, "Welch's t, its p-value and Cohen's d of their pairs are "
                                "undefined (NaN)")
    if cluster is None:
        warn_dependent(state, by, chosen, sum(sizes.values()))
    return out


#: The columns of :func:`regress` (``p_perm`` before ``p`` when a permutation test ran).
REGRESS_COLUMNS = ["dimension", "term", "estimate", "std_error", "statistic", "p_t", "ci_lower",
                   "ci_upper", "n", "n_left_out", "p", "test", "tested", "note"]

# The response of the regression formulas: a name no unit attribute is expected to take.
RESPONSE = "lumo_point_"


def regress(model, formula: str, groups: Optional[str] = None,
            conf_level: float = 0.95, permutations: Optional[int] = None,
            seed: Optional[int] = None) -> pd.DataFrame:
    """Regress every dimension's points on unit attributes.

    Parameters
    ----------
    model : Model
    formula : str
        The right-hand side of a formula over unit attributes, as statsmodels
        reads it (``"condition + pretest"``; text columns are dummy-coded
        against their first level; ``Q("a name")`` quotes a name).
    groups : str, optional
        A unit attribute: a linear mixed model with a random intercept per
        value (``statsmodels`` ``mixedlm``, REML) instead of ordinary least
        squares. Its statistics are Wald z, referred to the t distribution on
        the between-cluster degrees of freedom (clusters − fixed effects),
        which with few clusters holds its level where z does not.
    conf_level : float, default 0.95
        Level of the confidence intervals.
    permutations, seed
        The Freedman–Lane permutation test of the terms the rotation is built
        from (below): as in :func:`compare` (None: 1,999 random permutations
        where such a term is tested; 0: none; a seed is drawn when none is given).

    Returns
    -------
    pandas.DataFrame
        One row per dimension and term, columns :data:`REGRESS_COLUMNS`:
        ``p_t`` the model's own p-value of the term (t, or z on the
        between-cluster df); ``n`` units used; ``n_left_out`` units left out for
        a missing attribute (of the formula, or ``groups``), by either model.
        ``p`` and ``test`` are the valid test of the row. A term of a unit
        attribute the rotation is built from (the compared column of a means
        rotation, a column of a regression rotation) takes the axes as given
        in ``p_t``; its valid test is Freedman–Lane's: the networks' residuals
        from the other terms are permuted among the units, the rotation refitted
        and the regression repeated, F of the term as the statistic (t² for one
        column); with ``groups`` (units not independent) there is none, and the
        row is descriptive (``note``). Such a term whose estimate is 0 by
        construction of the rotation is not tested. Collinear terms raise a
        ValueError naming them.
    """
    import statsmodels.formula.api as smf
    from scipy import stats as sps

    state = state_of(model)
    if not isinstance(formula, str):
        raise ArgumentTypeError("formula", f"expected a formula like 'condition + pretest', "
                                           f"got {formula!r}")
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    permutations = check("permutations", permutations)
    seed = check("seed", seed)
    rhs = formula.strip().lstrip("~").strip()
    if not rhs or "~" in rhs:
        raise ArgumentError("formula", f"expected the right-hand side of a formula over unit "
                                       f"attributes, like 'condition + pretest', got {formula!r}")
    frame = state.units.reset_index(drop=True).copy()
    response = response_name(frame.columns)
    if groups is not None:
        check_by(state.units, groups, "groups")
        frame = frame[frame[groups].notna()]
        # The mixed model takes its groups as an array of every row and cannot drop the
        # rows with a missing attribute itself: they are left out first, the ones least
        # squares leaves out.
        frame[response] = state.points.to_numpy()[frame.index.to_numpy(), 0]
        frame = frame.loc[read_formula(smf.ols, response, rhs, formula, frame, state)
                          .data.row_labels]
    rows = []
    exog = None
    for j, d in enumerate(state.points.columns):
        frame[response] = state.points.to_numpy()[frame.index.to_numpy(), j]
        if groups is None:
            unfitted = read_formula(smf.ols, response, rhs, formula, frame, state)
        else:
            unfitted = read_formula(smf.mixedlm, response, rhs, formula, frame, state,
                                    groups=frame[groups])
        names = list(unfitted.exog_names)
        used_rows = np.asarray(unfitted.data.row_labels)
        if j == 0:
            check_collinear(np.asarray(unfitted.exog, float), names, "formula")
            exog, terms = np.asarray(unfitted.exog, float), term_columns(unfitted, names)
        used = len(unfitted.endog)
        # Mixed models: t on the clusters left after the fixed effects.
        between = (float(frame.loc[used_rows, groups].nunique() - len(names))
                   if groups is not None else None)
        with warnings.catch_warnings():
            # A mixed model whose cluster variance is 0 (or a dimension without spread)
            # says so on every step; its estimates, or NaN, say it once.
            warnings.simplefilter("ignore")
            try:
                fitted = unfitted.fit() if groups is None else best_mixed_fit(unfitted)
                if fitted is None:
                    raise ValueError("no fit")
                if groups is None:
                    ci = np.asarray(fitted.conf_int(alpha=1.0 - conf_level))
                    found = [(float(fitted.params.iloc[i]), float(fitted.bse.iloc[i]),
                              float(fitted.tvalues.iloc[i]), float(fitted.pvalues.iloc[i]),
                              float(ci[i, 0]), float(ci[i, 1])) for i in range(len(names))]
                else:
                    found = [mixed_term(float(fitted.params.iloc[i]), float(fitted.bse.iloc[i]),
                                        float(between or 0.0), conf_level, sps)
                             for i in range(len(names))]
            except (np.linalg.LinAlgError, ValueError):
                found = [(np.nan,) * 6] * len(names)
        for term, values in zip(names, found):
            rows.append((d, term, *values, used, len(state.units) - used))
    out = pd.DataFrame(rows, columns=REGRESS_COLUMNS[:10])
    regression_headline(out, state, exog, terms, used_rows, groups, permutations, seed, between)
    return out


def mixed_term(estimate: float, se: float, between: float, conf_level: float, sps) -> tuple:
    """A mixed model's fixed effect: estimate, se, z and its p and interval on the t
    distribution of ``between`` degrees of freedom (NaN when none are left)."""
    z = estimate / se if se > 0 else np.nan
    if not between > 0 or not se > 0:
        return estimate, se, z, np.nan, np.nan, np.nan
    half = float(sps.t.ppf(0.5 + conf_level / 2, between)) * se
    return estimate, se, z, float(2 * sps.t.sf(abs(z), between)), estimate - half, \
        estimate + half


def term_columns(unfitted, names: list) -> dict:
    """The unit attributes each column of a fitted formula's design reads: column name →
    the set of attribute names its term's factors mention."""
    info = getattr(unfitted.data, "design_info", None) or unfitted.data.model_spec
    out = {}
    for term, where in info.term_name_slices.items():
        factors = next((t.factors for t in info.terms if t.name() == term), ())
        codes = [f.name() for f in factors]
        for name in names[where]:
            out[name] = codes
    return out


def mentions(code: str, column: str) -> bool:
    """Whether a formula factor's code (``condition``, ``Q("pre test")``, ``C(condition)``)
    reads the unit attribute ``column``."""
    return code == column or f"Q({column!r})" in code or f'Q("{column}")' in code or \
        re.search(rf"(?<![\w.]){re.escape(column)}(?!\w)", code) is not None


def regression_headline(out: pd.DataFrame, state: ModelState, exog, terms: dict, used_rows,
                        groups, permutations, seed, between) -> None:
    """``p``, ``test``, ``tested`` and ``note`` of the regression table (in place)."""
    labels = state.rotation.label_columns()
    names = list(dict.fromkeys(out["term"]))
    built = {name: [c for c in labels if any(mentions(code, c) for code in terms.get(name, []))]
             for name in names}
    model_test = ("least squares, t" if groups is None else
                  f"mixed model, t with {between:g} between-cluster df")
    out["p"] = out["p_t"].to_numpy(float)
    out["test"] = model_test
    out["tested"] = True
    out["note"] = ""
    # The points are centred on the model's centre: where the intercept lies says nothing.
    intercept = (out["term"] == "Intercept").to_numpy()
    out.loc[intercept, ["p", "test", "tested", "note"]] = [
        np.nan, "", False, "not tested: the points are centred, the intercept is arbitrary"]
    pts = state.points.to_numpy()
    scale = np.maximum(pts.std(axis=0), 1e-300)
    by_dim = {d: j for j, d in enumerate(state.points.columns)}
    # A term the axes were built from: zero by construction where its estimate is,
    # descriptive with clusters, else Freedman–Lane.
    tested_terms = [name for name in names if built[name]]
    zero = np.array([bool(built[t]) and abs(e) <= 1e-9 * scale[by_dim[d]]
                     for d, t, e in zip(out["dimension"], out["term"], out["estimate"])])
    for name in tested_terms:
        rows = (out["term"] == name).to_numpy()
        cols = ", ".join(built[name])
        out.loc[rows, "note"] = f"the dimensions are built from {cols}: p_t takes them as given"
    out.loc[zero, ["p", "p_t", "statistic", "std_error", "ci_lower", "ci_upper"]] = np.nan
    out.loc[zero, "test"] = ""
    out.loc[zero, "tested"] = False
    out.loc[zero, "note"] = "not tested: estimate 0 by construction of the rotation"
    if not tested_terms:
        return
    live = (out["term"].isin(tested_terms) & ~zero).to_numpy()
    if groups is not None:
        out.loc[live, "p"] = np.nan
        out.loc[live, "test"] = ""
        out.loc[live, "note"] = [
            f"{n}; descriptive: the units are not independent ({groups}), and a regression "
            f"has no permutation test at that level (the comparison's cluster permutation "
            f"tests the groups)" for n in out.loc[live, "note"]]
        return
    runs = budget(permutations, True)
    if not runs:
        out.loc[live, "p"] = np.nan
        out.loc[live, "test"] = ""
        out.loc[live, "note"] = [f"{n}; no valid p: no permutation test was run "
                                 "(permutations=0)" for n in out.loc[live, "note"]]
        return
    if seed is None:
        seed = draw_seed()
    p_perm = np.full(len(out), np.nan)
    for k, name in enumerate(tested_terms):
        columns = [i for i, n in enumerate(dict.fromkeys(out["term"])) if n == name]
        p = freedman_lane(state, exog, used_rows, columns, runs, [seed, k])
        for d, j in by_dim.items():
            p_perm[((out["term"] == name) & (out["dimension"] == d)).to_numpy()] = p[j]
    out.insert(out.columns.get_loc("p"), "p_perm", np.where(live, p_perm, np.nan))
    out.loc[live, "p"] = p_perm[live]
    out.loc[live, "test"] = (f"permutation (Freedman–Lane), rotation refitted, {runs:,} "
                             f"random permutations of {len(used_rows):,} units, seed {seed}")
    out.loc[live, "note"] = [f"{n}, p_perm refits them" for n in out.loc[live, "note"]]


def freedman_lane(state: ModelState, exog: np.ndarray, used_rows, columns: list,
                  permutations: int, entropy) -> np.ndarray:
    """Freedman–Lane's permutation p-value of the design columns ``columns`` per dimension,
    the rotation refitted for every permutation.

    The centred networks of the units used (rows ``used_rows``) are split into
    their fit on the other columns and its residuals; each permutation adds the
    residuals, permuted among those units, to that fit, refits the rotation from
    the networks so made (every other unit as it is), projects them, and takes
    the F of the columns in the least-squares regression of the points on the
    whole design. p = (1 + hits) / (permutations + 1).
    """
    from threadpoolctl import threadpool_limits

    used = np.asarray(used_rows, dtype=np.intp)
    centred = state.centred
    y = centred[used]
    others = [i for i in range(exog.shape[1]) if i not in columns]
    z = exog[:, others]
    fit_z = z @ np.linalg.lstsq(z, y, rcond=None)[0]
    residuals = y - fit_z
    gram = np.linalg.pinv(exog.T @ exog)
    inverse = np.linalg.inv(gram[np.ix_(columns, columns)])
    dof = len(used) - exog.shape[1]

    def f_of(networks: np.ndarray) -> np.ndarray:
        full = centred.copy()
        full[used] = networks
        axes = state.rotation.axes(full, state.units, state.dims)
        pts = networks @ axes
        beta = gram @ (exog.T @ pts)
        resid = pts - exog @ beta
        s2 = (resid * resid).sum(axis=0) / dof
        b = beta[columns]
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.einsum("id,ij,jd->d", b, inverse, b) / (len(columns) * s2)

    observed = f_of(y)
    rng = np.random.default_rng(np.random.SeedSequence(entropy))
    hits = np.zeros(state.dims, dtype=np.int64)
    with threadpool_limits(limits=1, user_api="blas"):
        for _ in range(permutations):
            hits += at_least(f_of(fit_z + residuals[rng.permutation(len(used))]), observed)
    return np.where(np.isnan(observed), np.nan, (1.0 + hits) / (permutations + 1.0))


def response_name(columns) -> str:
    """:data:`RESPONSE`, lengthened until no unit attribute has it: the points must not
    overwrite an attribute the formula reads."""
    name = RESPONSE
    while name in columns:
        name += "_"
    return name


def read_formula(model_of, response: str, rhs: str, formula: str, frame: pd.DataFrame,
                 state: ModelState, **kwargs):
    """The unfitted statsmodels model of the points (column ``response``) on ``rhs``; a
    formula it cannot read is a ValueError naming ``formula``."""
    try:
        return model_of(f"{response} ~ {rhs}", frame, **kwargs)
    except Exception as e:          # the formula parser's own error types
        known = ", ".join(map(repr, state.units.columns))
        raise ArgumentError("formula", f"cannot read {formula!r} over the unit attributes "
                                       f"({known}): {str(e).splitlines()[0]}") from None
