"""Directed networks drawn at a model's node positions (matplotlib).

:func:`lumo.plot.network` hands a directed model's picture here. Each
directed connection r → c is a curved arrow from r to its head at c, the
response; the arcs of r → c and c → r bend to opposite sides, so the two
directions of a pair lie side by side. Line width is proportional to the
weight. A self-connection r → r (the lines that carry r) has no arrow: it is
the size of node r. Colours are those of the view (one colour, or in a
difference network the colour of the group where the connection is
stronger); the legend's entries explain width, direction and node size, and
the caller frames the picture and labels its codes as it does an undirected
network's.
"""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .._util.arrays import directed_pairs

__all__ = ["draw_directed", "DirectedDrawing", "shown_connections", "EDGE_LIMIT"]

#: At most this many directed connections are drawn (the strongest); the
#: title says so when more were left out.
EDGE_LIMIT = 300

# Node marker areas (points²) of the weakest and the strongest self-connection.
NODE_AREA = (40.0, 520.0)
# How far the two arcs of a pair bend apart (matplotlib's arc3 ``rad``).
BEND = 0.18
# Marker area (points²) of the unit's or groups' mean points.
MARK_AREA = 90.0


@dataclass
class DirectedDrawing:
    """What :func:`draw_directed` drew, for the caller to frame and label.

    ``handles``: the legend's entries; ``title``: the figure's title;
    ``radius``: each code's node radius (points, 0 for a code drawn apart);
    ``arcs``: the connections drawn, as short straight pieces (k, 2, 2) in
    data coordinates, for the code labels to keep off; ``degree``: each code's
    weighted degree (in and out, itself apart), whose labels go first;
    ``apart``: the codes without any connection in the network (not drawn at
    their positions).
    """
    handles: list
    title: str
    radius: np.ndarray
    arcs: np.ndarray
    degree: np.ndarray
    apart: np.ndarray
    #: The radius (points) of the marks of the unit's or groups' means.
    mark_pt: float = float(np.sqrt(MARK_AREA) / 2)


def draw_directed(ax, model, view, dims, max_width: float, min_share: float,
                  show_points: bool) -> DirectedDrawing:
    """Draw a network view of a directed model: arrows toward responses, nodes by r → r.

    ``view`` carries ``weights`` (codes² in the flat order, r + c·n for
    r → c), ``edge_colors``, ``title``, ``marks`` and ``legend`` as
    :func:`lumo.plot.network_view` makes them. Connections weaker than
    ``min_share`` of the strongest (self-connections apart) are left out,
    and at most :data:`EDGE_LIMIT` are drawn. A code without any connection,
    itself included, has no node: its position says nothing of this network.
    The legend, the title, the axes' labels and the code labels are left to
    the caller (:class:`DirectedDrawing`).
    """
    from matplotlib.patches import FancyArrowPatch

    x, y = dims
    pos = model.node_positions[[x, y]].to_numpy(dtype=float)
    n = len(pos)
    pairs = directed_pairs(n)
    weights = np.asarray(view.weights, dtype=float)
    colors = np.array(view.edge_colors, dtype=object)
    loop = pairs[:, 0] == pairs[:, 1]
    strength, top, shown, left_out = shown_connections(weights, min_share)
    degree = np.zeros(n)
    np.add.at(degree, pairs[:, 0], strength)
    np.add.at(degree, pairs[:, 1], strength)
    self_weight = np.abs(weights[loop])
    apart = (degree == 0) & (self_weight == 0)

    if show_points:
        pts = model.points
        # No edge drawn, but one that Agg can stamp as a cached marker (see plot.network).
        ax.scatter(pts[x], pts[y], s=10, color="0.75", zorder=1, edgecolor="face", linewidth=0)
        for (mx, my), color, marker, _ in view.marks:
            ax.scatter([mx], [my], s=MARK_AREA, marker=marker, color=color, edgecolor="black",
                       zorder=5)

    for k in shown:
        r, c = pairs[k]
        share = strength[k] / top
        width = share * max_width
        # Weak connections fade, so the strong ones can be followed.
        ax.add_patch(FancyArrowPatch(
            pos[r], pos[c], connectionstyle=f"arc3,rad={BEND}",
            arrowstyle="-|>,head_length=0.6,head_width=0.35",
            mutation_scale=7.0 + 1.5 * width, linewidth=width, color=colors[k],
            alpha=0.3 + 0.6 * share, shrinkA=8.0, shrinkB=10.0, zorder=2))

    self_top = self_weight.max() if self_weight.size and self_weight.max() > 0 else 1.0
    areas = NODE_AREA[0] + (NODE_AREA[1] - NODE_AREA[0]) * self_weight / self_top
    node_colors = np.array(colors[loop] if len(set(view.edge_colors)) > 1 else ["white"] * n,
                           dtype=object)
    ax.scatter(pos[~apart, 0], pos[~apart, 1], s=areas[~apart], c=list(node_colors[~apart]),
               edgecolors="0.2", alpha=0.9, zorder=3)
    title = "Directed: " + view.title
    if left_out:
        title += f"\nthe strongest {EDGE_LIMIT} connections of {EDGE_LIMIT + left_out} shown"
    return DirectedDrawing(_legend(view, top, max_width, self_top), title,
                           np.where(apart, 0.0, np.sqrt(areas) / 2), _arcs(pos, pairs[shown]),
                           degree, apart)


