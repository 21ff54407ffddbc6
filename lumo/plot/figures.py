"""Pictures of a model (matplotlib). Every function takes ``ax=`` and returns the Axes.

- :func:`points` — units in the projected space, by group, with group means
  and confidence intervals;
- :func:`network` — a unit's network, a group's mean network, or the
  difference of two groups' mean networks, drawn at the model's node
  positions;
- :func:`trajectories` — group mean points over time, with their intervals
  and fitted curves.

Every picture in the model space has the same scale on both axes (distances
between points and node positions are what the pictures show), uses the
colour-blind-safe group palette of :mod:`lumo._util.palette` with a marker and line
style per group, explains every mark in its legend and keeps text at 8 pt or
more. Without ``ax=`` a figure sized for a journal column is made: 3.5 inches
wide for points and trajectories, 7 inches for networks, as tall as the data
need; through pyplot (to show), or with ``pyplot=False`` a figure of its own
for files, laid out once at its final size.
"""
from __future__ import annotations

import contextlib
import functools
import importlib
import warnings
from dataclasses import dataclass, field
from typing import Optional

import numpy as np
import pandas as pd

from _lumo import modeling

from .._util.arrays import as_arg, connection_pairs, directed_pairs
from .._util.background import in_background
from ..data.groups import group_mask, group_value, unit_groups
from .directed import draw_directed, shown_connections
from .labels import place_labels, settle, wrap_text
from .._util.palette import (COLUMN_WIDTH, DIFFERENCE_COLORS, GROUP_COLORS, GROUP_MARKERS, PAGE_WIDTH,
                      STYLE, group_colors, group_styles)
from ..stats.inference import SmallGroupWarning
from .._util.validation import ArgumentError, ArgumentTypeError, flag, fraction

__all__ = ["points", "network", "trajectories", "over_time", "window_sensitivity", "network_summary", "NetworkSummary",
           "group_colors", "unit_label", "style", "preload", "MAX_LABELS"]

# The most units points(labels=True) names. Those that find room are named, the
# farthest from the centre first; at 300 units a column-wide figure has room for a
# handful, and each still takes its search for a spot (~1 s for 300, 4 s for 1,000).
MAX_LABELS = 300

NODE_PT = 3.5           # radius of a code's node, points
POINT_PT = 2.0          # radius of a unit's point, points
MEAN_PT = 4.0           # radius of a group's mean marker, points
EDGE_MIN_ALPHA = 0.25   # opacity of the weakest connection drawn (the strongest: 0.95)
# The default threshold of a network: none up to this many connections, else
# the first of these shares that leaves at most three connections per code.
AUTO_ALL_EDGES = 66
AUTO_SHARES = (0.05, 0.1, 0.2, 0.3, 0.5)
# Code labels steer clear of the strongest this many connections only (a 60-code
# network drawn whole has 1,770): beyond, the weaker lines are faint, and the
# placement's work would grow with the square of the codes.
LABEL_LINES = 2000


def preload():
    """Import what figures for files need (matplotlib's Figure, the Agg canvas) on a thread.

    That import is about half a second of interpreter work. The command line
    starts it before its numerical steps, which mostly run without holding the
    interpreter, so that its figures find matplotlib loaded. A failure is left
    to the figures' own import, which raises it where it is reported.

    Returns
    -------
    threading.Thread
        The thread importing (a daemon: it does not hold up an exit).
    """
    def load():
        for name in ("matplotlib.figure", "matplotlib.backends.backend_agg"):
            importlib.import_module(name)

    return in_background(load, "lumo-preload-matplotlib")


@contextlib.contextmanager
def style():
    """The text sizes and line widths of every picture, as a matplotlib ``rc_context``
    (also for saving: it keeps SVG text as text and embeds TrueType fonts in PDF).

    Interactive mode is left as the context leaves it: in a notebook, pyplot's
    first figure loads the inline backend inside the context and turns
    interactive mode on, and restoring the earlier settings would turn it off
    again, so that no later figure (lumo's or the user's own) would show.
    """
    import matplotlib
    with matplotlib.rc_context(STYLE):
        try:
            yield
        finally:
            interactive = matplotlib.is_interactive()
    matplotlib.interactive(interactive)


def _fit_height(ax, alone: bool) -> None:
    """Make the figure as tall as the data need at equal scale (its width kept).

    Ends with the figure laid out at that height: a figure for files (``alone``,
    made without a layout engine) around its one Axes here
    (:func:`_lay_out_alone`), any other by its layout engine
    (:func:`lumo.plot.labels.settle`).
    """
    fig = ax.figure
    if alone:
        room = _decorations(ax)
        width = fig.get_figwidth() - room[0] - room[1]
        height = fig.get_figheight() - room[2] - room[3]
    else:
        settle(ax)
        box = ax.get_position()
        width, height = box.width * fig.get_figwidth(), box.height * fig.get_figheight()
    mx, my = ax.margins()
    lim = ax.dataLim
    if width > 0 and np.isfinite([lim.width, lim.height]).all() and lim.width > 0:
        ratio = float(np.clip(lim.height * (1 + 2 * my) / (lim.width * (1 + 2 * mx)), 0.5, 1.6))
        fig.set_figheight(max(fig.get_figheight() + width * ratio - height, 1.5))
        # The view from the data again: the aspect at the first size widened one axis,
        # and at the fitted size it would only widen the other.
        ax.autoscale_view()
    if alone:
        _lay_out_alone(ax, room)
    else:
        settle(ax)


def _decorations(ax) -> np.ndarray:
    """The room (inches) an Axes' ticks, labels, title and legend take beyond its box.

    Left, right, bottom and top, each with the padding a constrained layout
    keeps around them; measured at the Axes' current place, as that layout
    measures them (titles and axis labels do not widen it).
    """
    import matplotlib
    fig = ax.figure
    w, h = fig.get_size_inches()
    pos = ax.get_position(original=True)
    tight = ax.get_tightbbox(_measurer(fig), for_layout_only=True) \
        .transformed(fig.transFigure.inverted())
    w_pad = matplotlib.rcParams["figure.constrained_layout.w_pad"]
    h_pad = matplotlib.rcParams["figure.constrained_layout.h_pad"]
    return np.array([(pos.x0 - tight.x0) * w + w_pad, (tight.x1 - pos.x1) * w + w_pad,
                     (pos.y0 - tight.y0) * h + h_pad, (tight.y1 - pos.y1) * h + h_pad])


def _measurer(fig):
    """A renderer to measure the text of a figure for files with, as its canvas draws it.

    Text extents depend on the resolution only. The canvas's own renderer holds
    a pixel buffer of the figure's size (11 MB for a wide figure at 300 dpi),
    made anew at every size the figure passes through while it is laid out and
    kept by the texts measured with it: the figure would hold two. The canvas
    makes its own once, when it is drawn at the final size.
    """
    return _small_renderer(fig.dpi)


