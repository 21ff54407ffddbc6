"""Group trajectories over time: each unit's point per time step, the group
means per step, polynomial curves fitted to them, and the distances and
leader–follower lags between groups."""
from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from typing import Optional, Sequence

import numpy as np
import pandas as pd

from _lumo import trajectory as _trajectory

from ..data import read as _data
from .._util.arrays import as_arg
from ..accumulation.front import accumulate_steps
from ..accumulation.engine import StepNetworks
from ..data.groups import unit_groups
from .._util.notebook import listing, summary_html
from ..model.state import project_networks
from .inference import cluster_codes, state_of
from .._util.validation import ArgumentError, ArgumentTypeError, whole

__all__ = ["trajectories", "Trajectories", "MIN_LAG_PAIRS", "natural_key"]

# Points on [0, 1] at which the fitted curves are tabulated.
CURVE_GRID = 101

#: A lag is reported only when the two groups have means at this many pairs
#: of steps that far apart, and at half the time steps or more.
MIN_LAG_PAIRS = 3

# The columns of Trajectories.fits and .curves after the group's: a group column of one of
# these names would be a second column of the same name.
FIT_COLUMNS = ["degree", "basis", "cv_error", "aic", "steps"]
CURVE_COLUMNS = ["t", "d1", "d2"]

# The columns of Trajectories.distances.
DISTANCE_COLUMNS = ["group_a", "group_b", "distance", "best_lag", "lag_pairs", "lag_distance",
                    "sweep_distance", "lag_note"]


def natural_key(value) -> tuple:
    """Sort key of text in natural order: runs of digits compare as numbers
    ('Week 2' before 'Week 10')."""
    text = str(value)
    parts = re.split(r"(\d+)", text)
    return tuple(int(p) if i % 2 else p.casefold() for i, p in enumerate(parts)), text


@dataclass(eq=False)
class Trajectories:
    """Group trajectories over time in the first two dimensions.

    Attributes
    ----------
    means : pandas.DataFrame
        Index (group, time); columns ``t`` (the time step on [0, 1]), ``n``
        (units with lines at that step) and ``d1 … dk``: the group's mean point.
        With ``cluster``, a column ``clusters`` (clusters with such units) follows
        ``n``, and the mean point is the mean of the clusters' mean points at
        that step: every cluster counts once, however many of its units talk.
    fits : pandas.DataFrame
        One row per group: the fitted polynomial ``degree``, ``basis``,
        ``cv_error``, ``aic`` (``_lumo.trajectory.fit_poly``).
    curves : pandas.DataFrame
        The fitted curves on a grid of 101 points: columns group, ``t``, ``d1``, ``d2``.
    distances : pandas.DataFrame
        One row per pair of groups: ``distance`` (mean distance between the
        curves over [0, 1], ``integrated_distance``), ``best_lag`` (time steps
        by which ``group_a`` trails ``group_b``; negative when ``group_b``
        trails), ``lag_pairs`` (the pairs of steps that lag rests on),
        ``lag_distance`` (mean distance of the follower's curve from the
        leader's curve that many steps earlier, ``lagged_distance``),
        ``sweep_distance`` (mean distance of the mean points at the best lag)
        and ``lag_note``. For a lag L, ``group_a``'s mean at step s is paired
        with ``group_b``'s at step s − L wherever both exist; the best lag is
        the one of smallest mean distance among the lags with at least
        :data:`MIN_LAG_PAIRS` pairs and pairs at half the time steps or more.
        When no lag but 0 (or none) has that many, the data do not determine
        a lag: ``best_lag``, ``lag_distance`` and ``sweep_distance`` are NaN
        and ``lag_note`` says why.
    points : pandas.DataFrame
        Every unit's point at every time step (index: unit columns + time).
    steps : list
        The time steps, in the order used.
    order : str
        The order used: "numeric order", "chronological order", "category
        order", "natural text order" or "the order given by time_order".
    cluster : str or None
        The unit attribute whose means the group means are taken over (None:
        the units' points directly).
    column : str or None
        The unit attribute whose values the groups are; None when every unit
        is in one group (``by`` is then the label "group", which need not be
        a column of the units).
    """
    by: str
    time: str
    means: pd.DataFrame
    fits: pd.DataFrame
    curves: pd.DataFrame
    distances: pd.DataFrame
    points: pd.DataFrame
    steps: list = field(default_factory=list)
    order: str = ""
    cluster: Optional[str] = None
    column: Optional[str] = None

    def _repr_html_(self) -> str:
        groups = list(dict.fromkeys(self.means.index.get_level_values(0)))
        return summary_html(f"Trajectories over {self.time}", [
            ("groups", f"{len(groups)} ({self.by}): {listing(groups)}"),
            ("time steps", f"{len(self.steps)} in {self.order}: {listing(self.steps)}")],
            self.distances.drop(columns=["lag_note"], errors="ignore"))


