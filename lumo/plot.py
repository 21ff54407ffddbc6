"""Pictures of a model (matplotlib). Every function takes ``ax=`` and returns the Axes.

- :func:`points` — units in the projected space, by group, with group means
  and confidence intervals;
- :func:`network` — a unit's network, a group's mean network, or the
  difference of two groups' mean networks, drawn at the model's node
  positions;
- :func:`trajectories` — group mean points over time and their fitted curves.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional

import numpy as np
import pandas as pd

from ._arrays import connection_pairs
from .groups import group_mask, group_value, unit_groups
from .plot_directed import draw_directed

__all__ = ["points", "network", "trajectories", "group_colors"]

PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2",
           "#17becf", "#bcbd22", "#7f7f7f"]


def _axes(ax):
    if ax is None:
        import matplotlib.pyplot as plt
        _, ax = plt.subplots(figsize=(6.4, 5.6), constrained_layout=True)
    return ax


def group_colors(values) -> dict:
    """A colour per group value (sorted order), the same in every picture."""
    groups = sorted(pd.unique(pd.Series(values).dropna()), key=lambda v: (str(type(v)), v))
    return {g: PALETTE[i % len(PALETTE)] for i, g in enumerate(groups)}


def _label(model, d: str) -> str:
    share = model.variance_explained.get(d, np.nan)
    return f"{d} ({share:.1%} of variance)" if np.isfinite(share) else d


def _frame_axes(ax, model, dims):
    ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    ax.set_xlabel(_label(model, dims[0]))
    ax.set_ylabel(_label(model, dims[1]))


def points(model, by: Optional[str] = None, ax=None, dims=("d1", "d2"), conf_level=0.95,
           labels: bool = False):
    """Units as points, coloured by group, with each group's mean and confidence interval.

    Parameters
    ----------
    model : Model
    by : str, optional
        A unit attribute; without it all units are one group.
    ax : matplotlib Axes, optional
    dims : pair of str, default ("d1", "d2")
    conf_level : float, default 0.95
        Level of the intervals drawn around the group means.
    labels : bool, default False
        Write each unit's name beside its point.

    Returns
    -------
    matplotlib.axes.Axes
    """
    ax = _axes(ax)
    x, y = dims
    pts = model.points
    groups = pd.Series(unit_groups(model.units, by).to_numpy(), index=pts.index)
    colors = group_colors(groups)
    for g, color in colors.items():
        sel = (groups == g).to_numpy()
        ax.scatter(pts[x][sel], pts[y][sel], s=30, color=color, alpha=0.6,
                   label=f"{g} (n = {sel.sum()})", edgecolor="none")
    if by is not None:
        iv = model.intervals(by, conf_level=conf_level)
        for g, color in colors.items():
            mx, my = iv.loc[(g, x)], iv.loc[(g, y)]
            xerr = [[mx["mean"] - mx["ci_lower"]], [mx["ci_upper"] - mx["mean"]]]
            yerr = [[my["mean"] - my["ci_lower"]], [my["ci_upper"] - my["mean"]]]
            ax.errorbar(mx["mean"], my["mean"], xerr=np.nan_to_num(xerr),
                        yerr=np.nan_to_num(yerr), fmt="s", ms=9, color=color, mec="black",
                        capsize=5, lw=2, zorder=4)
        ax.set_title(f"Units by {by}: group means with {conf_level:.0%} confidence intervals")
    else:
        ax.set_title("Units in the projected space")
    if labels:
        for key, (px, py) in zip(pts.index, pts[[x, y]].to_numpy()):
            ax.annotate(str(key), (px, py), textcoords="offset points", xytext=(3, 3),
                        fontsize=7, color="0.3")
    _frame_axes(ax, model, dims)
    ax.legend(loc="best", fontsize=8)
    return ax


@dataclass
class NetworkView:
    """What :func:`network` draws: a weight per connection and how to show it."""
    weights: np.ndarray
    edge_colors: list
    title: str
    # (position, colour, name) of the points marked: the unit's or the groups' means.
    marks: list = field(default_factory=list)
    # Legend entries (colour, label) for edge colours that carry meaning.
    legend: list = field(default_factory=list)


def network_view(model, unit=None, by=None, group=None, difference=None,
                 dims=("d1", "d2")) -> NetworkView:
    """The weights, colours and marks of a unit's, a group's or a difference network."""
    if sum(v is not None for v in (unit, group, difference)) > 1:
        raise ValueError("network: give at most one of unit=, group= or difference=")
    if (group is not None or difference is not None) and by is None:
        raise ValueError("network: group= and difference= need by= (the unit attribute)")
    nets, pts = model.normalized, model.points
    cols = [pts.columns.get_loc(d) for d in dims]

    def mean_point(mask):
        return pts.to_numpy()[mask][:, cols].mean(axis=0)

    if unit is not None:
        if unit not in nets.index:
            raise ValueError(f"unit: {unit!r} is not a unit of the model")
        weights = nets.loc[unit].to_numpy(dtype=float).ravel()
        return NetworkView(weights, [PALETTE[0]] * len(weights), f"Network of {unit}",
                           [(pts.loc[unit, list(dims)].to_numpy(dtype=float).ravel(),
                             PALETTE[0], str(unit))])
    if difference is None:
        if group is None:
            mask = np.ones(len(nets), dtype=bool)
            color, title = PALETTE[0], f"Mean network of all {len(nets)} units"
            name = "all units"
        else:
            value = group_value(model.units, by, group)
            mask = group_mask(model.units, by, value)
            color = group_colors(model.units[by])[value]
            title, name = f"Mean network of {by} = {value} (n = {mask.sum()})", str(value)
        weights = nets.to_numpy()[mask].mean(axis=0)
        return NetworkView(weights, [color] * len(weights), title,
                           [(mean_point(mask), color, name)])
    a, b = (group_value(model.units, by, g) for g in difference)
    ma, mb = group_mask(model.units, by, a), group_mask(model.units, by, b)
    colors = group_colors(model.units[by])
    weights = nets.to_numpy()[ma].mean(axis=0) - nets.to_numpy()[mb].mean(axis=0)
    return NetworkView(weights, [colors[a] if w >= 0 else colors[b] for w in weights],
                       f"Difference of mean networks: {a} − {b} ({by})",
                       [(mean_point(ma), colors[a], str(a)), (mean_point(mb), colors[b], str(b))],
                       [(colors[g], f"stronger in {g}") for g in (a, b)])


def network(model, unit=None, by=None, group=None, difference=None, ax=None,
            dims=("d1", "d2"), max_width: float = 8.0, min_share: float = 0.0,
            show_points: bool = True):
    """A network drawn at the model's node positions; line width ∝ weight.

    Give at most one of (none: the mean network of all units):

    unit : a unit's key (an index value of ``model.points``)
        That unit's normalized network, with its point.
    group : a value of ``by``
        The mean normalized network of that group of units, with its mean point.
    difference : (a, b), values of ``by``
        Group a's mean network minus group b's: each connection in the colour
        of the group where it is stronger.

    Other parameters
    ----------------
    by : str
        The unit attribute whose groups ``group`` and ``difference`` name.
    ax : matplotlib Axes, optional
    dims : pair of str
    max_width : float
        Line width of the strongest connection.
    min_share : float
        Leave out connections weaker than this share of the strongest.
    show_points : bool
        Draw the units' points (and the unit's or groups' mean points) faintly.

    A directed model is drawn by :func:`lumo.plot_directed.draw_directed`:
    an arrow toward the response for each direction, self-connections as
    node sizes.

    Returns
    -------
    matplotlib.axes.Axes
    """
    view = network_view(model, unit=unit, by=by, group=group, difference=difference, dims=dims)
    ax = _axes(ax)
    if model.acc.directed:
        draw_directed(ax, model, view, dims, max_width, min_share, show_points)
        _frame_axes(ax, model, dims)
    else:
        draw_network(ax, model, view, dims, max_width, min_share, show_points)
    return ax


def draw_network(ax, model, view: NetworkView, dims, max_width: float, min_share: float,
                 show_points: bool) -> None:
    """Draw a :class:`NetworkView` at the node positions of ``model``."""
    from matplotlib.collections import LineCollection
    x, y = dims
    pts = model.points
    pos = model.node_positions[[x, y]].to_numpy()
    pair = connection_pairs(len(model.node_positions))
    strength = np.abs(view.weights)
    top = strength.max() if strength.size and strength.max() > 0 else 1.0
    keep = strength > min_share * top
    order = np.argsort(strength[keep])          # strongest drawn last, on top
    segs = np.stack([pos[pair[:, 0]], pos[pair[:, 1]]], axis=1)[keep][order]
    lines = LineCollection(segs, linewidths=(strength[keep] / top * max_width)[order],
                           colors=np.array(view.edge_colors, dtype=object)[keep][order],
                           alpha=0.75, capstyle="round", zorder=2)
    ax.add_collection(lines)
    if show_points:
        ax.scatter(pts[x], pts[y], s=10, color="0.75", zorder=1, edgecolor="none")
        for (mx, my), color, name in view.marks:
            ax.scatter([mx], [my], s=90, marker="s", color=color, edgecolor="black", zorder=5)
    ax.scatter(pos[:, 0], pos[:, 1], s=60, color="white", edgecolor="0.2", zorder=3)
    for code, (px, py) in zip(model.node_positions.index, pos):
        ax.annotate(str(code), (px, py), textcoords="offset points", xytext=(6, 4),
                    fontsize=9, zorder=6,
                    bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.7))
    if view.legend:
        from matplotlib.lines import Line2D
        handles = [Line2D([0], [0], color=c, lw=3, label=label) for c, label in view.legend]
        ax.legend(handles=handles, loc="best", fontsize=8)
    ax.set_title(view.title)
    _frame_axes(ax, model, dims)
    ax.autoscale_view()
    ax.margins(0.08)


def trajectories(model, time: Optional[str] = None, by: Optional[str] = None, ax=None,
                 result=None, data=None):
    """Group mean points over time (numbered by step) and their fitted curves.

    Parameters
    ----------
    model : Model
    time, by : str
        As for :meth:`Model.trajectories` (not needed when ``result`` is given).
    ax : matplotlib Axes, optional
    result : Trajectories, optional
        A result of :meth:`Model.trajectories`, to draw without computing it again.
    data : DataFrame, optional
        The coded lines, for a model loaded from files.

    Returns
    -------
    matplotlib.axes.Axes
    """
    if result is None:
        if time is None or by is None:
            raise ValueError("trajectories: give time= and by=, or result=")
        result = model.trajectories(time, by, data=data)
    ax = _axes(ax)
    colors = group_colors(result.means.index.get_level_values(0))
    for g, color in colors.items():
        m = result.means.loc[g]
        curve = result.curves[result.curves[result.by] == g]
        if len(curve):
            ax.plot(curve["d1"], curve["d2"], color=color, lw=2.2, label=f"{g} (fitted)")
            xy = curve[["d1", "d2"]].to_numpy()
            ax.annotate("", xy=xy[-1], xytext=xy[-6],
                        arrowprops=dict(arrowstyle="-|>", color=color, lw=2))
        ax.scatter(m["d1"], m["d2"], color=color, edgecolor="black", zorder=3, s=36)
        for step, (px, py) in zip(m.index, m[["d1", "d2"]].to_numpy()):
            ax.annotate(str(step), (px, py), textcoords="offset points", xytext=(5, 4),
                        fontsize=8, color=color)
    ax.set_title(f"Mean trajectories by {result.by} over {result.time}")
    _frame_axes(ax, model, ("d1", "d2"))
    ax.legend(loc="best", fontsize=8)
    return ax