@functools.lru_cache(maxsize=4)
def _small_renderer(dpi: float):
    # One per resolution: the text sizes it measured are kept with it.
    from matplotlib.backends.backend_agg import RendererAgg
    return RendererAgg(1, 1, dpi)


def _lay_out_alone(ax, room=None) -> None:
    """Place the one Axes of a figure for files as a constrained layout would.

    That engine measures every Axes twice a pass, and fitting the height takes
    two passes. One Axes alone needs one measure to be put near its final place
    (``room``, if just measured) and one there, with the tick labels it is
    drawn with. Where the view was then made exact (:func:`_exact_aspect`), its tick
    labels moved a little: measured once more.
    """
    _place(ax, _decorations(ax) if room is None else room)
    if _place(ax, _decorations(ax)):
        _place(ax, _decorations(ax))


def _place(ax, room) -> bool:
    """Put an Axes ``room`` (inches: left, right, bottom, top) in from its figure's edges;
    whether its view then had to be made exact (:func:`_exact_aspect`)."""
    w, h = ax.figure.get_size_inches()
    left, right, bottom, top = room
    ax.set_position([left / w, bottom / h, 1 - (left + right) / w, 1 - (bottom + top) / h])
    ax.set_in_layout(True)      # set_position takes it out of a layout engine set later
    ax.apply_aspect()
    return _exact_aspect(ax)


def _exact_aspect(ax) -> bool:
    """Widen the view of an equal-scale Axes to the exact aspect of its box.

    Matplotlib leaves a view within half a percent of its box's aspect as it
    is: laid out again (a longer legend, tick labels of another width), the
    scales of the two axes differed by up to that much. Whether it was widened
    (by more than a millionth).
    """
    if ax.get_aspect() != 1.0:
        return False
    box = ax.get_window_extent()
    (x0, x1), (y0, y1) = sorted(ax.get_xlim()), sorted(ax.get_ylim())
    if min(box.width, box.height, x1 - x0, y1 - y0) <= 0:
        return False
    per_x, per_y = box.width / (x1 - x0), box.height / (y1 - y0)
    if abs(per_x / per_y - 1) < 1e-6:
        return False
    if per_x > per_y:
        half = box.width / per_y / 2
        ax.set_xbound((x0 + x1) / 2 - half, (x0 + x1) / 2 + half)
    else:
        half = box.height / per_x / 2
        ax.set_ybound((y0 + y1) / 2 - half, (y0 + y1) / 2 + half)
    return True


def _axes(ax, width: float, height: float, pyplot: bool):
    if ax is not None:
        return ax
    if pyplot:
        import matplotlib.pyplot as plt
        _, ax = plt.subplots(figsize=(width, height), layout="constrained")
        return ax
    # Outside pyplot: no backend to pick, nothing kept open after the figure is dropped.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    # No layout engine (whatever matplotlibrc says): the one Axes is placed once, at
    # the final size (_lay_out_alone), and saving does not work the layout out again.
    fig = Figure(figsize=(width, height))
    fig.set_layout_engine("none")
    FigureCanvasAgg(fig)
    return fig.add_subplot()


def _check_dims(model, dims) -> tuple:
    if not isinstance(dims, str) and not hasattr(dims, "__len__"):
        raise ArgumentTypeError("dims", f"expected two dimensions such as ('d1', 'd2'), got "
                                        f"{dims!r}")
    if isinstance(dims, str) or len(dims) != 2:
        raise ArgumentError("dims", f"expected two dimensions such as ('d1', 'd2'), got "
                                    f"{dims!r}")
    missing = [d for d in dims if d not in model.points.columns]
    if missing or dims[0] == dims[1]:
        raise ArgumentError("dims", f"expected two different dimensions of the model ("
                                    f"{', '.join(model.points.columns)}), got {tuple(dims)!r}")
    return tuple(dims)


def _label(model, d: str) -> str:
    share = model.variance_explained.get(d, np.nan)
    return f"{d} ({share:.1%} of variance)" if np.isfinite(share) else d


def _frame_axes(ax, model, dims):
    ax.axhline(0, color="0.85", lw=0.6, zorder=0)
    ax.axvline(0, color="0.85", lw=0.6, zorder=0)
    ax.set_xlabel(_label(model, dims[0]))
    ax.set_ylabel(_label(model, dims[1]))
    ax.locator_params(nbins=5)
    # Distances are the message: one unit is as long on both axes.
    ax.set_aspect("equal", adjustable="datalim")


def _legend_below(ax, handles, ncol: int = 1):
    """A legend under the axes, clear of the tick labels and the axis title."""
    from matplotlib.transforms import offset_copy
    below = offset_copy(ax.transAxes, fig=ax.figure, y=-30, units="points")
    return ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 0.0),
                     bbox_transform=below, ncol=ncol, handlelength=2.4, columnspacing=1.2,
                     borderaxespad=0.0)


def _legend_right(ax, handles, **options):
    return ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.02, 1.0),
                     borderaxespad=0.0, handlelength=2.4, **options)


def _edge_pad(fig) -> float:
    """The space (pixels) text keeps from a figure's edges: a constrained layout's."""
    import matplotlib
    return matplotlib.rcParams["figure.constrained_layout.w_pad"] * fig.dpi


def _fit_title(ax) -> None:
    """Break the title into lines no wider than its figure (less the edges' padding).

    A layout makes room for a title's height only, centring it over its Axes
    whatever its width: a long one (two groups' names, a legend beside the
    Axes) ran off the figure's edge. Done before the layout, which then makes
    room for the lines; :func:`_title_inside` then keeps them on the figure.
    """
    fig, title = ax.figure, ax.title
    if title.get_text():
        room = fig.bbox.width - 2 * _edge_pad(fig)
        title.set_text(wrap_text(title.get_text(), room, _measurer(fig),
                                 title.get_fontproperties()))


def _title_inside(ax) -> None:
    """Move the title along its Axes, once the figure is laid out, as far as it takes to
    lie on the figure: centred over the Axes where it fits, else against the edge."""
    fig, title = ax.figure, ax.title
    if not title.get_text():
        return
    box = title.get_window_extent(_measurer(fig))
    pad = _edge_pad(fig)
    shift = max(pad - box.x0, 0.0) or min(fig.bbox.width - pad - box.x1, 0.0)
    if shift and ax.bbox.width > 0:
        title.set_x(title.get_position()[0] + shift / ax.bbox.width)