def shown_connections(weights, min_share: float) -> tuple:
    """The directed connections drawn of ``weights`` (codes², flat order), strongest last.

    Returns (strength, top, shown, left_out): each connection's absolute weight
    (0 for a self-connection), the strongest's, the positions of those drawn
    (stronger than ``min_share`` of the strongest, not 0, at most
    :data:`EDGE_LIMIT`), and how many of those strong enough the limit left out.
    """
    weights = np.asarray(weights, dtype=float)
    n = int(round(np.sqrt(len(weights))))
    pairs = directed_pairs(n)
    strength = np.where(pairs[:, 0] == pairs[:, 1], 0.0, np.abs(weights))
    top = strength.max() if strength.size and strength.max() > 0 else 1.0
    shown = np.flatnonzero((strength > min_share * top) & (strength > 0))
    shown = shown[np.argsort(strength[shown], kind="stable")]    # strongest drawn last
    left_out = max(0, len(shown) - EDGE_LIMIT)
    return strength, top, shown[left_out:], left_out


def _arcs(pos: np.ndarray, pairs: np.ndarray, pieces: int = 4) -> np.ndarray:
    """The arcs r → c as matplotlib's arc3 draws them (a quadratic Bézier curve through a
    control point ``BEND`` of the chord's length to its side), in ``pieces`` straight
    pieces each: at equal scale on both axes the side is the same in data and on the page."""
    start, end = pos[pairs[:, 0]], pos[pairs[:, 1]]
    d = end - start
    control = (start + end) / 2 + BEND * np.column_stack([d[:, 1], -d[:, 0]])
    t = np.linspace(0.0, 1.0, pieces + 1)[:, None, None]
    curve = (1 - t) ** 2 * start + 2 * (1 - t) * t * control + t ** 2 * end
    return np.stack([curve[:-1], curve[1:]], axis=2).reshape(-1, 2, 2)


def _legend(view, top: float, max_width: float, self_top: float) -> list:
    """Direction, width, node size and (for differences) the groups' colours."""
    from matplotlib.lines import Line2D

    ink = "0.25"
    handles = [Line2D([0], [0], color=ink, lw=1.5, marker=">", markersize=7,
                      label="A → B: arrow head at the response B")]
    for share in (1.0, 0.5, 0.25):
        handles.append(Line2D([0], [0], color=ink, lw=share * max_width,
                              label=f"weight {share * top:.3g}"))
    # A quarter of the largest node's area, and the self-connection drawn that size.
    area = NODE_AREA[1] / 4
    at_area = (area - NODE_AREA[0]) / (NODE_AREA[1] - NODE_AREA[0]) * self_top
    handles.append(Line2D([0], [0], color="none", marker="o", markerfacecolor="white",
                          markeredgecolor=ink, markersize=np.sqrt(area),
                          label=f"node area: A → A\n({at_area:.3g} at this size, "
                                f"up to {self_top:.3g})"))
    handles += [Line2D([0], [0], color=c, lw=3, label=label) for c, label in view.legend]
    handles += [Line2D([0], [0], color="none", marker=marker, markerfacecolor=color,
                       markeredgecolor="black", markersize=8, label=name)
                for _, color, marker, name in view.marks]
    return handles
