"""Group trajectories over time: each unit's point per time step, the group
means per step, polynomial curves fitted to them, and the distances and
leader–follower lags between groups."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional

import numpy as np
import pandas as pd

from _lumo import trajectory as _trajectory

from . import data as _data
from ._arrays import as_arg
from .accumulation import accumulate
from .groups import unit_groups
from .state import project
from .stats import state_of
from .validation import ArgumentError, whole

__all__ = ["trajectories", "Trajectories"]

# Points on [0, 1] at which the fitted curves are tabulated.
CURVE_GRID = 101


@dataclass(eq=False)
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


def trajectories(model, time: str, by: Optional[str], data=None, max_degree: int = 3,
                 max_lag: Optional[int] = None) -> Trajectories:
    """Group trajectories over time steps, fitted curves, distances and lags.

    Each unit's lines are accumulated again per time step (with the model's
    accumulation parameters, windows still running through whole
    conversations), projected into the model's space, and averaged per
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
    by = by if by is not None else "group"
    pts, step_of_row = step_points(state, data, time)
    means, steps = step_means(state, pts, step_of_row, groups, by, time)
    fits, curves, coeffs = curve_fits(means, by, max_degree)
    lag_cap = len(steps) - 1 if max_lag is None else max_lag
    distances = pair_distances(means, coeffs, steps, lag_cap)
    return Trajectories(by, time, means, fits, curves, distances, pts, coeffs)


def step_points(state, data, time: str):
    """Every unit's point at every time step, and the step of each row."""
    p = state.acc.params
    if time in p["units"]:
        raise ArgumentError("time", f"column {time!r} is a unit column")
    _data.check_columns_exist(data.columns, [time], "time")
    per_step = accumulate(data, units=p["units"] + [time], conversation=p["conversation"],
                          codes=p["codes"], window=p["window"], model=p["model"],
                          alpha=p["alpha"], weighted=p["weighted"])
    pts = project(state, per_step)
    return pts, pts.index.to_frame(index=False)


def step_means(state, pts: pd.DataFrame, index: pd.DataFrame, groups: pd.Series, by: str,
               time: str):
    """Per group and time step: the step's place on [0, 1], the number of units, the mean point."""
    p = state.acc.params
    unit_key = index[p["units"]]
    unit_key = (pd.MultiIndex.from_frame(unit_key) if len(p["units"]) > 1
                else pd.Index(unit_key.iloc[:, 0]))
    group_of_row = pd.Series(groups.to_numpy(), index=state.acc.networks.index) \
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
    return means, steps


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
    fits_df = pd.DataFrame(fits, columns=[by, "degree", "basis", "cv_error", "aic", "steps"])
    curves_df = (pd.concat(curves, ignore_index=True) if curves
                 else pd.DataFrame(columns=[by, "t", "d1", "d2"]))
    return fits_df, curves_df, coeffs


def pair_distances(means: pd.DataFrame, coeffs: dict, steps, lag_cap: int) -> pd.DataFrame:
    """Per pair of groups: the distance between their curves, the best lag and its distances."""
    step_no = pd.Series(np.arange(len(steps), dtype=float), index=steps)
    rows = []
    names = list(coeffs)
    for i, ga in enumerate(names):
        for gb in names[i + 1:]:
            (ax, ay), (bx, by) = coeffs[ga], coeffs[gb]
            ma, mb = means.loc[ga], means.loc[gb]
            sweep = _trajectory.sweep_signed_turn_lags(
                as_arg(ma[["d1", "d2"]]), as_arg(mb[["d1", "d2"]]),
                as_arg(step_no.reindex(ma.index)), as_arg(step_no.reindex(mb.index)),
                max_lag=max(lag_cap, 0))
            lag = int(sweep["best_lag"])
            fraction = abs(lag) / (len(steps) - 1) if len(steps) > 1 else 0.0
            if lag >= 0:       # a trails b: a follows
                lagged = _trajectory.lagged_distance(ax, ay, bx, by, fraction)
            else:
                lagged = _trajectory.lagged_distance(bx, by, ax, ay, fraction)
            rows.append({"group_a": ga, "group_b": gb,
                         "distance": _trajectory.integrated_distance(ax, ay, bx, by),
                         "best_lag": lag, "lag_distance": lagged,
                         "sweep_distance": sweep["min_mean_distance"]})
    return pd.DataFrame(rows, columns=["group_a", "group_b", "distance", "best_lag",
                                       "lag_distance", "sweep_distance"])
