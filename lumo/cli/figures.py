"""The figures of ``lumo analyze``: the figure forms of the views of an analysis.

Each is registered in :data:`lumo.report.views.VIEWS` with the view it shows
(a figure of a view the report has, like the trajectories, shares its name
and place); :func:`lumo.cli.command.figures_of` draws those that apply, in
order, as ``figures/<name>.<format>``. They live here, not beside the
report's views, because drawing needs :mod:`lumo.plot`, which the report
layer does not import. A render function takes the analysis and the figure
options of the command line (``{}`` for none) and returns the axes it drew on.

A view may draw one figure per group or per pair of groups (more than two
groups compared): its render is a :class:`Several`, which names them for the
analysis at hand; :func:`figure_renders` gives every figure of an analysis
by its file name. Each figure has a caption, :func:`caption`, registered
beside it: what the figure draws, in a sentence or two, for the figure's
legend in a paper.
"""
from __future__ import annotations

import itertools
import re
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np

from ..data.groups import unit_groups
from ..plot import figures as plot
from ..plot.directed import EDGE_LIMIT
from ..report import views
from ..report.views import FIGURE, VIEWS, View
from ..stats.results import Omnibus, Pairwise, TrajectoryResult, WindowSensitivity
from .._util.palette import DIFFERENCE_COLORS, GROUP_COLORS, GROUP_MARKERS, group_styles

__all__ = ["POINTS", "NETWORK", "DIFFERENCE", "GROUP_NETWORKS", "PAIR_DIFFERENCES", "Several",
           "figure_renders", "caption", "captioned", "file_names"]


def compared_many(analysis) -> bool:
    """More than two groups are compared: each has its network, each pair its difference."""
    return analysis.result(Omnibus, Pairwise) is not None


def one_network(analysis) -> bool:
    """No groups are compared: one mean network is shown, of all the units."""
    return not views.compared_two(analysis) and not compared_many(analysis)


# Between the projection and the statistics, as the points and networks are its picture.
POINTS = View("points", 32, views.always)
NETWORK = View("network", 34, one_network)
DIFFERENCE = View("difference", 34, views.compared_two)
# Named for the view; each figure is named for its group or pair (Several).
GROUP_NETWORKS = View("network-<group>", 34, compared_many)
PAIR_DIFFERENCES = View("difference-<a>-vs-<b>", 35, compared_many)


@dataclass(frozen=True)
class Several:
    """The figure form of a view that draws several figures, named for the analysis.

    ``figures(analysis)`` gives (name, render, caption) for each, in order:
    ``render(analysis, options)`` as any figure's, ``caption(analysis,
    options)`` as :func:`caption` gives it. Called as one figure's render, it
    draws the first of them.
    """
    figures: Callable

    def __call__(self, analysis, options: dict):
        return self.figures(analysis)[0][1](analysis, options)


#: A figure's caption by the name of its view (views of one figure each).
CAPTIONS: dict = {}


def captioned(view: View) -> Callable:
    """Register ``caption(analysis, options) -> str`` as the caption of ``view``'s figure."""
    def register(function: Callable) -> Callable:
        CAPTIONS[view.name] = function
        return function

    return register


def figure_renders(analysis) -> list:
    """(file name, render) of every figure of ``analysis``, in their order: the figure
    forms of the views that apply to it, those of a :class:`Several` one per figure."""
    return [(name, render) for name, render, _ in _figures(analysis)]


def caption(name: str, analysis, options: Optional[dict] = None) -> str:
    """What figure ``name`` (a name :func:`figure_renders` gives) of ``analysis`` draws,
    in a sentence or two: its units and groups, its marks and what it leaves out.

    ``options``: the figure options of the command line, as the figure was
    drawn with them (``{}`` or None for none). "" for a figure registered
    without a caption; a :class:`ValueError` for a name the analysis has no
    figure of.
    """
    options = options or {}
    for figure, _, text in _figures(analysis):
        if figure == name:
            return text(analysis, options) if text is not None else ""
    raise ValueError(f"name: no figure {name!r} in this analysis (it has "
                     f"{', '.join(n for n, _, _ in _figures(analysis))})")


