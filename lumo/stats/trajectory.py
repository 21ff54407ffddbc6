"""Group trajectories over time: each unit's point per time step, the group
means per step, polynomial curves fitted to them, and the distances and
leader–follower lags between groups."""
from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from typing import ClassVar, Optional, Sequence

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
from .._util.validation import ArgumentError, ArgumentTypeError, check, whole

__all__ = ["trajectories", "Trajectories", "MIN_LAG_PAIRS", "LAG_ALPHA", "EDGE_NOTE",
           "natural_key"]

# Points on [0, 1] at which the fitted curves are tabulated.
CURVE_GRID = 101

#: A lag is reported only when the two groups have means at this many pairs
#: of steps that far apart, and at half the time steps or more.
MIN_LAG_PAIRS = 3

#: A lead or lag is stated only when its permutation p-value is below this.
LAG_ALPHA = 0.05

#: What ``lag_note`` adds when the best lag is the longest candidate on its side.
EDGE_NOTE = "at the edge of the lags searched: a longer lag may fit better"

# Points × permutations shuffled at once by the lag test (memory: 24 bytes each).
SHUFFLE_BLOCK = 2_000_000

# The columns of Trajectories.fits and .curves after the group's: a group column of one of
# these names would be a second column of the same name.
FIT_COLUMNS = ["degree", "basis", "cv_error", "aic", "steps", "degree_by"]
CURVE_COLUMNS = ["t", "d1", "d2"]