def _label_or_note(ax, place, total: int, note, with_note, lay_out, anchors) -> list:
    """The labels ``place()`` puts; when some find no room, a note of how many in the legend.

    ``note(left)`` gives the note's text, ``with_note(text)`` draws the legend
    again with it and ``lay_out()`` lays the figure out around that legend.
    The note's lines and width are the same whatever the count it gives, so
    the labels stay as they are where the Axes only moved (its size, view
    and the ``anchors``' places on it kept, to a tenth of a point: labels
    keep 0.8 pt apart); else they are placed again where it now is.
    """
    labels = place()
    if len(labels) == total:
        return labels

    def frame():
        corner = np.array(ax.get_window_extent().bounds)
        at = ax.transData.transform(anchors) - corner[:2] if len(anchors) else np.empty(0)
        return np.concatenate([corner[2:], np.ravel(at)])

    before = frame()
    with_note(note(total - len(labels)))
    lay_out()
    if not np.allclose(before, frame(), rtol=0, atol=0.1 * ax.figure.dpi / 72):
        for text in labels:
            text.remove()
        labels = place()
        ax.get_legend().get_texts()[-1].set_text(note(total - len(labels)))
    return labels


def _codes_apart(ax, codes) -> None:
    """The codes without any connection in a network, in a grey row under the Axes.

    Their node positions place them by networks they take no part in here;
    drawn there they would read as part of this one. The row follows the x
    axis' label wherever the layout puts it, and counts in the layout.
    """
    if not len(codes):
        return
    fig = ax.figure
    from matplotlib.font_manager import FontProperties
    # About as wide as the Axes at most, so that the row does not widen the layout.
    text = "codes without any connection (drawn apart):\n" + wrap_text(
        "   ".join(f"\u25cb {c}" for c in codes), 0.5 * fig.bbox.width, _measurer(fig),
        FontProperties(size=8), separator="   ")
    ax.annotate(text, (0.5, 0.0), xycoords=ax.xaxis.label, xytext=(0, -4),
                textcoords="offset points", ha="center", va="top", fontsize=8, color="0.45",
                annotation_clip=False)


def _no_handle(label: str):
    """A legend line of text only (a note)."""
    from matplotlib.patches import Rectangle
    return Rectangle((0, 0), 0, 0, fill=False, edgecolor="none", label=label)


def unit_label(key, drop: tuple = ()) -> str:
    """A unit's name for a picture: its key's values joined by " · ".

    ``drop`` gives positions of the key left out (a group already shown by
    colour), unless that would leave nothing.
    """
    if not isinstance(key, tuple):
        return str(key)
    kept = [v for i, v in enumerate(key) if i not in drop] or list(key)
    return " · ".join(map(str, kept))


def _quiet_intervals(model, by, conf_level):
    # A one-unit group is said on the figure; its warning would repeat the analysis's.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SmallGroupWarning)
        return model.intervals(by, conf_level=conf_level)


def points(model, by: Optional[str] = None, ax=None, dims=("d1", "d2"), conf_level=0.95,
           labels: bool = False, means: bool = True, pyplot: bool = True):
    """Units as points, by group, with each group's mean and confidence interval.

    Each group has its colour (Okabe–Ito) and marker; a group's mean is the
    larger marker with a black edge, and its bars are the t interval of the
    mean on each axis. A group of one unit has no interval: its mean is drawn
    without bars and the legend says so.

    Parameters
    ----------
    model : Model
    by : str, optional
        A unit attribute (at most 8 groups); without it all units are one group.
    ax : matplotlib Axes, optional
    dims : pair of str, default ("d1", "d2")
    conf_level : float, default 0.95
        Level of the intervals drawn around the group means.
    labels : bool, default False
        Write each unit's name beside its point (its key's values joined by
        " · ", without the ``by`` value the colour already shows); for at most
        :data:`MAX_LABELS` units. Names keep inside the Axes, off the points,
        the means and each other; when not all find room, the units farthest
        from the centre are named first and the legend says how many are not.
    means : bool, default True
        With ``by``: draw each group's mean and interval.
    pyplot : bool, default True
        Without ``ax``: make the figure through pyplot (shown by ``plt.show()``
        and in notebooks). False makes a figure pyplot does not hold, for
        files: laid out at its final size, and not again when saved.

    Returns
    -------
    matplotlib.axes.Axes
    """
    from matplotlib.lines import Line2D
    dims = _check_dims(model, dims)
    labels, means = flag(labels, "labels"), flag(means, "means")
    pyplot = flag(pyplot, "pyplot")
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    x, y = dims
    pts = model.points
    if labels and len(pts) > MAX_LABELS:
        raise ArgumentError("labels", f"{len(pts):,} units are too many to name in one figure "
                                      f"(at most {MAX_LABELS}); draw them without labels, or "
                                      "name a few with lumo.plot.labels.place_labels")
    groups = pd.Series(unit_groups(model.units, by).to_numpy(), index=pts.index)
    styles = group_styles(groups)
    with style():
        own = ax is None
        ax = _axes(ax, COLUMN_WIDTH, COLUMN_WIDTH, pyplot)
        handles = []
        for g, st in styles.items():
            sel = (groups == g).to_numpy()
            ax.scatter(pts[x][sel], pts[y][sel], s=(2 * POINT_PT) ** 2, color=st["color"],
                       marker=st["marker"], alpha=0.75, edgecolor="white", linewidth=0.3,
                       zorder=2)
            name = f"{g} (n = {sel.sum():,})" if by is not None else f"units (n = {sel.sum():,})"
            handles.append(Line2D([], [], ls="none", marker=st["marker"], color=st["color"],
                                  ms=2 * POINT_PT + 1, label=name))
        mean_at = []
        if by is not None and means:
            iv = _quiet_intervals(model, by, conf_level)
            single = []
            for (g, st), handle in zip(styles.items(), handles):
                mx, my = iv.loc[(g, x)], iv.loc[(g, y)]
                mean_at.append((mx["mean"], my["mean"]))
                lows = np.array([mx["ci_lower"], my["ci_lower"]])
                if np.all(np.isfinite(lows)):
                    bars = ax.errorbar(mx["mean"], my["mean"],
                                       xerr=[[mx["mean"] - mx["ci_lower"]],
                                             [mx["ci_upper"] - mx["mean"]]],
                                       yerr=[[my["mean"] - my["ci_lower"]],
                                             [my["ci_upper"] - my["mean"]]],
                                       fmt="none", ecolor=st["color"], elinewidth=1.2,
                                       capsize=2.5, capthick=1.2, zorder=4)
                    for lines in bars.lines[2]:
                        lines.set_linestyle(st["linestyle"])
                else:
                    single.append(g)
                    handle.set_label(f"{g} (n = 1): mean without interval")
                ax.scatter([mx["mean"]], [my["mean"]], s=(2 * MEAN_PT) ** 2, color=st["color"],
                           marker=st["marker"], edgecolor="black", linewidth=0.8, zorder=5)
            handles.append(Line2D([], [], color="black", marker="o", ms=2 * MEAN_PT,
                                  mfc="white", mec="black", lw=1.2,
                                  label=f"group mean ± {conf_level:.0%} CI (t, per axis)"))
            if single:
                handles.append(_no_handle("a group of one unit has no interval"))
            ax.set_title(f"Units by {by}")
        else:
            ax.set_title("Units in the projected space")
        _frame_axes(ax, model, dims)
        _legend_below(ax, handles, ncol=1)
        if own:
            _fit_title(ax)
            _fit_height(ax, alone=not pyplot)
        if labels:
            drop = tuple(i for i, n in enumerate(pts.index.names) if by is not None and n == by)
            at = pts[[x, y]].to_numpy(dtype=float)
            names = [unit_label(k, drop) for k in pts.index]

            def place() -> list:
                # Inside the Axes, clear of the ticks, the axis labels, the title and
                # the legend; when not all fit, the units farthest from the centre
                # (the extremes a reader looks for) are named first.
                return place_labels(ax, at, names, marker_pt=POINT_PT + 0.5,
                                    obstacles=np.array(mean_at).reshape(-1, 2),
                                    obstacle_pt=MEAN_PT, color="0.25", settled=True,
                                    priority=np.hypot(*(at - at.mean(axis=0)).T),
                                    renderer=_measurer(ax.figure))

            if not own:
                settle(ax)
            _label_or_note(ax, place, len(names),
                           lambda left: _unnamed_units_note(left, len(names)),
                           lambda text: _legend_below(ax, handles + [_no_handle(text)], ncol=1),
                           lambda: _fit_height(ax, alone=not pyplot) if own else settle(ax),
                           at)
        if own:
            _title_inside(ax)
    return ax


