"""Statistics of a fitted model as labelled tables: group intervals, the
two-group comparison (with an optional permutation test), trajectories over
time, and nesting candidates of the codes."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional

import numpy as np
import pandas as pd

from _lumo import modeling, nesting as _nesting, trajectory as _trajectory

from . import data as _data
from ._arrays import as_arg
from .model import Model, group_axes, group_mask, group_value

__all__ = ["intervals", "compare", "trajectories", "nesting", "Trajectories", "Nesting",
           "COMPARE_COLUMNS"]

COMPARE_COLUMNS = ["dimension", "n_a", "n_b", "mean_a", "mean_b", "t", "df", "p_t",
                   "cohens_d", "U", "p_U", "r"]

# Permutations per batch: a batch is the unit of work sent to a worker, with
# its own random stream, so results do not depend on how many workers run.
PERMUTATION_BATCH = 100


def _groups(model: Model, by: Optional[str]):
    """The group of every unit (a Series over the units); one group when ``by`` is None."""
    if by is None:
        return pd.Series("all units", index=model.units.index, name="group")
    if by not in model.units.columns:
        raise ValueError(
            f"by: column {by!r} is not constant within every unit, or not in the data; "
            f"unit attributes: {', '.join(map(repr, model.units.columns))}")
    return model.units[by]


def intervals(model: Model, by: str, conf_level: float = 0.95,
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
    groups = _groups(model, by)
    rows = []
    for g in pd.unique(groups.sort_values()):
        pts = as_arg(model.points.to_numpy()[(groups == g).to_numpy()])
        ci = modeling.mean_ci(pts, conf_level=float(conf_level))
        fence = modeling.outlier_ci(pts, iqr_factor=float(iqr_factor))
        for j, d in enumerate(model.points.columns):
            rows.append((g, d, len(pts), ci[j, 0], ci[j, 1], ci[j, 2], fence[j, 0], fence[j, 1]))
    out = pd.DataFrame(rows, columns=[by, "dimension", "n", "mean", "ci_lower", "ci_upper",
                                      "fence_lower", "fence_upper"])
    return out.set_index([by, "dimension"])


def compare(model: Model, by: str, group_a, group_b, permutations: int = 0,
            seed: Optional[int] = None, client=None) -> pd.DataFrame:
    """Compare two groups of units on every dimension.

    Welch's t-test and the Wilcoxon rank-sum test (``_lumo.modeling.group_stats``),
    optionally with a permutation test.

    Parameters
    ----------
    model : Model
    by : str
        A unit attribute (a column of ``model.units``).
    group_a, group_b
        The two values of ``by`` to compare.
    permutations : int, default 0
        Number of random relabellings of the units of the two groups. Adds the
        column ``p_perm``: per dimension, the share of the permutations plus
        the observed labelling whose absolute mean difference is at least the
        observed one. When the model's rotation is built from these two groups,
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
        One row per dimension, columns ``dimension, n_a, n_b, mean_a, mean_b,
        t, df, p_t, cohens_d, U, p_U, r`` (and ``p_perm``).

    Examples
    --------
    >>> model.compare("class", "A", "B", permutations=2000, seed=1)   # doctest: +SKIP
    """
    groups = _groups(model, by)
    a = group_value(model.units, by, group_a)
    b = group_value(model.units, by, group_b)
    in_a, in_b = (groups == a).to_numpy(), (groups == b).to_numpy()
    for mask, name, value in ((in_a, "group_a", a), (in_b, "group_b", b)):
        if not mask.any():
            raise ValueError(f"{name}: no unit has {by} = {value!r}")
    if a == b:
        raise ValueError(f"compare: group_a and group_b are the same ({a!r})")
    pts = model.points.to_numpy()
    res = modeling.group_stats(as_arg(pts[in_a]), as_arg(pts[in_b]))
    means = np.asarray(res.means)
    out = pd.DataFrame({
        "dimension": list(model.points.columns), "n_a": res.n1, "n_b": res.n2,
        "mean_a": means[0], "mean_b": means[1], "t": res.t, "df": res.df,
        "p_t": res.pvalue_t, "cohens_d": res.cohens_d, "U": res.U, "p_U": res.pvalue_u,
        "r": res.effect_r})
    if isinstance(permutations, bool) or not isinstance(permutations, (int, np.integer)) \
            or permutations < 0:
        raise ValueError(f"permutations: expected a whole number ≥ 0, got {permutations!r}")
    if permutations:
        from .permutation import permutation_pvalues
        out["p_perm"] = permutation_pvalues(model, in_a, in_b, int(permutations), seed,
                                            refit=_rotation_uses(model, by, a, b),
                                            client=client)
    return out


def _rotation_uses(model: Model, by, a, b) -> bool:
    """Whether relabelling groups a and b of ``by`` moves the model's rotation."""
    if model.rotation == "svd":
        return False
    column, ra, rb = model.rotation
    return column == by and bool({ra, rb} & {a, b})