# The columns of Trajectories.distances.
DISTANCE_COLUMNS = ["group_a", "group_b", "distance", "best_lag", "lag_pairs", "lag_distance",
                    "sweep_distance", "lag_improvement", "lag_p", "lag_test", "lag_note"]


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
        One row per group with a mean at one step or more: the polynomial
        ``degree``, ``basis``, ``cv_error``, ``aic`` (``_lumo.trajectory.fit_poly``),
        ``steps`` (the steps with a mean) and ``degree_by``, how the degree
        came about: "leave-one-out" (the degree of least leave-one-out error
        among degrees 1 … min(max_degree, steps − 2)); "only degree 1 tried"
        (3 steps, or max_degree 1: ``cv_error`` is that degree's leave-one-out
        error, nothing was chosen); "not chosen: line through 2 steps" (degree
        1 through the two means) or "not chosen: constant at 1 step" (degree 0,
        basis "constant"). With 2 steps or fewer no fit is compared with
        another, so ``cv_error`` and ``aic`` are NaN.
    curves : pandas.DataFrame
        The fitted curves on a grid of 101 points: columns group, ``t``, ``d1``, ``d2``.
    distances : pandas.DataFrame
        One row per pair of groups with curves: ``distance`` (mean distance
        between the curves over [0, 1], ``integrated_distance``), ``best_lag``,
        ``lag_pairs``, ``lag_distance``, ``sweep_distance``,
        ``lag_improvement``, ``lag_p``, ``lag_test`` and ``lag_note``.

        For a lag L, ``group_a``'s mean at step s is paired with ``group_b``'s
        at step s − L wherever both exist; a lag is a candidate when it rests
        on at least :data:`MIN_LAG_PAIRS` pairs and on pairs at half the time
        steps or more, lag 0 included. ``best_lag`` is the candidate of
        smallest mean distance between the paired means (time steps by which
        ``group_a`` trails ``group_b``; negative when ``group_b`` trails; ties:
        the most negative), ``lag_pairs`` the pairs it rests on,
        ``sweep_distance`` that mean distance and ``lag_distance`` the mean
        distance of the follower's curve from the leader's curve that many
        steps earlier (``lagged_distance``). When no lag but 0 (or none) is a
        candidate, or ``max_lag`` is 0, the data do not determine a lag:
        ``best_lag``, ``lag_distance``, ``sweep_distance``, ``lag_improvement``
        and ``lag_p`` are NaN, ``lag_pairs`` 0, and ``lag_note`` says why.

        ``best_lag`` is where the distance is smallest, not a finding: under
        time steps in random order some lag ≠ 0 is nearly always smallest.
        ``lag_improvement`` is the mean distance at lag 0 minus that at
        ``best_lag`` (≥ 0; 0 when lag 0 is best) and ``lag_p`` its
        permutation p-value: every unit keeps its points and its time steps
        but its points change steps at random (the rotation, fitted on the
        unit networks, stays), the group means per step and the sweep are
        computed again, and p = (1 + the permutations whose improvement is at
        least the observed one, less 1e-9 · max(1, |observed|)) /
        (permutations + 1). ``lag_test`` names the test ("permutation of the
        time steps within units: 199 permutations, seed 123"; "none" where
        there is no p). ``lag_p`` is NaN, and no lead or lag is claimed, with
        ``permutations=0`` or when lag 0 is not a candidate (nothing to
        improve on). ``lag_note`` is what may be said: "no lead or lag
        detected (p = …)" when ``best_lag`` is 0 or ``lag_p`` ≥
        :data:`LAG_ALPHA`; "b follows a by k step(s) (p = …)" when ``lag_p`` <
        :data:`LAG_ALPHA`; with ", at the edge of the lags searched: a longer
        lag may fit better" when ``best_lag`` is the longest candidate on its
        side (with ``max_lag``, or too few pairs beyond it); why not tested
        otherwise.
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
    seed : int or None
        The seed of the lag test's permutations (drawn when none was given;
        None with ``permutations=0``).
    LAG_ALPHA, EDGE_NOTE : float, str
        :data:`LAG_ALPHA` and :data:`EDGE_NOTE`, for readers of the notes.
    """
    LAG_ALPHA: ClassVar[float] = LAG_ALPHA
    EDGE_NOTE: ClassVar[str] = EDGE_NOTE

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
    seed: Optional[int] = None

    def _repr_html_(self) -> str:
        groups = list(dict.fromkeys(self.means.index.get_level_values(0)))
        return summary_html(f"Trajectories over {self.time}", [
            ("groups", f"{len(groups)} ({self.by}): {listing(groups)}"),
            ("time steps", f"{len(self.steps)} in {self.order}: {listing(self.steps)}")],
            self.distances.drop(columns=["lag_test", "lag_note"], errors="ignore"))


def trajectories(model, time: str, by: Optional[str], data=None, max_degree: int = 3,
                 max_lag: Optional[int] = None,
                 time_order: Optional[Sequence] = None,
                 cluster: Optional[str] = None,
                 step_networks: Optional[StepNetworks] = None, permutations: int = 199,
                 seed: Optional[int] = None) -> Trajectories:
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
        Highest polynomial degree tried by ``fit_poly`` (leave-one-out choice,
        for groups with 3 steps or more; with 2 the line through them, with 1
        a constant: see :attr:`Trajectories.fits`).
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
    permutations : int, default 199
        Permutations of the lag test: each unit's points are given its time
        steps in random order, the group means per step and the lag sweep are
        computed again, and ``lag_p`` is the share (with the observed one) of
        improvements of the best lag over lag 0 as large as the observed one
        (see :attr:`Trajectories.distances`). 0: no test (``lag_p`` NaN; no
        lead or lag is claimed).
    seed : int, optional
        Seed of the permutations; drawn when not given, and kept in
        :attr:`Trajectories.seed` and ``lag_test``. The same seed gives the
        same result.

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
    permutations = whole(permutations, "permutations")
    seed = check("seed", seed)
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
    if permutations and seed is None:
        seed = int(np.random.SeedSequence().generate_state(1)[0])
    shuffled = None
    if permutations and len(coeffs) > 1 and lag_cap > 0:
        shuffled = shuffled_means(state, pts, step_of_row, groups, time, steps, clusters,
                                  list(coeffs), permutations, np.random.default_rng(seed))
    test = (f"permutation of the time steps within units: {permutations} permutations, "
            f"seed {seed}" if permutations else "none")
    distances = pair_distances(means, coeffs, steps, lag_cap, shuffled, test)
    return Trajectories(by, time, means, fits, curves, distances, pts, list(steps),
                        order, cluster, column, seed)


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


def row_labels(state, index: pd.DataFrame, groups: pd.Series,
               clusters: Optional[pd.Series] = None):
    """Of each row of ``index`` (unit columns and time step): its unit key, its unit's
    group and its unit's cluster (None without ``clusters``)."""
    p = state.acc.params
    unit_key = index[p["units"]]
    unit_key = (pd.MultiIndex.from_frame(unit_key) if len(p["units"]) > 1
                else pd.Index(unit_key.iloc[:, 0]))

    def of_row(per_unit: pd.Series):
        return pd.Series(per_unit.to_numpy(), index=state.acc.networks.index) \
            .reindex(unit_key).to_numpy()
    return unit_key, of_row(groups), None if clusters is None else of_row(clusters)