def _unnamed_units_note(left: int, units: int) -> str:
    """The legend's note on units left without a label for lack of room."""
    return (f"not labelled for lack of room: {left} of {units} units\n"
            "(the farthest from the centre labelled first)")


@dataclass
class NetworkView:
    """What :func:`network` draws: a weight per connection and how to show it."""
    weights: np.ndarray
    edge_colors: list
    title: str
    # (position, colour, marker, name) of the points marked: the unit's or the groups' means.
    marks: list = field(default_factory=list)
    # Legend entries (colour, label) for edge colours that carry meaning.
    legend: list = field(default_factory=list)
    # What an edge's width measures, for the width scale.
    scale_title: str = "connection weight"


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
        name = unit_label(unit)
        return NetworkView(weights, [GROUP_COLORS[0]] * len(weights), f"Network of {name}",
                           [(pts.loc[unit, list(dims)].to_numpy(dtype=float).ravel(),
                             GROUP_COLORS[0], GROUP_MARKERS[0], f"point of {name}")],
                           scale_title="normalized weight")
    if difference is None:
        if group is None:
            mask = np.ones(len(nets), dtype=bool)
            color, marker = GROUP_COLORS[0], GROUP_MARKERS[0]
            title, name = f"Mean network of all {len(nets)} units", "mean of all units"
        else:
            value = group_value(model.units, by, group)
            mask = group_mask(model.units, by, value)
            st = group_styles(model.units[by])[value]
            color, marker = st["color"], st["marker"]
            title, name = f"Mean network of {by} = {value} (n = {mask.sum():,})", f"{value} mean"
        weights = nets.to_numpy()[mask].mean(axis=0)
        return NetworkView(weights, [color] * len(weights), title,
                           [(mean_point(mask), color, marker, name)],
                           scale_title="mean normalized weight")
    if isinstance(difference, (str, bytes)) or len(difference) != 2:
        raise ArgumentError("difference", f"expected two groups (a, b), got {difference!r}")
    a, b = (group_value(model.units, by, g) for g in difference)
    if a == b:
        raise ArgumentError("difference", f"expected two different groups, got {a!r} twice")
    ma, mb = group_mask(model.units, by, a), group_mask(model.units, by, b)
    styles = group_styles(model.units[by])
    weights = nets.to_numpy()[ma].mean(axis=0) - nets.to_numpy()[mb].mean(axis=0)
    stronger_a, stronger_b = DIFFERENCE_COLORS
    return NetworkView(weights, [stronger_a if w >= 0 else stronger_b for w in weights],
                       f"Difference of mean networks: {a} − {b} ({by})",
                       [(mean_point(m), styles[g]["color"], styles[g]["marker"],
                         f"{g} mean (n = {m.sum():,})") for g, m in ((a, ma), (b, mb))],
                       [(stronger_a, f"stronger in {a}"), (stronger_b, f"stronger in {b}")],
                       scale_title="difference of mean weights")


def network(model, unit=None, by=None, group=None, difference=None, ax=None,
            dims=("d1", "d2"), max_width: float = 4.0, min_share: Optional[float] = None,
            show_points: bool = True, node_sizes: bool = False, pyplot: bool = True):
    """A network drawn at the model's node positions; line width and opacity ∝ weight.

    Give at most one of (none: the mean network of all units):

    unit : a unit's key (an index value of ``model.points``)
        That unit's normalized network, with its point.
    group : a value of ``by``
        The mean normalized network of that group of units, with its mean point.
    difference : (a, b), values of ``by``
        Group a's mean network minus group b's: each connection in the colour
        of the group where it is stronger (a pair of colours of its own,
        distinct from the group colours).

    The legend gives the width scale (in the network's weights), the
    meaning of every mark, and how many connections are not drawn. Each code
    is named beside its node, clear of the other names and the nodes; when
    not every name finds room, the codes of most weighted degree are named
    first and the legend says how many are not. A code without any
    connection in the network is not drawn at its node position but named in
    a grey row under the network. A long title is broken into lines that
    stay on the figure.

    Other parameters
    ----------------
    by : str
        The unit attribute whose groups ``group`` and ``difference`` name.
    ax : matplotlib Axes, optional
    dims : pair of str
    max_width : float
        Line width (points) of the strongest connection.
    min_share : float in [0, 1), optional
        Leave out connections weaker than this share of the strongest (and
        those of weight 0); the legend says how many. By default every
        connection is drawn when there are at most 66 (12 codes); with more,
        the smallest of 5 %, 10 %, 20 %, 30 % or 50 % that leaves at most
        three connections per code. Codes without a connection drawn are
        shown small and grey, without a label.
    show_points : bool
        Draw the units' points faintly and the unit's or groups' mean points.
    node_sizes : bool
        Size each code's node by its weighted degree in the network drawn
        (the sum of its connections' weights, absolute for a difference),
        how much the code takes part in that network.
    pyplot : bool, default True
        Without ``ax``: make the figure through pyplot (shown by ``plt.show()``
        and in notebooks). False makes a figure pyplot does not hold, for
        files: laid out at its final size, and not again when saved.

    A directed model is drawn by :func:`lumo.plot.directed.draw_directed`:
    an arrow toward the response for each direction, self-connections as
    node sizes.

    Returns
    -------
    matplotlib.axes.Axes
    """
    dims = _check_dims(model, dims)
    view = network_view(model, unit=unit, by=by, group=group, difference=difference, dims=dims)
    pyplot = flag(pyplot, "pyplot")
    with style():
        own = ax is None
        ax = _axes(ax, PAGE_WIDTH, PAGE_WIDTH * 0.7, pyplot)
        if model.acc.directed:
            # Directed pictures cap the arrows drawn themselves; no share by default.
            share = 0.0 if min_share is None else \
                fraction(min_share, "min_share", open_low=False, open_high=True)
            _draw_directed_network(ax, model, view, dims, max_width, share, show_points,
                                   fit_height=own, alone=not pyplot)
        else:
            draw_network(ax, model, view, dims, max_width, min_share, show_points,
                         node_sizes=node_sizes, fit_height=own, alone=not pyplot)
    return ax