@dataclass
class Trajectories:
    """Group trajectories over time in the first two dimensions.

    Attributes
    ----------
    means : pandas.DataFrame
        Index (group, time); columns ``t`` (the time step on [0, 1]), ``n``
        (units with lines at that step) and ``d1 … dk``: the group's mean point.
    fits : pandas.DataFrame
        One row per group: the fitted polynomial ``degree``, ``basis``,
        ``cv_error``, ``aic`` (``_lumo.trajectory.fit_poly``).
    curves : pandas.DataFrame
        The fitted curves on a grid of 101 points: columns group, ``t``, ``d1``, ``d2``.
    distances : pandas.DataFrame
        One row per pair of groups: ``distance`` (mean distance between the
        curves over [0, 1], ``integrated_distance``), ``best_lag`` (time steps
        by which ``group_a`` trails ``group_b``; negative when ``group_b``
        trails), ``lag_distance`` (mean distance of the follower's curve from
        the leader's curve that many steps earlier, ``lagged_distance``) and
        ``sweep_distance`` (mean distance of the mean points at the best lag,
        ``sweep_signed_turn_lags``).
    points : pandas.DataFrame
        Every unit's point at every time step (index: unit columns + time).
    """
    by: str
    time: str
    means: pd.DataFrame
    fits: pd.DataFrame
    curves: pd.DataFrame
    distances: pd.DataFrame
    points: pd.DataFrame
    coefficients: dict = field(repr=False, default_factory=dict)


def trajectories(model: Model, time: str, by: Optional[str], data=None, max_degree: int = 3,
                 max_lag: Optional[int] = None) -> Trajectories:
    """Group trajectories over time steps, fitted curves, distances and lags.

    Each unit's lines are accumulated again per time step (with the model's
    accumulation parameters, windows still running through whole
    conversations), projected with :meth:`Model.project`, and averaged per
    group. Time steps are taken in sorted order and spaced evenly on [0, 1].

    Parameters
    ----------
    model : Model
    time : str
        Column of the coded lines holding the time step (session, week …).
    by : str or None
        A unit attribute giving the groups (None: all units as one group).
    data : DataFrame, optional
        The coded lines; by default those the model's networks came from.
    max_degree : int, default 3
        Highest polynomial degree tried by ``fit_poly`` (leave-one-out choice).
    max_lag : int, optional
        Largest lag, in time steps, of the leader–follower sweep (default: all).

    Returns
    -------
    Trajectories
    """
    from .accumulation import accumulate
    if model.dims < 2:
        raise ValueError("trajectories: the model needs at least 2 dimensions")
    data = data if data is not None else model.acc.data
    if data is None:
        raise ValueError("trajectories: the model holds no coded lines (it was loaded from "
                         "files); pass data=")
    groups = _groups(model, by)
    by = by if by is not None else "group"
    p = model.acc.params
    if time in p["units"]:
        raise ValueError(f"time: column {time!r} is a unit column")
    _data.check_columns_exist(data.columns, [time], "time")
    per_step = accumulate(data, units=p["units"] + [time], conversation=p["conversation"],
                          codes=p["codes"], window=p["window"], model=p["model"],
                          alpha=p["alpha"], weighted=p["weighted"])
    pts = model.project(per_step)
    index = pts.index.to_frame(index=False)
    unit_key = index[p["units"]]
    unit_key = (pd.MultiIndex.from_frame(unit_key) if len(p["units"]) > 1
                else pd.Index(unit_key.iloc[:, 0]))
    group_of_row = pd.Series(groups.to_numpy(), index=model.acc.networks.index) \
        .reindex(unit_key).to_numpy()
    steps = np.sort(pd.unique(index[time]))
    t_of_step = pd.Series(np.linspace(0.0, 1.0, len(steps)) if len(steps) > 1 else [0.0],
                          index=steps)
    table = pts.reset_index(drop=True)
    table.insert(0, time, index[time].to_numpy())
    table.insert(0, by, group_of_row)
    means = table.groupby([by, time], sort=True).agg(
        n=("d1", "size"), **{d: (d, "mean") for d in pts.columns})
    means.insert(0, "t", t_of_step.reindex(means.index.get_level_values(time)).to_numpy())

    grid = np.linspace(0.0, 1.0, 101)
    fits, curves, coeffs = [], [], {}
    for g in pd.unique(means.index.get_level_values(0)):
        m = means.loc[g]
        if len(m) < 2:
            continue
        fit = _trajectory.fit_poly(as_arg(m[["d1", "d2"]]), t=as_arg(m["t"]),
                                   max_degree=int(max_degree))
        coeffs[g] = (fit["coeffs_x"], fit["coeffs_y"])
        fits.append({by: g, "degree": fit["degree"], "basis": fit["basis"],
                     "cv_error": fit["cv_error"], "aic": fit["aic"], "steps": len(m)})
        xy = _trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], grid)
        curves.append(pd.DataFrame({by: g, "t": grid, "d1": xy[:, 0], "d2": xy[:, 1]}))
    fits_df = pd.DataFrame(fits, columns=[by, "degree", "basis", "cv_error", "aic", "steps"])
    curves_df = (pd.concat(curves, ignore_index=True) if curves
                 else pd.DataFrame(columns=[by, "t", "d1", "d2"]))

    step_no = pd.Series(np.arange(len(steps), dtype=float), index=steps)
    lag_cap = len(steps) - 1 if max_lag is None else int(max_lag)
    rows = []
    names = list(coeffs)
    for i, ga in enumerate(names):
        for gb in names[i + 1:]:
            (ax, ay), (bx, by_) = coeffs[ga], coeffs[gb]
            ma, mb = means.loc[ga], means.loc[gb]
            sweep = _trajectory.sweep_signed_turn_lags(
                as_arg(ma[["d1", "d2"]]), as_arg(mb[["d1", "d2"]]),
                as_arg(step_no.reindex(ma.index)), as_arg(step_no.reindex(mb.index)),
                max_lag=max(lag_cap, 0))
            lag = int(sweep["best_lag"])
            fraction = abs(lag) / (len(steps) - 1) if len(steps) > 1 else 0.0
            if lag >= 0:       # a trails b: a follows
                lagged = _trajectory.lagged_distance(ax, ay, bx, by_, fraction)
            else:
                lagged = _trajectory.lagged_distance(bx, by_, ax, ay, fraction)
            rows.append({"group_a": ga, "group_b": gb,
                         "distance": _trajectory.integrated_distance(ax, ay, bx, by_),
                         "best_lag": lag, "lag_distance": lagged,
                         "sweep_distance": sweep["min_mean_distance"]})
    distances = pd.DataFrame(rows, columns=["group_a", "group_b", "distance", "best_lag",
                                            "lag_distance", "sweep_distance"])
    return Trajectories(by, time, means, fits_df, curves_df, distances, pts, coeffs)