def step_means(state, pts: pd.DataFrame, index: pd.DataFrame, groups: pd.Series, by: str,
               time: str, steps: list, clusters: Optional[pd.Series] = None):
    """Per group and time step (in the order of ``steps``): the step's place on [0, 1],
    the number of units, the mean point; with ``clusters`` (each unit's cluster), the
    number of clusters and the mean of the cluster means."""
    _, group_of_row, cluster_of_row = row_labels(state, index, groups, clusters)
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
    """A polynomial curve per group through its mean points, tabulated: with 3 steps or
    more ``fit_poly``'s (degree by leave-one-out), with 2 the line through them, with 1
    the constant at it (no fit compared: no cv_error or aic)."""
    grid = np.linspace(0.0, 1.0, CURVE_GRID)
    fits, curves, coeffs = [], [], {}
    for g in pd.unique(means.index.get_level_values(0)):
        m = means.loc[g]
        n = len(m)
        fit: dict
        if n == 1:
            fit = {"degree": 0, "basis": "constant", "cv_error": np.nan, "aic": np.nan,
                   "coeffs_x": np.array(m["d1"], dtype=np.float64),
                   "coeffs_y": np.array(m["d2"], dtype=np.float64)}
            how = "not chosen: constant at 1 step"
        else:
            fit = _trajectory.fit_poly(as_arg(m[["d1", "d2"]]), t=as_arg(m["t"]),
                                       max_degree=max_degree)
            if n == 2:      # the line through the two means: leave-one-out had no choice
                fit.update(cv_error=np.nan, aic=np.nan)
                how = "not chosen: line through 2 steps"
            else:           # fit_poly tries degrees 1 … min(max_degree, n − 2)
                how = "leave-one-out" if min(max_degree, n - 2) > 1 else "only degree 1 tried"
        coeffs[g] = (fit["coeffs_x"], fit["coeffs_y"])
        fits.append({by: g, "degree": fit["degree"], "basis": fit["basis"],
                     "cv_error": fit["cv_error"], "aic": fit["aic"], "steps": n,
                     "degree_by": how})
        xy = _trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], grid)
        curves.append(pd.DataFrame({by: g, "t": grid, "d1": xy[:, 0], "d2": xy[:, 1]}))
    fits_df = pd.DataFrame(fits, columns=[by, *FIT_COLUMNS])
    curves_df = (pd.concat(curves, ignore_index=True) if curves
                 else pd.DataFrame(columns=[by, *CURVE_COLUMNS]))
    return fits_df, curves_df, coeffs