def _draw_directed_network(ax, model, view: NetworkView, dims, max_width: float,
                           min_share: float, show_points: bool, fit_height: bool,
                           alone: bool) -> None:
    """A directed network (:func:`lumo.plot.directed.draw_directed`) framed, laid out and
    its codes labelled as :func:`draw_network` does an undirected one."""
    drawn = draw_directed(ax, model, view, dims, max_width, min_share, show_points)
    pos = model.node_positions[list(dims)].to_numpy(dtype=float)
    codes = np.array([str(c) for c in model.node_positions.index], dtype=object)
    ax.set_title(drawn.title)
    _frame_axes(ax, model, dims)
    if (~drawn.apart).any():
        ax.update_datalim(pos[~drawn.apart])
    ax.autoscale_view()
    ax.margins(0.1)
    # Spaced for the node-size marker, taller than a line of text.
    legend = dict(labelspacing=1.1)
    _legend_right(ax, drawn.handles, **legend)
    _codes_apart(ax, codes[drawn.apart])
    if fit_height:
        _fit_title(ax)
        _fit_height(ax, alone)
    on = ~drawn.apart
    marks = np.array([m[0] for m in view.marks] if show_points else []).reshape(-1, 2)
    _name_codes(ax, drawn.handles, pos[on], codes[on], drawn.radius[on], drawn.degree[on],
                marks, drawn.arcs, fit_height, alone, obstacle_pt=drawn.mark_pt, **legend)
    if fit_height:
        _title_inside(ax)


def _kept(strength: np.ndarray, n_codes: int, min_share: Optional[float]) -> tuple:
    """The share of the strongest an undirected network draws (``min_share``, or the
    default of :func:`auto_share`), the strongest's weight, and which connections it draws."""
    min_share = auto_share(strength, n_codes) if min_share is None else \
        fraction(min_share, "min_share", open_low=False, open_high=True)
    top = strength.max() if strength.size and strength.max() > 0 else 1.0
    return min_share, top, (strength > 0) & (strength >= min_share * top)


@dataclass(frozen=True)
class NetworkSummary:
    """What :func:`network` draws of a network and what it leaves out, in numbers.

    ``min_share``: the share of the strongest connection below which
    connections are left out; ``drawn`` of ``total`` connections are drawn
    (self-connections of a directed network, drawn as node sizes, not
    counted); ``weak``: left out as weaker than that share; ``zero``: of weight
    0; ``capped``: strong enough, but beyond the directed network's
    :data:`lumo.plot.directed.EDGE_LIMIT`; ``apart``: the codes without any
    connection, drawn apart under the network; ``faint``: codes with
    connections, none of them drawn (shown small, unlabelled).
    """
    title: str
    directed: bool
    min_share: float
    drawn: int
    total: int
    weak: int
    zero: int
    capped: int
    apart: tuple
    faint: int


def network_summary(model, unit=None, by=None, group=None, difference=None,
                    dims=("d1", "d2"), min_share: Optional[float] = None) -> NetworkSummary:
    """What :func:`network` with these arguments draws and leaves out (nothing drawn)."""
    dims = _check_dims(model, dims)
    view = network_view(model, unit=unit, by=by, group=group, difference=difference, dims=dims)
    codes = [str(c) for c in model.node_positions.index]
    n = len(codes)
    if model.acc.directed:
        share = 0.0 if min_share is None else \
            fraction(min_share, "min_share", open_low=False, open_high=True)
        strength, top, shown, capped = shown_connections(view.weights, share)
        pairs = directed_pairs(n)
        between = pairs[:, 0] != pairs[:, 1]
        touching = np.zeros(n)
        np.add.at(touching, pairs[:, 0], np.abs(view.weights))
        np.add.at(touching, pairs[:, 1], np.abs(view.weights))
        zero = int((between & (strength == 0)).sum())
        weak = int(between.sum()) - zero - len(shown) - capped
        return NetworkSummary("Directed: " + view.title, True, share, len(shown),
                              int(between.sum()), weak, zero, capped,
                              tuple(c for c, t in zip(codes, touching) if t == 0), 0)
    strength = np.abs(view.weights)
    share, top, keep = _kept(strength, n, min_share)
    pair = connection_pairs(n)
    degree, drawn = np.zeros(n), np.zeros(n, dtype=bool)
    np.add.at(degree, pair[:, 0], strength)
    np.add.at(degree, pair[:, 1], strength)
    drawn[pair[keep].ravel()] = True
    zero = int((strength == 0).sum())
    return NetworkSummary(view.title, False, share, int(keep.sum()), len(keep),
                          len(keep) - int(keep.sum()) - zero, zero, 0,
                          tuple(c for c, d in zip(codes, degree) if d == 0),
                          int((~drawn & (degree > 0)).sum()))


def _nice(value: float) -> float:
    """``value`` rounded down to one significant digit of 1, 2 or 5."""
    if value <= 0 or not np.isfinite(value):
        return value
    power = 10.0 ** np.floor(np.log10(value))
    return max(m for m in (1.0, 2.0, 5.0, 10.0) if m * power <= value * (1 + 1e-9)) * power


def auto_share(strength: np.ndarray, n_codes: int) -> float:
    """The threshold :func:`network` uses when none is given (see there)."""
    if len(strength) <= AUTO_ALL_EDGES:
        return 0.0
    top = strength.max() if strength.size and strength.max() > 0 else 1.0
    for share in AUTO_SHARES:
        if int((strength >= share * top).sum()) <= 3 * n_codes:
            return share
    return AUTO_SHARES[-1]