@dataclass
class Nesting:
    """Nested and duplicate codes (``_lumo.nesting.nesting_candidates``) by name.

    Attributes
    ----------
    cooccurrence : pandas.DataFrame
        Codes × codes: the number of lines on which both codes are present
        (the diagonal: lines with the code).
    pairs : pandas.DataFrame
        Columns ``sub, parent, containment``: the share of the sub code's
        lines that also carry the parent, at least the threshold.
    duplicates : pandas.DataFrame
        Columns ``code_a, code_b``: codes present on exactly the same lines.
    """
    cooccurrence: pd.DataFrame
    pairs: pd.DataFrame
    duplicates: pd.DataFrame


def nesting(data, codes, threshold: float = 0.95, min_rows: int = 5) -> Nesting:
    """Find nested and duplicate codes.

    Parameters
    ----------
    data : DataFrame, dask.dataframe.DataFrame or path
        Coded lines. A Dask frame is counted partition by partition; the
        lines never reach this process.
    codes : list of str
        Code columns.
    threshold : float, default 0.95
        Least share of a code's lines that must carry the other code.
    min_rows : int, default 5
        Least number of lines a sub code must be present on.

    Returns
    -------
    Nesting
    """
    from .accumulation import _code_matrix
    frame = _data.read_coded(data)
    codes_ = _data.as_columns(codes, "codes")
    _data.check_columns_exist(frame.columns, codes_, "codes")
    if _data._is_dask(frame):
        # Co-occurrence counts add up over partitions; the pairs and duplicates
        # follow from the summed table by the same rules.
        import dask
        from . import _native

        def counts(part):
            return np.asarray(_nesting.nesting_candidates(
                _code_matrix(part, codes_), threshold=float(threshold),
                min_rows=int(min_rows)).cooccurrence)
        parts = dask.compute(*[dask.delayed(counts)(p) for p in frame[codes_].to_delayed()])
        cooccurrence = np.asarray(np.sum(parts, axis=0), dtype=np.int64)
        found = _native.nesting_from_cooccurrence(cooccurrence, threshold=float(threshold),
                                                  min_rows=int(min_rows))
        found_pairs, containment, dup = (found["pairs"], found["containment"],
                                         found["duplicates"])
    else:
        res = _nesting.nesting_candidates(_code_matrix(frame, codes_),
                                          threshold=float(threshold), min_rows=int(min_rows))
        cooccurrence = np.asarray(res.cooccurrence)
        found_pairs, containment, dup = (np.asarray(res.pairs), np.asarray(res.containment),
                                         np.asarray(res.duplicates))
    names = np.array(codes_, dtype=object)
    co = pd.DataFrame(cooccurrence, index=pd.Index(codes_, name="code"),
                      columns=pd.Index(codes_, name="code"))
    pairs = pd.DataFrame({"sub": names[found_pairs[:, 0]], "parent": names[found_pairs[:, 1]],
                          "containment": containment})
    dups = pd.DataFrame({"code_a": names[dup[:, 0]], "code_b": names[dup[:, 1]]})
    return Nesting(co, pairs, dups)