def _figures(analysis) -> list:
    out = []
    for entry in VIEWS.of(FIGURE, analysis):
        if isinstance(entry.render, Several):
            out.extend(entry.render.figures(analysis))
        else:
            out.append((entry.name, entry.render, CAPTIONS.get(entry.name)))
    return out


def file_names(values) -> list:
    """A name for a file of each of ``values``, in order: ASCII letters, digits, '-' and
    '_' kept, every other character made '_'; a name given already gets '_2', '_3', …
    (the first of them keeps it)."""
    names: list = []
    for value in values:
        base = re.sub(r"[^A-Za-z0-9_-]", "_", str(value)) or "_"
        name, k = base, 1
        while name in names:
            k += 1
            name = f"{base}_{k}"
        names.append(name)
    return names


def _dims(options: dict) -> tuple:
    return tuple(options.get("plot_dims", ("d1", "d2")))


def _min_share(options: dict):
    return options.get("min_share")


# ---------------------------------------------------------------- the figures
@VIEWS.register(POINTS, FIGURE)
def points_figure(result, options: dict):
    return plot.points(result.model, by=options.get("by") or result.by, dims=_dims(options),
                       pyplot=False, labels=options.get("labels", False))


@VIEWS.register(NETWORK, FIGURE)
def network_figure(result, options: dict):
    return plot.network(result.model, dims=_dims(options), min_share=_min_share(options),
                        pyplot=False)


@VIEWS.register(DIFFERENCE, FIGURE)
def difference_figure(result, options: dict):
    return plot.network(result.model, by=result.by, difference=result.groups,
                        dims=_dims(options), min_share=_min_share(options), pyplot=False)


def _group_network(group) -> Callable:
    def render(result, options: dict):
        return plot.network(result.model, by=result.by, group=group, dims=_dims(options),
                            min_share=_min_share(options), pyplot=False)
    return render


def _pair_difference(a, b) -> Callable:
    def render(result, options: dict):
        return plot.network(result.model, by=result.by, difference=(a, b),
                            dims=_dims(options), min_share=_min_share(options), pyplot=False)
    return render


def group_networks(analysis) -> list:
    """``network-<group>``: the mean network of each group compared, in their order."""
    return [(f"network-{name}", _group_network(g),
             lambda a, options, g=g: _network_caption(a, options, group=g))
            for g, name in zip(analysis.groups, file_names(analysis.groups))]


def pair_differences(analysis) -> list:
    """``difference-<a>-vs-<b>``: the difference of the mean networks of every pair of the
    groups compared, a before b in the groups' order."""
    named = dict(zip(analysis.groups, file_names(analysis.groups)))
    pairs = list(itertools.combinations(analysis.groups, 2))
    names = file_names(f"difference-{named[a]}-vs-{named[b]}" for a, b in pairs)
    return [(name, _pair_difference(a, b),
             lambda an, options, pair=(a, b): _network_caption(an, options, difference=pair))
            for name, (a, b) in zip(names, pairs)]


VIEWS.add(GROUP_NETWORKS, FIGURE, Several(group_networks))
VIEWS.add(PAIR_DIFFERENCES, FIGURE, Several(pair_differences))


@VIEWS.register(views.TRAJECTORIES, FIGURE)
def trajectories_figure(result, options: dict):
    return plot.trajectories(result.model, result=result.result(TrajectoryResult).table,
                             dims=_dims(options),
                             pyplot=False)


# Each dimension against time, after the trajectories in the space.
OVER_TIME = View("over-time", 91, views.holds(TrajectoryResult))