def draw_network(ax, model, view: NetworkView, dims, max_width: float,
                 min_share: Optional[float], show_points: bool,
                 node_sizes: bool = False, fit_height: bool = False,
                 alone: bool = False) -> None:
    """Draw a :class:`NetworkView` at the node positions of ``model``.

    ``fit_height``: the figure is the network's own, to be made as tall as the
    data need; ``alone``: one made for files, without a layout engine.
    """
    from matplotlib.collections import LineCollection
    from matplotlib.colors import to_rgba
    from matplotlib.lines import Line2D
    show_points, node_sizes = flag(show_points, "show_points"), flag(node_sizes, "node_sizes")
    x, y = dims
    pts = model.points
    pos = model.node_positions[[x, y]].to_numpy(dtype=float)
    codes = np.array([str(c) for c in model.node_positions.index], dtype=object)
    pair = connection_pairs(len(model.node_positions))
    strength = np.abs(view.weights)
    min_share, top, keep = _kept(strength, len(pos), min_share)
    order = np.argsort(strength[keep], kind="stable")      # strongest drawn last, on top
    share = (strength[keep] / top)[order]
    segs = np.stack([pos[pair[:, 0]], pos[pair[:, 1]]], axis=1)[keep][order]
    # One RGBA row per line, converted once per colour: a list of tuples is converted
    # one by one (a fifth of a second for the 44,850 lines of 300 codes).
    kinds: dict = {}
    which = [kinds.setdefault(c, len(kinds))
             for c in np.array(view.edge_colors, dtype=object)[keep][order]]
    colors = np.array([to_rgba(c) for c in kinds]).reshape(-1, 4)[which]
    colors[:, 3] = EDGE_MIN_ALPHA + (0.95 - EDGE_MIN_ALPHA) * share
    ax.add_collection(LineCollection(segs, linewidths=np.maximum(share * max_width, 0.3),
                                     colors=colors, capstyle="round", zorder=2))
    handles = []
    if show_points:
        # An edge of the face's colour and no width looks like no edge, and lets Agg
        # stamp one cached marker per point instead of drawing each as a path.
        ax.scatter(pts[x], pts[y], s=(2 * 1.3) ** 2, color="0.6", zorder=1, edgecolor="face",
                   linewidth=0)
        handles.append(Line2D([], [], ls="none", marker="o", ms=2.6, color="0.6",
                              label=f"units' points (n = {len(pts):,})"))
        for (mx, my), color, marker, name in view.marks:
            ax.scatter([mx], [my], s=(2 * MEAN_PT) ** 2, marker=marker, color=color,
                       edgecolor="black", linewidth=0.8, zorder=5)
            handles.append(Line2D([], [], ls="none", marker=marker, ms=2 * MEAN_PT, color=color,
                                  mec="black", mew=0.8, label=name))
    # Weighted degree: the sum of a code's connections' (absolute) weights.
    degree = np.zeros(len(pos))
    np.add.at(degree, pair[:, 0], strength)
    np.add.at(degree, pair[:, 1], strength)
    if node_sizes:
        radius = NODE_PT * (0.4 + 1.2 * np.sqrt(degree / degree.max())) if degree.max() > 0 \
            else np.full(len(pos), NODE_PT)
    else:
        radius = np.full(len(pos), NODE_PT)
    drawn = np.zeros(len(pos), dtype=bool)
    drawn[pair[keep].ravel()] = True
    # A code of no connection at all is drawn apart; of the others, every one is
    # labelled when every connection is drawn, else only those in the picture.
    apart = degree == 0
    named = (drawn if (~keep).any() else np.ones(len(pos), dtype=bool)) & ~apart
    faint = ~named & ~apart
    ax.scatter(pos[named, 0], pos[named, 1], s=(2 * radius[named]) ** 2, color="white",
               edgecolor="0.15", linewidth=0.8, zorder=3)
    handles.append(Line2D([], [], ls="none", marker="o", ms=2 * NODE_PT, mfc="white",
                          mec="0.15", mew=0.8,
                          label="code (node position)" + (", size: weighted degree"
                                                          if node_sizes else "")))
    if faint.any():
        ax.scatter(pos[faint, 0], pos[faint, 1], s=(2 * 1.8) ** 2, color="white",
                   edgecolor="0.55", linewidth=0.6, zorder=3)
        handles.append(Line2D([], [], ls="none", marker="o", ms=3.6, mfc="white", mec="0.55",
                              mew=0.6,
                              label=f"code without a connection drawn\n"
                                    f"({faint.sum()}, unlabelled)"))
    for color, label in view.legend:
        handles.append(Line2D([], [], color=color, lw=2.5, label=label))
    sample_color = DIFFERENCE_COLORS[0] if view.legend else view.edge_colors[0] \
        if len(view.edge_colors) else "black"
    floor = max(min_share, 0.2)
    scale = sorted({max(_nice(top * f), float(f"{min_share * top:.2g}"))
                    for f in (1.0, (1.0 + floor) / 2, floor)}, reverse=True)
    handles.append(_no_handle(f"{view.scale_title} (line width):"))
    for v in scale:
        s = v / top
        handles.append(Line2D([], [], lw=max(s * max_width, 0.3),
                              color=to_rgba("0.3" if view.legend else sample_color,
                                            EDGE_MIN_ALPHA + (0.95 - EDGE_MIN_ALPHA) * s),
                              label=f"{v:.2g}"))
    hidden = int((~keep).sum())
    if hidden:
        why = (f"weaker than {min_share:.0%}\nof the strongest" if min_share > 0
               else "of weight 0")
        handles.append(_no_handle(f"not drawn: {hidden} of {len(keep)}\nconnections {why}"))
    ax.set_title(view.title)
    _frame_axes(ax, model, dims)
    ax.update_datalim(pos[~apart] if (~apart).any() else pos)
    ax.autoscale_view()
    ax.margins(0.06)
    _legend_right(ax, handles)
    _codes_apart(ax, codes[apart])
    if fit_height:
        _fit_title(ax)
        _fit_height(ax, alone)
    marks = [m[0] for m in view.marks] if show_points else []
    _name_codes(ax, handles, pos[named], codes[named], radius[named], degree[named],
                np.array(marks + list(pos[faint])).reshape(-1, 2), segs[-LABEL_LINES:],
                fit_height, alone)
    if fit_height:
        _title_inside(ax)


def _name_codes(ax, handles, at, names, radius, degree, obstacles, segments,
                fit_height: bool, alone: bool, obstacle_pt: float = MEAN_PT,
                **legend) -> list:
    """Label the codes at ``at`` (data coordinates), those of most weighted degree first,
    clear of each other, the nodes, the ``obstacles`` (marks, faint nodes) and, where they
    can, the ``segments`` (the strongest last); the legend says how many find no room."""
    def place() -> list:
        return place_labels(ax, at, list(names), marker_pt=radius, obstacles=obstacles,
                            obstacle_pt=obstacle_pt, segments=segments, zorder=6,
                            settled=True, priority=degree, renderer=_measurer(ax.figure))

    if not fit_height:
        settle(ax)
    return _label_or_note(
        ax, place, len(names), lambda left: _unlabelled_note(left, len(names)),
        lambda text: _legend_right(ax, handles + [_no_handle(text)], **legend),
        lambda: _lay_out_alone(ax) if fit_height and alone else settle(ax), at)


