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
import warnings
from typing import Optional

import numpy as np
import pandas as pd

from _lumo import modeling

from .._util.arrays import as_arg
from ..data.groups import check_by, group_mask, group_value, left_out_only, unit_groups
from .permutation import start_group_pvalues, welch_f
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
COMPARE_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "mean_diff", "t", "df", "p_t", "cohens_d",
                   "U", "p_U", "r", "tested", "note"]
#: The columns of :func:`intervals`, indexed by (group, ``dimension``).
INTERVAL_COLUMNS = ["n", "mean", "ci_lower", "ci_upper", "fence_lower", "fence_upper",
                    "fence_reach"]

# The index columns of intervals while it is built: fixed names, none of INTERVAL_COLUMNS.
KEY_COLUMNS = ["group", "dimension"]

# The statistics of compare that a dimension without a test leaves undefined.
TEST_COLUMNS = ["t", "df", "p_t", "cohens_d", "d_z", "U", "W", "p_U", "p_W", "r", "p_perm",
                "F", "df2", "p_F", "H", "p_H", "epsilon_sq", "lmm_estimate", "lmm_se",
                "lmm_chi2", "lmm_df", "lmm_p"]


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


def compare(model, by: str, a, b, permutations: int = 0, seed: Optional[int] = None,
            client=None, pair: Optional[str] = None, cluster: Optional[str] = None
            ) -> pd.DataFrame:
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
        if cluster is not None:
            raise ArgumentError("pair", "give pair= or cluster=, not both")
        if permutations:
            raise ArgumentError("permutations", "no permutation test with pair= (the paired "
                                                "t and signed-rank tests stand alone)")
        return compare_pairs(model, by, a, b, pair)
    state = state_of(model)
    a, b = two_values(state, by, a, b)
    permutations = whole(permutations, "permutations")
    seed = check("seed", seed)
    clusters = cluster_codes(state, by, [a, b], cluster)
    out = two_groups(state, by, a, b)
    in_a, in_b = group_mask(state.units, by, a), group_mask(state.units, by, b)
    exact_note = ""
    p, total, exact, mixed = permutations_and_mixed_models(
        state, by, [a, b], [in_a, in_b], permutations, seed, client, clusters, cluster)
    if permutations:
        out.insert(out.columns.get_loc("r") + 1, "p_perm", p)
        exact_note = enumerated_note(total) if exact else ""
    for name, values in mixed.items():
        out[name] = values
    out["tested"] = True
    out["note"] = exact_note
    mark_constructed(out, state, by, [a, b], "t and U")
    single = [g for g, n in ((a, out["n_a"].iloc[0]), (b, out["n_b"].iloc[0])) if n < 2]
    if single:
        warn_single(by, single, "Welch's t, its p-value and Cohen's d are undefined (NaN)")
    if cluster is None:
        warn_dependent(state, by, [a, b], int(in_a.sum() + in_b.sum()))
    return out