@VIEWS.register(OVER_TIME, FIGURE)
def over_time_figure(result, options: dict):
    return plot.over_time(result.model, result=result.result(TrajectoryResult).table,
                          dims=_dims(options), pyplot=False)


# The comparison's effect on d1 against the window length.
@VIEWS.register(views.SENSITIVITY, FIGURE)
def sensitivity_figure(result, options: dict):
    return plot.window_sensitivity(result.result(WindowSensitivity).table, pyplot=False)


# ---------------------------------------------------------------- their captions
# The palette in words, for captions read without the figure's colours at hand.
COLOUR_NAMES = dict(zip(GROUP_COLORS, ["blue", "orange", "bluish green", "vermilion",
                                       "sky blue", "reddish purple", "yellow", "black"]))
COLOUR_NAMES.update(zip(DIFFERENCE_COLORS, ["purple", "orange"]))
MARKER_NAMES = dict(zip(GROUP_MARKERS, ["circles", "squares", "triangles", "diamonds",
                                        "downward triangles", "plus signs", "crosses",
                                        "hexagons"]))


def _count(n: int, what: str) -> str:
    return f"{n:,} {what}" + ("" if n == 1 else "s")


def _space_words(model, dims) -> str:
    """The plane a figure shows: its two dimensions and the variance each holds."""
    def one(d):
        share = model.variance_explained.get(d, np.nan)
        return f"{d} ({share:.1%} of the variance)" if np.isfinite(share) else d

    x, y = dims
    return f"the projected space, {one(x)} across and {one(y)} up at the same scale"


def _n(units, g) -> str:
    return f"n = {int((units == g).sum()):,}"


def _key_words(model, by, with_markers: bool = True) -> str:
    """Each group of ``by`` as the figures draw it: "blue circles: A (n = 8), …"."""
    units = unit_groups(model.units, by)
    return ", ".join(f"{COLOUR_NAMES.get(st['color'], st['color'])}"
                     + (f" {MARKER_NAMES.get(st['marker'], 'markers')}" if with_markers else "")
                     + f": {g} ({_n(units, g)})" for g, st in group_styles(units).items())


@captioned(POINTS)
def points_caption(analysis, options: dict) -> str:
    model, by = analysis.model, options.get("by") or analysis.by
    units = _count(len(model.points), "unit")
    if by is None:
        text = f"Each of {units} as a point in {_space_words(model, _dims(options))}."
    else:
        text = (f"Each of {units} as a point in {_space_words(model, _dims(options))}, by "
                f"{by} ({_key_words(model, by)}). Each group's mean is the larger marker "
                "with a black edge, the cross of bars through it the 95% t confidence "
                "interval of the mean on each axis (none for a group of one unit)")
        text += ";" if options.get("labels") else "."
    if options.get("labels"):
        text += (" units are named where there is room, the farthest from the centre first,"
                 " and the legend says how many are not.")
    return text


def _left_out_words(summary) -> str:
    """What a network figure leaves out, as a sentence ("" for nothing)."""
    parts = []
    if summary.weak:
        parts.append(f"{summary.weak:,} of the {summary.total:,} connections, weaker than "
                     f"{summary.min_share:.0%} of the strongest")
    if summary.capped:
        parts.append(f"the {summary.capped:,} connections weaker than the strongest "
                     f"{EDGE_LIMIT}")
    if summary.zero:
        parts.append(f"{summary.zero:,} connections of weight 0")
    text = f" Left out: {'; '.join(parts)}." if parts else \
        f" All {summary.total:,} connections are drawn."
    if summary.faint:
        whose = "its" if summary.faint == 1 else "their"
        text += (f" {_count(summary.faint, 'code')} with none of {whose} connections drawn: "
                 "small grey circles, unlabelled.")
    if summary.apart:
        text += (f" Without any connection, drawn apart under the network: "
                 f"{', '.join(summary.apart)}.")
    return text