def _unlabelled_note(left: int, named: int) -> str:
    """The legend's note on codes left without a label for lack of room."""
    return (f"not labelled for lack of room:\n{left} of {named} codes, the strongest\n"
            "(weighted degree) labelled first")


def _trajectories_of(model, result, time, by, data, name: str):
    """The trajectories a figure draws: ``result``, else those of ``time`` and ``by``."""
    if result is not None:
        return result
    if time is None or by is None:
        raise ValueError(f"{name}: give time= and by=, or result=")
    return model.trajectories(time, by, data=data)


def over_time(model, time: Optional[str] = None, by: Optional[str] = None, result=None,
              data=None, dims=("d1", "d2"), conf_level: float = 0.95, pyplot: bool = True):
    """Each dimension against time: per group, its mean position at every step with the t
    interval of the mean, and the fitted curve (d1 and d2) or the path through the means.

    One panel per dimension of ``dims``, stacked, sharing the time axis (steps
    evenly spaced, as the curves are fitted). Arguments as for
    :func:`trajectories`.

    Returns
    -------
    matplotlib.axes.Axes
        The lowest panel (``.figure`` holds them all).
    """
    from matplotlib.lines import Line2D
    dims = _check_dims(model, dims)
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    pyplot = flag(pyplot, "pyplot")
    result = _trajectories_of(model, result, time, by, data, "over_time")
    styles = group_styles(result.means.index.get_level_values(0))
    ci = step_intervals(model, result, dims, conf_level)
    with style():
        size = (COLUMN_WIDTH, 0.62 * COLUMN_WIDTH * len(dims))
        if pyplot:
            import matplotlib.pyplot as plt
            fig, axes = plt.subplots(len(dims), 1, figsize=size, sharex=True,
                                     layout="constrained")
        else:
            from matplotlib.backends.backend_agg import FigureCanvasAgg
            from matplotlib.figure import Figure
            fig = Figure(figsize=size, layout="constrained")
            FigureCanvasAgg(fig)
            axes = fig.subplots(len(dims), 1, sharex=True)
        axes = np.atleast_1d(axes)
        steps: dict = {}
        handles = []
        for ax, d in zip(axes, dims):
            for g, st in styles.items():
                m = result.means.loc[g]
                color, ls = st["color"], st["linestyle"]
                t = m["t"].to_numpy(dtype=float)
                steps.update(zip(t.tolist(), (str(s) for s in m.index)))
                if d in result.curves.columns:
                    curve = result.curves[result.curves[result.by] == g]
                    ax.plot(curve["t"], curve[d], color=color, ls=ls, lw=1.4, zorder=3)
                else:
                    ax.plot(t, m[d], color=color, ls=ls, lw=1.4, zorder=3)
                lo = ci.loc[[(g, s) for s in m.index]]
                mean = m[d].to_numpy(dtype=float)
                has = np.isfinite(lo[f"{d}_lower"].to_numpy())
                if has.any():
                    ax.errorbar(t[has], mean[has],
                                yerr=[mean[has] - lo[f"{d}_lower"].to_numpy()[has],
                                      lo[f"{d}_upper"].to_numpy()[has] - mean[has]],
                                fmt="none", ecolor=color, elinewidth=0.7, alpha=0.7,
                                capsize=1.5, zorder=2)
                ax.scatter(t, mean, color=color, marker=st["marker"], edgecolor="black",
                           linewidth=0.6, s=(2 * 2.6) ** 2, zorder=4)
                if d == dims[0]:
                    handles.append(Line2D([], [], color=color, ls=ls, lw=1.4,
                                          marker=st["marker"], mec="black", mew=0.6, ms=5.2,
                                          label=str(g)))
            ax.axhline(0.0, color="0.8", lw=0.6, zorder=1)
            share = model.variance_explained.get(d)
            ax.set_ylabel(f"{d}" + (f" ({share:.1%} of variance)" if share == share else ""))
        order = sorted(steps)
        axes[-1].set_xticks(order, [steps[t] for t in order])
        axes[-1].set_xlabel(str(result.time))
        axes[0].set_title(f"{', '.join(dims)} over {result.time} by {result.by}")
        fig.legend(handles=handles, loc="outside lower center", ncol=min(4, len(handles)),
                   frameon=False, fontsize=8)
    return axes[-1]


def window_sensitivity(table: pd.DataFrame, dimension: str = "d1", ax=None,
                       alpha: float = 0.05, pyplot: bool = True):
    """The comparison's effect on ``dimension`` against the window length, from a table of
    :func:`lumo.sensitivity`: the mean difference with its interval, filled where ``p`` is
    below ``alpha``; without a comparison, the variance explained and the agreement of the
    points with the reference window.

    Returns
    -------
    matplotlib.axes.Axes
    """
    from matplotlib.lines import Line2D
    rows = table[table["dimension"] == dimension]
    labels = ["all" if w == "whole conversation" else str(w) for w in rows["window"]]
    x = np.arange(len(rows))
    with style():
        ax = _axes(ax, COLUMN_WIDTH, 0.7 * COLUMN_WIDTH, pyplot)
        color = GROUP_COLORS[0]
        if "mean_diff" in rows:
            y = rows["mean_diff"].to_numpy(float)
            lo, hi = rows["diff_lower"].to_numpy(float), rows["diff_upper"].to_numpy(float)
            ax.errorbar(x, y, yerr=[y - lo, hi - y], fmt="none", ecolor=color, elinewidth=1,
                        capsize=2.5, zorder=2)
            found = (rows["p"] < alpha).to_numpy()
            ax.scatter(x[found], y[found], color=color, edgecolor="black", s=30, zorder=3)
            ax.scatter(x[~found], y[~found], facecolor="white", edgecolor=color, s=30,
                       zorder=3)
            ax.axhline(0.0, color="0.7", lw=0.7, zorder=1)
            ax.set_ylabel(f"mean difference on {dimension}")
            handles = [Line2D([], [], ls="", marker="o", color=color, mec="black",
                              label=f"p below {alpha:g}"),
                       Line2D([], [], ls="", marker="o", mfc="white", color=color,
                              label=f"p {alpha:g} or above"),
                       _no_handle("bars: 95% CI")]
        else:
            ax.plot(x, rows["variance_explained"], marker="o", color=color,
                    label=f"variance explained by {dimension}")
            ax.plot(x, rows["points_agreement"], marker="s", color=GROUP_COLORS[1],
                    ls="--", label="agreement of the points")
            ax.set_ylim(0, 1.05)
            handles = ax.get_legend_handles_labels()[0]
        ax.set_xticks(x, labels)
        ax.set_xlabel("window (lines; all: the whole conversation)")
        ax.set_title(f"Sensitivity to the window ({dimension})")
        ax.legend(handles=handles, fontsize=7, frameon=False, loc="best")
        if ax.figure.get_layout_engine() is None or not pyplot:
            ax.figure.set_layout_engine("constrained")
    return ax