def permutations_and_mixed_models(state: ModelState, by, groups: list, masks: list,
                                  permutations: int, seed, client, clusters,
                                  cluster: Optional[str]) -> tuple:
    """The permutation p-values (when ``permutations``) and the mixed models' columns (when
    ``cluster``): (p, total, exact, columns); p, total and exact None without permutations.

    On a Dask cluster the permutation batches run while this process fits the
    mixed models; the results are those of the one after the other.
    """
    pending = (start_group_pvalues(state, by, groups, masks, permutations, seed,
                                   client=client, cluster=clusters) if permutations else None)
    try:
        mixed = mixed_models(state, by, groups, cluster) if cluster is not None else {}
    except BaseException:
        if pending is not None:
            pending.cancel()
        raise
    if pending is None:
        return None, None, None, mixed
    return (*pending.result(), mixed)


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
    # The native statistics run from b to a (mean_a − mean_b); negated, they run from a to b.
    return {
        "n_a": np.full(dims, res.n1), "n_b": np.full(dims, res.n2), "mean_a": means[0],
        "mean_b": means[1], "mean_diff": means[1] - means[0], "t": -np.asarray(res.t),
        "df": np.asarray(res.df, float), "p_t": np.asarray(res.pvalue_t, float),
        "cohens_d": -np.asarray(res.cohens_d), "U": np.asarray(res.U, float),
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


def enumerated_note(total: int) -> str:
    return (f"p_perm exact: all {total:,} relabellings of the clusters enumerated (smallest "
            f"possible p = 1/{total:,})")


def cluster_codes(state: ModelState, by, groups: list, cluster) -> Optional[np.ndarray]:
    """The cluster index of every unit (None without ``cluster``); checked to hold one
    group of ``by`` each among ``groups`` (``by`` None: every unit, one group)."""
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
    per = table.groupby(cluster, dropna=False)[by].nunique()
    crossing = list(per.index[per > 1])
    if crossing:
        names = ", ".join(map(repr, crossing[:5])) + (", …" if len(crossing) > 5 else "")
        raise ArgumentError("cluster", f"{by!r} is not constant within {cluster!r}: "
                                       f"{len(crossing)} cluster(s) hold units of more than one "
                                       f"group ({names}); the groups must be given per cluster")
    return pd.factorize(state.units[cluster])[0]


def mixed_models(state: ModelState, by, groups: list, cluster: str) -> dict:
    """Per dimension, a linear mixed model of the points on the groups with a random
    intercept per cluster (REML). Two groups: the estimate of mean_b − mean_a, its
    standard error and Wald p; more: the Wald χ² of every group term together."""
    from scipy import stats as sps
    from statsmodels.regression.mixed_linear_model import MixedLM

    looked = state.units[by].isin(groups).to_numpy()
    labels = state.units[by][looked].to_numpy()
    design = np.column_stack([np.ones(int(looked.sum()))]
                             + [(labels == g).astype(float) for g in groups[1:]])
    clusters = state.units[cluster][looked].to_numpy()
    k = len(groups)
    counts = {f"clusters_{name}": len(pd.unique(clusters[labels == g]))
              for name, g in zip("ab", groups)} if k == 2 else {}
    out = {name: np.full(state.dims, float(n)) for name, n in counts.items()}
    names = ["lmm_estimate", "lmm_se", "lmm_p"] if k == 2 else ["lmm_chi2", "lmm_df", "lmm_p"]
    rows = []
    for j in range(state.dims):
        y = state.points.to_numpy()[looked, j]
        with warnings.catch_warnings():
            # A cluster variance of 0 (or a dimension without spread) is reported on
            # every optimizer step; the estimates, or NaN, say it once.
            warnings.simplefilter("ignore")
            fitted = best_mixed_fit(MixedLM(y, design, groups=clusters))
        if fitted is None:
            rows.append((np.nan, np.nan, np.nan))
            continue
        beta = np.asarray(fitted.fe_params)[1:]
        cov = np.asarray(fitted.cov_params())[1:k, 1:k]
        if k == 2:
            se = float(np.sqrt(cov[0, 0]))
            p = float(2 * sps.norm.sf(abs(beta[0] / se))) if se > 0 else np.nan
            rows.append((float(beta[0]), se, p))
        else:
            try:
                chi2 = float(beta @ np.linalg.solve(cov, beta))
            except np.linalg.LinAlgError:
                chi2 = np.nan
            rows.append((chi2, float(k - 1), float(sps.chi2.sf(chi2, k - 1))))
    for i, name in enumerate(names):
        out[name] = np.array([r[i] for r in rows])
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
PAIRED_COLUMNS = ["n_pairs", "mean_a", "mean_b", "mean_diff", "t", "df", "p_t", "d_z", "W",
                  "p_W", "r", "tested", "note"]


def compare_pairs(model, by: str, a, b, pair: str) -> pd.DataFrame:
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

    Returns
    -------
    pandas.DataFrame
        One row per dimension, columns :data:`PAIRED_COLUMNS`.
    """
    from scipy import stats as sps

    state = state_of(model)
    a, b = two_values(state, by, a, b)
    if not isinstance(pair, str):
        raise ArgumentTypeError("pair", f"expected a column name, got {pair!r}")
    check_by(state.units, pair, "pair")
    keys = state.units[pair]
    sides = []
    for g, name in ((a, "a"), (b, "b")):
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
                      stacklevel=3)
    if len(matched) == 0:
        raise ArgumentError("pair", f"no value of {pair!r} is found in both {a!r} and {b!r}")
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
    out = pd.DataFrame({
        "n_pairs": n, "mean_a": xa.mean(axis=0), "mean_b": xb.mean(axis=0),
        "mean_diff": xb.mean(axis=0) - xa.mean(axis=0), "t": np.asarray(t.statistic, float),
        "df": float(n - 1), "p_t": np.asarray(t.pvalue, float), "d_z": d_z, "W": w_plus,
        "p_W": p_w, "r": r, "tested": True, "note": ""},
        index=pd.Index(list(state.points.columns), name="dimension"))
    if not left:
        mark_constructed(out, state, by, [a, b], "t and W")
    return out


#: The columns of :func:`omnibus`, indexed by ``dimension`` (``p_perm`` follows
#: ``epsilon_sq`` with permutations).
OMNIBUS_COLUMNS = ["k", "n", "F", "df1", "df2", "p_F", "H", "p_H", "epsilon_sq", "tested",
                   "note"]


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


def omnibus(model, by: str, groups=None, permutations: int = 0, seed: Optional[int] = None,
            cluster: Optional[str] = None, client=None) -> pd.DataFrame:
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
    permutations = whole(permutations, "permutations")
    seed = check("seed", seed)
    clusters = cluster_codes(state, by, chosen, cluster)
    masks = group_masks(state, by, chosen)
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
    note = ""
    p, total, exact, mixed = permutations_and_mixed_models(
        state, by, chosen, masks, permutations, seed, client, clusters, cluster)
    if permutations:
        out["p_perm"] = p
        note = enumerated_note(total) if exact else ""
    for name, values in mixed.items():
        out[name] = values
    out["tested"] = True
    out["note"] = note
    mark_constructed(out, state, by, chosen, "F and H")
    single = [g for g, x in zip(chosen, samples) if len(x) < 2]
    if single:
        warn_single(by, single, "Welch's F and its p-value are undefined (NaN)" + (
            ", and so are H, its p-value and epsilon_sq (every group is a single unit)"
            if all_single else ""))
    if cluster is None:
        warn_dependent(state, by, chosen, n)
    return out


def holm(pvalues) -> np.ndarray:
    """Holm's step-down adjustment of a family of p-values; NaN stays NaN and is not counted."""
    p = np.asarray(pvalues, dtype=float)
    out = np.full(p.shape, np.nan)
    ok = ~np.isnan(p)
    q = p[ok]
    m = len(q)
    order = np.argsort(q, kind="stable")
    adjusted = np.minimum(1.0, np.maximum.accumulate((m - np.arange(m)) * q[order]))
    back = np.empty(m)
    back[order] = adjusted
    out[ok] = back
    return out


ADJUSTMENTS = ("holm", "none")


def pairwise(model, by: str, groups=None, adjust: str = "holm") -> pd.DataFrame:
    """Every pair of groups compared as by :func:`compare`, with adjusted p-values.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute.
    groups : list, optional
        The groups (default: every value of ``by``); pairs in their order.
    adjust : {"holm", "none"}, default "holm"
        Adjustment of ``p_t`` and ``p_U`` for the number of pairs, within
        each dimension (Holm's step-down method over the pairs tested there).

    Returns
    -------
    pandas.DataFrame
        One row per dimension and pair: ``dimension, group_a, group_b``, the
        columns of :func:`compare` (a → b), then ``p_t_adj`` and ``p_U_adj``.
    """
    state = state_of(model)
    chosen = comparison_groups(state, by, groups)
    if adjust not in ADJUSTMENTS:
        raise ArgumentError("adjust", f"expected one of {', '.join(ADJUSTMENTS)}, got {adjust!r}")
    masks = group_masks(state, by, chosen)
    pts = state.points.to_numpy()
    dims = list(state.points.columns)
    pairs = list(itertools.combinations(range(len(chosen)), 2))
    parts: dict = {"dimension": np.tile(np.array(dims, dtype=object), len(pairs)),
                   "group_a": [chosen[i] for i, _ in pairs for _ in dims],
                   "group_b": [chosen[j] for _, j in pairs for _ in dims]}
    stats: list = []
    tested: list = []
    notes: list = []
    for i, j in pairs:
        one = pair_stats(pts, masks[i], masks[j])
        m, built = construction(state, by, [chosen[i], chosen[j]], "t and U", False)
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
    for col in ("p_t", "p_U"):
        # Rows run pair by pair, each over every dimension: a column per dimension.
        p = parts[col].reshape(len(pairs), len(dims))
        out[f"{col}_adj"] = (np.column_stack([holm(p[:, d]) for d in range(len(dims))])
                             if adjust == "holm" else p).ravel()
    sizes = {g: int(mask.sum()) for g, mask in zip(chosen, masks)}
    single = [g for g in chosen if sizes[g] < 2]
    if single:
        warn_single(by, single, "Welch's t, its p-value and Cohen's d of their pairs are "
                                "undefined (NaN)")
    warn_dependent(state, by, chosen, sum(sizes.values()))
    return out


#: The columns of :func:`regress`.
REGRESS_COLUMNS = ["dimension", "term", "estimate", "std_error", "statistic", "p", "ci_lower",
                   "ci_upper", "n", "n_left_out"]

# The response of the regression formulas: a name no unit attribute is expected to take.
RESPONSE = "lumo_point_"


def regress(model, formula: str, groups: Optional[str] = None,
            conf_level: float = 0.95) -> pd.DataFrame:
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
        value (``statsmodels`` ``mixedlm``, REML; statistics are z) instead of
        ordinary least squares (statistics are t).
    conf_level : float, default 0.95
        Level of the confidence intervals.

    Returns
    -------
    pandas.DataFrame
        One row per dimension and term, columns :data:`REGRESS_COLUMNS`:
        ``n`` units used; ``n_left_out`` units left out for a missing
        attribute (of the formula, or ``groups``), by either model. Collinear
        terms raise a ValueError naming them.
    """
    import statsmodels.formula.api as smf

    state = state_of(model)
    if not isinstance(formula, str):
        raise ArgumentTypeError("formula", f"expected a formula like 'condition + pretest', "
                                           f"got {formula!r}")
    conf_level = fraction(conf_level, "conf_level", open_high=True)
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
    for j, d in enumerate(state.points.columns):
        frame[response] = state.points.to_numpy()[frame.index.to_numpy(), j]
        if groups is None:
            unfitted = read_formula(smf.ols, response, rhs, formula, frame, state)
        else:
            unfitted = read_formula(smf.mixedlm, response, rhs, formula, frame, state,
                                    groups=frame[groups])
        names = list(unfitted.exog_names)
        if j == 0:
            check_collinear(np.asarray(unfitted.exog, float), names, "formula")
        used = len(unfitted.endog)
        with warnings.catch_warnings():
            # A mixed model whose cluster variance is 0 (or a dimension without spread)
            # says so on every step; its estimates, or NaN, say it once.
            warnings.simplefilter("ignore")
            try:
                fitted = unfitted.fit() if groups is None else best_mixed_fit(unfitted)
                if fitted is None:
                    raise ValueError("no fit")
                ci = np.asarray(fitted.conf_int(alpha=1.0 - conf_level))
                found = [(float(fitted.params.iloc[i]), float(fitted.bse.iloc[i]),
                          float(fitted.tvalues.iloc[i]), float(fitted.pvalues.iloc[i]),
                          float(ci[i, 0]), float(ci[i, 1])) for i in range(len(names))]
            except (np.linalg.LinAlgError, ValueError):
                found = [(np.nan,) * 6] * len(names)
        for term, values in zip(names, found):
            rows.append((d, term, *values, used, len(state.units) - used))
    return pd.DataFrame(rows, columns=REGRESS_COLUMNS)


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