def _network_caption(analysis, options: dict, group=None, difference=None) -> str:
    model, by, dims = analysis.model, analysis.by, _dims(options)
    summary = plot.network_summary(model, by=by, group=group, difference=difference,
                                   dims=dims, min_share=_min_share(options))
    units = unit_groups(model.units, by) if by is not None else None
    if difference is not None:
        a, b = difference
        what = (f"Difference of the mean networks of {by} = {a} ({_n(units, a)}) and {b} "
                f"({_n(units, b)}), {a} − {b}")
        weight = (f"the absolute difference of the mean normalized weights, "
                  f"{COLOUR_NAMES[DIFFERENCE_COLORS[0]]} where stronger in {a}, "
                  f"{COLOUR_NAMES[DIFFERENCE_COLORS[1]]} where stronger in {b}")
        marks = "the markers with a black edge the two groups' mean points"
    else:
        what = (f"Mean network of the units of {by} = {group} ({_n(units, group)})"
                if group is not None else
                f"Mean network of all {_count(len(model.points), 'unit')}")
        weight = "the mean normalized weight"
        marks = "the marker with a black edge their mean point"
    lines = ("each arrow A → B has its head at the response B and a width and opacity "
             f"proportional to {weight}; a node's area is its self-connection A → A"
             if summary.directed else
             f"line width and opacity are proportional to {weight}")
    return (f"{what}, at the codes' node positions in {_space_words(model, dims)}: {lines}; "
            f"grey points are the units, {marks}." + _left_out_words(summary))


@captioned(NETWORK)
def network_caption(analysis, options: dict) -> str:
    return _network_caption(analysis, options)


@captioned(DIFFERENCE)
def difference_caption(analysis, options: dict) -> str:
    return _network_caption(analysis, options, difference=tuple(analysis.groups))


@captioned(views.TRAJECTORIES)
def trajectories_caption(analysis, options: dict) -> str:
    traj = analysis.result(TrajectoryResult).table
    model, dims = analysis.model, _dims(options)
    if analysis.by is not None:
        who = f"each group of {analysis.by} ({_key_words(model, analysis.by, False)})"
    else:
        who = f"all {_count(len(model.points), 'unit')}"
    mean = ("the mean of its clusters' mean points" if getattr(traj, "cluster", None)
            else "its units' mean point")
    line = ("the polynomial curve fitted to its means" if tuple(dims) == ("d1", "d2")
            else "the path through its means")
    return (f"Trajectory of {who} over {traj.time} in {_space_words(model, dims)}: at each "
            f"{traj.time}, numbered, {mean} and the cross of bars of its 95% t confidence "
            f"interval on each axis (none for a step of one unit); each group's line, in its "
            f"colour and style, is {line}.")


@captioned(OVER_TIME)
def over_time_caption(analysis, options: dict) -> str:
    traj = analysis.result(TrajectoryResult).table
    dims = _dims(options)
    who = (f"each group of {analysis.by} ({_key_words(analysis.model, analysis.by, False)})"
           if analysis.by is not None else "all units")
    line = ("the polynomial curve fitted to its means" if set(dims) <= {"d1", "d2"}
            else "the path through its means")
    return (f"{' and '.join(dims)} against {traj.time}, one panel each, for {who}: at each "
            f"{traj.time} the group's mean position with the bars of its 95% t confidence "
            f"interval (none for a step of one unit); the line is {line}, steps evenly spaced "
            "as the curves were fitted.")


@captioned(views.SENSITIVITY)
def sensitivity_caption(analysis, options: dict) -> str:
    table = analysis.result(WindowSensitivity).table
    if "mean_diff" in table:
        return ("The difference of the group means on d1 (mean_b − mean_a) at each window "
                "length, with its 95% interval; a filled marker where the comparison's valid "
                "test gives p below 0.05. The reference window is the run's own.")
    return ("The variance d1 explains at each window length, and the Procrustes agreement of "
            "the units' points with the reference window's.")