def step_intervals(model, result, dims, conf_level: float) -> pd.DataFrame:
    """Per (group, time step): the t interval of the mean on each of ``dims``.

    Columns ``<d>_lower`` and ``<d>_upper``; NaN for a step with one unit. With
    the means taken over clusters, the interval is over the cluster means.
    """
    pts = result.points
    time = result.time
    unit_levels = [n for n in pts.index.names if n != time]
    key = pts.index.droplevel(time) if len(unit_levels) > 1 else \
        pts.index.get_level_values(unit_levels[0])
    # result.by is the label "group" when every unit is one group: a unit attribute may
    # have that name too, so the column the groups came from is asked for.
    column = getattr(result, "column", None) if hasattr(result, "column") else \
        (result.by if result.by in model.units.columns else None)
    if column is not None:
        group = pd.Series(model.units[column].to_numpy(), index=model.points.index) \
            .reindex(key).to_numpy()
    else:
        group = np.full(len(pts), result.means.index.get_level_values(0)[0], dtype=object)
    cluster = getattr(result, "cluster", None)
    if cluster is not None:
        cluster = pd.Series(model.units[cluster].to_numpy(), index=model.points.index) \
            .reindex(key).to_numpy()
    steps = pts.index.get_level_values(time).to_numpy()
    values = pts[list(dims)].to_numpy(dtype=float)
    rows = {}
    for g, step in result.means.index:
        sel = (group == g) & (steps == step)
        here = values[sel] if cluster is None else \
            pd.DataFrame(values[sel]).groupby(cluster[sel], sort=False).mean().to_numpy()
        if len(here) >= 2:
            ci = modeling.mean_ci(as_arg(here), conf_level=conf_level)
            rows[(g, step)] = [v for d in range(len(dims)) for v in ci[d, 1:]]
        else:
            rows[(g, step)] = [np.nan] * (2 * len(dims))
    return pd.DataFrame.from_dict(
        rows, orient="index", columns=[f"{d}_{s}" for d in dims for s in ("lower", "upper")])


def trajectories(model, time: Optional[str] = None, by: Optional[str] = None, ax=None,
                 result=None, data=None, dims=("d1", "d2"), conf_level: float = 0.95,
                 pyplot: bool = True):
    """Group mean points over time (numbered by step), their intervals and curves.

    Each group's mean point at every time step carries the t interval of the
    mean on each axis (none for a step with one unit); in d1 × d2 the fitted
    curve (:meth:`Model.trajectories`) joins them, on other dimensions a
    straight path. Each group has its colour, marker and line style.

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
    dims : pair of str, default ("d1", "d2")
    conf_level : float, default 0.95
    pyplot : bool, default True
        Without ``ax``: make the figure through pyplot (shown by ``plt.show()``
        and in notebooks). False makes a figure pyplot does not hold, for
        files: laid out at its final size, and not again when saved.

    Returns
    -------
    matplotlib.axes.Axes
    """
    from matplotlib.lines import Line2D
    dims = _check_dims(model, dims)
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    pyplot = flag(pyplot, "pyplot")
    result = _trajectories_of(model, result, time, by, data, "trajectories")
    x, y = dims
    fitted = (x, y) == ("d1", "d2")
    styles = group_styles(result.means.index.get_level_values(0))
    ci = step_intervals(model, result, dims, conf_level)
    with style():
        own = ax is None
        ax = _axes(ax, COLUMN_WIDTH, COLUMN_WIDTH, pyplot)
        handles: list = []
        anchors: list = []
        texts: list = []
        text_colors: list = []
        for g, st in styles.items():
            m = result.means.loc[g]
            color, ls = st["color"], st["linestyle"]
            if fitted:
                curve = result.curves[result.curves[result.by] == g]
                xy = curve[[x, y]].to_numpy()
            else:
                xy = m[[x, y]].to_numpy(dtype=float)
            if len(xy) > 1:
                ax.plot(xy[:, 0], xy[:, 1], color=color, lw=1.4, ls=ls, zorder=3)
                ax.annotate("", xy=xy[-1], xytext=xy[-2] if not fitted else xy[-6],
                            arrowprops=dict(arrowstyle="-|>", color=color, lw=1.2,
                                            mutation_scale=9), zorder=3)
            mxy = m[[x, y]].to_numpy(dtype=float)
            lo = ci.loc[[(g, s) for s in m.index]]
            has = np.isfinite(lo[f"{x}_lower"].to_numpy())
            if has.any():
                bars = ax.errorbar(mxy[has, 0], mxy[has, 1],
                                   xerr=[mxy[has, 0] - lo[f"{x}_lower"].to_numpy()[has],
                                         lo[f"{x}_upper"].to_numpy()[has] - mxy[has, 0]],
                                   yerr=[mxy[has, 1] - lo[f"{y}_lower"].to_numpy()[has],
                                         lo[f"{y}_upper"].to_numpy()[has] - mxy[has, 1]],
                                   fmt="none", ecolor=color, elinewidth=0.7, alpha=0.7,
                                   capsize=1.5, zorder=2)
                for lines in bars.lines[2]:
                    lines.set_linestyle(ls)
            ax.scatter(mxy[:, 0], mxy[:, 1], color=color, marker=st["marker"], edgecolor="black",
                       linewidth=0.6, s=(2 * 2.6) ** 2, zorder=4)
            handles.append(Line2D([], [], color=color, ls=ls, lw=1.4, marker=st["marker"],
                                  mec="black", mew=0.6, ms=5.2, label=str(g)))
            anchors.extend(mxy)
            texts.extend(str(s) for s in m.index)
            text_colors.extend([color] * len(mxy))
        handles.append(_no_handle(f"marker: group mean at a {result.time} (numbered)\n"
                                  f"bars: its {conf_level:.0%} CI (t, per axis)\n"
                                  + ("line: fitted polynomial curve" if fitted
                                     else "line: path through the means")))
        ax.set_title(f"Trajectories by {result.by} over {result.time}")
        _frame_axes(ax, model, dims)
        _legend_below(ax, handles, ncol=1)
        if own:
            _fit_title(ax)
            _fit_height(ax, alone=not pyplot)
        place_labels(ax, np.array(anchors).reshape(-1, 2), texts, marker_pt=2.6,
                     color=text_colors, fontsize=8, settled=own)
        if own:
            _title_inside(ax)
    return ax