def shuffled_means(state, pts: pd.DataFrame, index: pd.DataFrame, groups: pd.Series,
                   time: str, steps: list, clusters: Optional[pd.Series], names: list,
                   permutations: int, rng: np.random.Generator) -> np.ndarray:
    """The groups' (``names``) mean points (d1, d2) per step, as :func:`step_means` takes
    them, after each of ``permutations`` shuffles of every unit's points over its own
    time steps: (permutations, groups, steps, 2), NaN where a group has no mean.

    A unit keeps its steps, so every group (and cluster) keeps its units per step: the
    cells and their counts stay, only the points in them move."""
    unit_key, group_of_row, cluster_of_row = row_labels(state, index, groups, clusters)
    gi = pd.Index(names, dtype=object).get_indexer(pd.Index(group_of_row, dtype=object))
    si = pd.Index(steps, dtype=object).get_indexer(pd.Index(index[time].to_numpy(), dtype=object))
    keep = gi >= 0
    unit = pd.factorize(unit_key)[0][keep]
    order = np.argsort(unit, kind="stable")                 # each unit's rows together
    unit, gi, si = unit[order], gi[keep][order], si[keep][order]
    xy = pts[["d1", "d2"]].to_numpy(np.float64)[keep][order]
    n_steps, n_groups = len(steps), len(names)
    cells = n_groups * n_steps
    inner = None
    if clusters is None:
        cell, n_cells = gi * n_steps + si, cells            # the row's (group, step)
    else:
        ci = pd.factorize(pd.Index(cluster_of_row, dtype=object)[keep])[0][order]
        cell, n_cells = ci * n_steps + si, (ci.max() + 1) * n_steps   # (cluster, step)
        inner = np.bincount(cell, minlength=n_cells).astype(np.float64)
        present = np.flatnonzero(inner)
        group_of_cluster = np.zeros(ci.max() + 1, dtype=np.int64)
        group_of_cluster[ci] = gi
        outer = group_of_cluster[present // n_steps] * n_steps + present % n_steps
    # Units (clusters) per group and step: a unit keeps its steps, so these stay.
    count = np.bincount(cell if inner is None else outer, minlength=cells).astype(np.float64)
    rows = len(xy)
    out = np.empty((permutations, cells, 2))
    block = max(1, SHUFFLE_BLOCK // max(rows, 1))
    with np.errstate(invalid="ignore", divide="ignore"):
        for first in range(0, permutations, block):
            b = min(block, permutations - first)
            # Sorting unit + U(0, 1) keeps every unit's rows in their place, in random order.
            moved = xy[np.argsort(unit + rng.random((b, rows)), axis=1)]
            where = (np.arange(b)[:, None] * n_cells + cell).ravel()
            for d in range(2):
                sums = np.bincount(where, moved[:, :, d].ravel(),
                                   minlength=b * n_cells).reshape(b, n_cells)
                if inner is not None:        # the cluster means first, then their mean
                    cluster_means = sums[:, present] / inner[present]
                    sums = np.bincount((np.arange(b)[:, None] * cells + outer).ravel(),
                                       cluster_means.ravel(),
                                       minlength=b * cells).reshape(b, cells)
                out[first:first + b, :, d] = sums / count
    return out.reshape(permutations, n_groups, n_steps, 2)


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


def shuffled_improvement(xa: np.ndarray, xb: np.ndarray, lags, pairs) -> np.ndarray:
    """Per permutation: the mean distance at lag 0 less the smallest over ``lags`` (the
    candidates, 0 among them) of the paired means; xa, xb: (permutations, steps, 2)."""
    n = xa.shape[1]
    swept = np.empty((len(xa), len(lags)))
    for i, (lag, k) in enumerate(zip(lags, pairs)):
        d = xa[:, lag:] - xb[:, :n - lag] if lag >= 0 else xa[:, :n + lag] - xb[:, -lag:]
        swept[:, i] = np.nansum(np.hypot(d[..., 0], d[..., 1]), axis=1) / k
    return swept[:, list(lags).index(0)] - swept.min(axis=1)


def enough_pairs(pairs, n_steps: int):
    """Which lags rest on enough pairs of steps, the number needed and the rule."""
    need = max(MIN_LAG_PAIRS, math.ceil(n_steps / 2))
    return pairs >= need, need, (f"a lag needs at least {need} pairs of steps with both "
                                 f"group means ({MIN_LAG_PAIRS} and half of the {n_steps} steps)")


def best_lag(lags, means, pairs, n_steps: int, lag_cap: int):
    """The lag of smallest mean distance among those resting on enough pairs, lag 0
    among them (ties: the most negative), its index, and why none is determined ("" when
    one is): a lag ≠ 0 has to be a candidate too."""
    enough, _, rule = enough_pairs(pairs, n_steps)
    if lag_cap == 0:
        return None, "max_lag=0: no lag was swept"
    if not (enough & (lags != 0)).any():
        which = "only lag 0 has them" if enough.any() else "no lag has them"
        return None, f"the data do not determine a lag: {rule}; {which}"
    candidates = np.flatnonzero(enough)
    return int(candidates[np.argmin(means[candidates])]), ""


def shown_p(p: float) -> str:
    """A p-value as the notes print it."""
    return f"{p:.3f}" if p >= 1e-3 else f"{p:.2g}"


def lag_note(ga, gb, lag: int, p: float, edge: bool, tested: str) -> str:
    """What may be said of the lag: a lead or lag only when p < LAG_ALPHA; ``tested``:
    why there is no p ("" when there is one)."""
    if tested or lag == 0 or not p < LAG_ALPHA:
        said = (f"{tested}: no lead or lag is claimed" if tested
                else f"no lead or lag detected (p = {shown_p(p)})")
        return said + (f"; the smallest distance is {EDGE_NOTE}" if edge else "")
    follower, leader = (ga, gb) if lag > 0 else (gb, ga)
    return (f"{follower} follows {leader} by {abs(lag)} step(s) (p = {shown_p(p)})"
            + (f", {EDGE_NOTE}" if edge else ""))


def pair_distances(means: pd.DataFrame, coeffs: dict, steps, lag_cap: int,
                   shuffled: Optional[np.ndarray] = None, test: str = "none") -> pd.DataFrame:
    """Per pair of groups: the distance between their curves, the best lag, its distances
    and its test against lag 0 (``shuffled``: the groups' means per step under the
    permutations, :func:`shuffled_means`; None: no test)."""
    step_no = pd.Series(np.arange(len(steps)), index=pd.Index(steps, dtype=object))
    rows = []
    names = list(coeffs)
    for i, ga in enumerate(names):
        for j, gb in enumerate(names[i + 1:], i + 1):
            (ax, ay), (bx, by) = coeffs[ga], coeffs[gb]
            ma, mb = means.loc[ga], means.loc[gb]
            ma.index, mb.index = ma.index.astype(object), mb.index.astype(object)
            lags, mean_dist, pairs = lag_sweep(ma, mb, step_no, lag_cap)
            at, note = best_lag(lags, mean_dist, pairs, len(steps), lag_cap)
            row = {"group_a": ga, "group_b": gb,
                   "distance": _trajectory.integrated_distance(ax, ay, bx, by),
                   "best_lag": np.nan, "lag_pairs": 0, "lag_distance": np.nan,
                   "sweep_distance": np.nan, "lag_improvement": np.nan, "lag_p": np.nan,
                   "lag_test": "none", "lag_note": note}
            if at is not None:
                lag = int(lags[at])
                fraction = abs(lag) / (len(steps) - 1)
                if lag >= 0:       # a trails b: a follows
                    lagged = _trajectory.lagged_distance(ax, ay, bx, by, fraction)
                else:
                    lagged = _trajectory.lagged_distance(bx, by, ax, ay, fraction)
                row.update(best_lag=float(lag), lag_pairs=int(pairs[at]), lag_distance=lagged,
                           sweep_distance=mean_dist[at])
                enough, need, _ = enough_pairs(pairs, len(steps))
                cand = lags[enough]
                edge = lag != 0 and lag == (cand.max() if lag > 0 else cand.min())
                tested, p = "", np.nan
                if not enough[lags == 0].any():
                    tested = (f"not tested: lag 0 rests on fewer than {need} pairs of steps, "
                              "so no lag can be compared with moving in step")
                else:
                    observed = mean_dist[lags == 0][0] - mean_dist[at]
                    row["lag_improvement"] = observed
                    if shuffled is None:
                        tested = "not calibrated (permutations=0)"
                    else:
                        null = shuffled_improvement(shuffled[:, i], shuffled[:, j], cand,
                                                    pairs[enough])
                        hits = np.count_nonzero(null >= observed - 1e-9 * max(1.0, abs(observed)))
                        p = (1 + hits) / (len(null) + 1)
                        row.update(lag_p=p, lag_test=test)
                row["lag_note"] = lag_note(ga, gb, lag, p, edge, tested)
            rows.append(row)
    return pd.DataFrame(rows, columns=DISTANCE_COLUMNS)