def trajectories(model, time: str, by: Optional[str], data=None, max_degree: int = 3,
                 max_lag: Optional[int] = None,
                 time_order: Optional[Sequence] = None,
                 cluster: Optional[str] = None,
                 step_networks: Optional[StepNetworks] = None) -> Trajectories:
    """Group trajectories over time steps, fitted curves, distances and lags.

    Each unit's lines are accumulated again per time step (with the model's
    accumulation parameters, windows still running through whole
    conversations), projected into the model's space, and averaged per
    group. Time steps are spaced evenly on [0, 1] in their order: numbers
    numerically, dates chronologically, an ordered categorical by its
    categories, text in natural order ('Week 2' before 'Week 10'), or as
    ``time_order`` gives them.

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
    time_order : sequence, optional
        The time steps in order (values of ``time``, or their text); every
        step in the data must be in it.
    cluster : str, optional
        A unit attribute within which ``by`` is constant (the team a condition
        was given to): each group's mean at a step is the mean of its
        clusters' mean points at that step (each cluster's units with a point
        there averaged first), so a cluster of many speakers weighs no more
        than one of few.
    step_networks : StepNetworks, optional
        The networks per unit and time step of ``data``, accumulated with the
        model's parameters already (:func:`lumo.accumulation.accumulate_by_step`
        gives them with the unit networks in one pass); by default they are
        accumulated here.

    Returns
    -------
    Trajectories

    Raises
    ------
    ValueError
        ``time`` is a unit column, missing, or empty (NaN) on some line; a
        step is missing from ``time_order``; ``cluster`` is missing on some
        unit, or holds units of more than one group; ``by`` has the name of a
        column of ``fits`` or ``curves`` (``t``, ``d1``, ``degree`` …), which
        hold the group in a column of that name.
    """
    state = state_of(model)
    if state.dims < 2:
        raise ArgumentError("model", "trajectories need at least 2 dimensions")
    max_degree = whole(max_degree, "max_degree", least=1)
    if max_lag is not None:
        max_lag = whole(max_lag, "max_lag")
    data = data if data is not None else state.acc.data
    if data is None:
        raise ArgumentError("data", "the model holds no coded lines (it was loaded from "
                                    "files); pass data=")
    groups = unit_groups(state.units, by)
    if by in FIT_COLUMNS or by in CURVE_COLUMNS:
        raise ArgumentError("by", f"column {by!r} has the name of a column of the trajectory "
                                  f"tables (fits: {', '.join(FIT_COLUMNS)}; curves: "
                                  f"{', '.join(CURVE_COLUMNS)}), which hold the group in a "
                                  "column of its name; rename the column in the data")
    clusters = None
    if cluster is not None:
        values = list(pd.unique(groups.dropna()))
        clusters = pd.Series(cluster_codes(state, by, values, cluster), index=groups.index)
    column, by = by, by if by is not None else "group"
    if time not in state.acc.params["units"]:
        time = _data.column_name(data.columns, time, "time")
    pts, step_of_row = step_points(state, data, time, step_networks)
    steps, order = step_order(pd.unique(step_of_row[time]), data[time].dtype, time_order)
    means = step_means(state, pts, step_of_row, groups, by, time, steps, clusters)
    fits, curves, coeffs = curve_fits(means, by, max_degree)
    lag_cap = len(steps) - 1 if max_lag is None else max_lag
    distances = pair_distances(means, coeffs, steps, lag_cap)
    return Trajectories(by, time, means, fits, curves, distances, pts, list(steps),
                        order, cluster, column)


def plain(value):
    """A NumPy scalar as the Python scalar a message shows."""
    return value.item() if isinstance(value, np.generic) else value


def step_order(values, dtype, time_order: Optional[Sequence]):
    """The time steps present, in order, and how that order was found."""
    if time_order is not None:
        if isinstance(time_order, (str, bytes)) or not isinstance(time_order, Sequence):
            raise ArgumentTypeError("time_order", f"expected a list of time steps, got "
                                                  f"{time_order!r}")
        # A step matches its entry by value, or by text (a number given as text).
        rank: dict = {}
        for i, v in enumerate(time_order):
            rank.setdefault(v, i)
            rank.setdefault(str(v), i)
        where = {v: rank.get(v, rank.get(str(v))) for v in values}
        missing = [repr(plain(v)) for v, i in where.items() if i is None]
        if missing:
            raise ArgumentError("time_order", f"{len(missing)} time step(s) of the data are not "
                                              f"in it: {', '.join(missing[:5])}")
        return sorted(values, key=lambda v: where[v] or 0), "the order given by time_order"
    if isinstance(dtype, pd.CategoricalDtype) and dtype.ordered:
        present = set(values)
        return [c for c in dtype.categories if c in present], "category order"
    if pd.api.types.is_datetime64_any_dtype(dtype):
        return sorted(values), "chronological order"
    if pd.api.types.is_numeric_dtype(dtype) or all(
            isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)
            for v in values):
        return sorted(values), "numeric order"
    return sorted(values, key=natural_key), "natural text order"


def step_points(state, data, time: str, networks: Optional[StepNetworks] = None):
    """Every unit's point at every time step, and the step of each row.

    A unit whose lines of a step make no connection has no point at that
    step (a zero network has no direction to project), so it does not
    count towards that step's group mean. ``networks``: the networks per
    unit and step when already accumulated.
    """
    p = state.acc.params
    if time in p["units"]:
        raise ArgumentError("time", f"column {time!r} is a unit column")
    _data.check_columns_exist(data.columns, [time], "time")
    missing = data[time].isna()
    n_missing = int(missing.sum().compute() if _data.is_dask(data) else missing.sum())
    if n_missing:
        first = "" if _data.is_dask(data) else \
            f", first at row {data.index[int(np.flatnonzero(missing.to_numpy())[0])]!r}"
        raise ArgumentError("time", f"column {time!r} is empty (NaN) on {n_missing} line(s)"
                                    f"{first}; every line needs a time step")
    if networks is None:
        networks = accumulate_steps(data, time, p)
    connected = (networks.values != 0).any(axis=1)
    pts = project_networks(state, networks.values, networks.index)[connected]
    return pts, pts.index.to_frame(index=False)


def step_means(state, pts: pd.DataFrame, index: pd.DataFrame, groups: pd.Series, by: str,
               time: str, steps: list, clusters: Optional[pd.Series] = None):
    """Per group and time step (in the order of ``steps``): the step's place on [0, 1],
    the number of units, the mean point; with ``clusters`` (each unit's cluster), the
    number of clusters and the mean of the cluster means."""
    p = state.acc.params
    unit_key = index[p["units"]]
    unit_key = (pd.MultiIndex.from_frame(unit_key) if len(p["units"]) > 1
                else pd.Index(unit_key.iloc[:, 0]))
    group_of_row = pd.Series(groups.to_numpy(), index=state.acc.networks.index) \
        .reindex(unit_key).to_numpy()
    position = pd.Series(np.arange(len(steps)), index=pd.Index(steps, dtype=object))
    t_of_step = np.linspace(0.0, 1.0, len(steps)) if len(steps) > 1 else np.zeros(1)
    # The group, time and cluster columns go in under names of their own (the dimensions
    # are d1 … dk), and the index is labelled with the data's names at the end: a column
    # of the data may be called "d1", "n" or "t".
    table = pts.reset_index(drop=True)
    table.insert(0, "time", index[time].to_numpy())
    table.insert(0, "group", group_of_row)
    average = {d: (d, "mean") for d in pts.columns}
    if clusters is None:
        means = table.groupby(["group", "time"], sort=False, observed=True).agg(
            n=("d1", "size"), **average)
    else:
        cluster_of_row = pd.Series(clusters.to_numpy(), index=state.acc.networks.index) \
            .reindex(unit_key).to_numpy()
        table.insert(0, "cluster", cluster_of_row)
        per_cluster = table.groupby(["group", "time", "cluster"], sort=False,
                                    observed=True).agg(n=("d1", "size"), **average)
        means = per_cluster.groupby(level=[0, 1], sort=False, observed=True).agg(
            n=("n", "sum"), clusters=("n", "size"), **average)
    means = means.rename_axis([by, time])
    at = position.reindex(means.index.get_level_values(1).astype(object)).to_numpy(int)
    names = pd.unique(means.index.get_level_values(0).sort_values())
    rank = pd.Series(np.arange(len(names)), index=names) \
        .reindex(means.index.get_level_values(0)).to_numpy()
    order = np.lexsort((at, rank))
    means = means.iloc[order]
    means.insert(0, "t", t_of_step[at[order]])
    return means


def curve_fits(means: pd.DataFrame, by: str, max_degree: int):
    """A polynomial curve per group through its mean points (``fit_poly``), tabulated."""
    grid = np.linspace(0.0, 1.0, CURVE_GRID)
    fits, curves, coeffs = [], [], {}
    for g in pd.unique(means.index.get_level_values(0)):
        m = means.loc[g]
        if len(m) < 2:
            continue
        fit = _trajectory.fit_poly(as_arg(m[["d1", "d2"]]), t=as_arg(m["t"]),
                                   max_degree=max_degree)
        coeffs[g] = (fit["coeffs_x"], fit["coeffs_y"])
        fits.append({by: g, "degree": fit["degree"], "basis": fit["basis"],
                     "cv_error": fit["cv_error"], "aic": fit["aic"], "steps": len(m)})
        xy = _trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], grid)
        curves.append(pd.DataFrame({by: g, "t": grid, "d1": xy[:, 0], "d2": xy[:, 1]}))
    fits_df = pd.DataFrame(fits, columns=[by, *FIT_COLUMNS])
    curves_df = (pd.concat(curves, ignore_index=True) if curves
                 else pd.DataFrame(columns=[by, *CURVE_COLUMNS]))
    return fits_df, curves_df, coeffs


def lag_sweep(ma: pd.DataFrame, mb: pd.DataFrame, step_no: pd.Series, lag_cap: int):
    """Per lag L in −cap … cap: the mean distance between a's mean at step s and b's at
    step s − L over the steps where both exist, and the number of those pairs."""
    n = len(step_no)
    xa, xb = np.full((n, 2), np.nan), np.full((n, 2), np.nan)
    xa[step_no.reindex(ma.index).to_numpy(int)] = ma[["d1", "d2"]].to_numpy()
    xb[step_no.reindex(mb.index).to_numpy(int)] = mb[["d1", "d2"]].to_numpy()
    lags = np.arange(-min(lag_cap, n - 1), min(lag_cap, n - 1) + 1)
    means, pairs = np.full(len(lags), np.nan), np.zeros(len(lags), dtype=int)
    for i, lag in enumerate(lags):
        d = xa[lag:] - xb[:n - lag] if lag >= 0 else xa[:n + lag] - xb[-lag:]
        dist = np.hypot(d[:, 0], d[:, 1])
        dist = dist[~np.isnan(dist)]
        pairs[i] = len(dist)
        if len(dist):
            means[i] = dist.mean()
    return lags, means, pairs


def best_lag(lags, means, pairs, n_steps: int, lag_cap: int):
    """The lag of smallest mean distance among those resting on enough pairs (ties: the
    most negative), its index, and why none is determined ("" when one is)."""
    need = max(MIN_LAG_PAIRS, math.ceil(n_steps / 2))
    enough = pairs >= need
    rule = (f"a lag needs at least {need} pairs of steps with both group means "
            f"({MIN_LAG_PAIRS} and half of the {n_steps} steps)")
    if lag_cap == 0:
        return None, "max_lag=0: no lag was swept"
    if not (enough & (lags != 0)).any():
        which = "only lag 0 has them" if enough.any() else "no lag has them"
        return None, f"the data do not determine a lag: {rule}; {which}"
    candidates = np.flatnonzero(enough)
    return int(candidates[np.argmin(means[candidates])]), ""


def pair_distances(means: pd.DataFrame, coeffs: dict, steps, lag_cap: int) -> pd.DataFrame:
    """Per pair of groups: the distance between their curves, the best lag and its distances."""
    step_no = pd.Series(np.arange(len(steps)), index=pd.Index(steps, dtype=object))
    rows = []
    names = list(coeffs)
    for i, ga in enumerate(names):
        for gb in names[i + 1:]:
            (ax, ay), (bx, by) = coeffs[ga], coeffs[gb]
            ma, mb = means.loc[ga], means.loc[gb]
            ma.index, mb.index = ma.index.astype(object), mb.index.astype(object)
            lags, mean_dist, pairs = lag_sweep(ma, mb, step_no, lag_cap)
            at, note = best_lag(lags, mean_dist, pairs, len(steps), lag_cap)
            row = {"group_a": ga, "group_b": gb,
                   "distance": _trajectory.integrated_distance(ax, ay, bx, by),
                   "best_lag": np.nan, "lag_pairs": 0, "lag_distance": np.nan,
                   "sweep_distance": np.nan, "lag_note": note}
            if at is not None:
                lag = int(lags[at])
                fraction = abs(lag) / (len(steps) - 1)
                if lag >= 0:       # a trails b: a follows
                    lagged = _trajectory.lagged_distance(ax, ay, bx, by, fraction)
                else:
                    lagged = _trajectory.lagged_distance(bx, by, ax, ay, fraction)
                row.update(best_lag=float(lag), lag_pairs=int(pairs[at]), lag_distance=lagged,
                           sweep_distance=mean_dist[at])
            rows.append(row)
    return pd.DataFrame(rows, columns=DISTANCE_COLUMNS)
