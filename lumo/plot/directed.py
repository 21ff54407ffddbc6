"""Directed networks drawn at a model's node positions (matplotlib).

:func:`lumo.plot.network` hands a directed model's picture here. Each
directed connection r → c is a curved arrow from r to its head at c, the
response; the arcs of r → c and c → r bend to opposite sides, so the two
directions of a pair lie side by side. Line width is proportional to the
weight. A self-connection r → r (the lines that carry r) has no arrow: it is
the size of node r. Colours are those of the view (one colour, or in a
difference network the colour of the group where the connection is
stronger), and a legend explains width, direction and node size.
"""
from __future__ import annotations

import numpy as np

from .._util.arrays import directed_pairs

__all__ = ["draw_directed", "EDGE_LIMIT"]

#: At most this many directed connections are drawn (the strongest); the
#: title says so when more were left out.
EDGE_LIMIT = 300

# Node marker areas (points²) of the weakest and the strongest self-connection.
NODE_AREA = (40.0, 520.0)
# How far the two arcs of a pair bend apart (matplotlib's arc3 ``rad``).
BEND = 0.18


def draw_directed(ax, model, view, dims, max_width: float, min_share: float,
                  show_points: bool) -> None:
    """Draw a network view of a directed model: arrows toward responses, nodes by r → r.

    ``view`` carries ``weights`` (codes² in the flat order, r + c·n for
    r → c), ``edge_colors``, ``title``, ``marks`` and ``legend`` as
    :func:`lumo.plot.network_view` makes them. Connections weaker than
    ``min_share`` of the strongest (self-connections apart) are left out,
    and at most :data:`EDGE_LIMIT` are drawn. The axes' labels are left to
    the caller.
    """
    from matplotlib.patches import FancyArrowPatch

    x, y = dims
    pos = model.node_positions[[x, y]].to_numpy(dtype=float)
    n = len(pos)
    pairs = directed_pairs(n)
    weights = np.asarray(view.weights, dtype=float)
    colors = np.array(view.edge_colors, dtype=object)
    loop = pairs[:, 0] == pairs[:, 1]
    strength = np.where(loop, 0.0, np.abs(weights))
    top = strength.max() if strength.size and strength.max() > 0 else 1.0
    shown = np.flatnonzero((strength > min_share * top) & (strength > 0))
    shown = shown[np.argsort(strength[shown], kind="stable")]    # strongest drawn last
    left_out = max(0, len(shown) - EDGE_LIMIT)
    shown = shown[left_out:]

    if show_points:
        pts = model.points
        # No edge drawn, but one that Agg can stamp as a cached marker (see plot.network).
        ax.scatter(pts[x], pts[y], s=10, color="0.75", zorder=1, edgecolor="face", linewidth=0)
        for (mx, my), color, marker, _ in view.marks:
            ax.scatter([mx], [my], s=90, marker=marker, color=color, edgecolor="black", zorder=5)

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

    self_weight = np.abs(weights[loop])
    self_top = self_weight.max() if self_weight.size and self_weight.max() > 0 else 1.0
    areas = NODE_AREA[0] + (NODE_AREA[1] - NODE_AREA[0]) * self_weight / self_top
    node_colors = colors[loop] if len(set(view.edge_colors)) > 1 else ["white"] * n
    ax.scatter(pos[:, 0], pos[:, 1], s=areas, c=list(node_colors), edgecolors="0.2",
               alpha=0.9, zorder=3)
    for code, (px, py) in zip(model.node_positions.index, pos):
        ax.annotate(str(code), (px, py), textcoords="offset points", xytext=(8, 5),
                    fontsize=9, zorder=6,
                    bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.7))

    _legend(ax, view, top, max_width, self_top)
    title = "Directed: " + view.title
    if left_out:
        title += f"\nthe strongest {EDGE_LIMIT} connections of {EDGE_LIMIT + left_out} shown"
    ax.set_title(title)
    ax.autoscale_view()
    ax.margins(0.1)


def _legend(ax, view, top: float, max_width: float, self_top: float) -> None:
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
                          label=f"node area: A → A ({at_area:.3g} at this size, "
                                f"up to {self_top:.3g})"))
    handles += [Line2D([0], [0], color=c, lw=3, label=label) for c, label in view.legend]
    handles += [Line2D([0], [0], color="none", marker=marker, markerfacecolor=color,
                       markeredgecolor="black", markersize=8, label=name)
                for _, color, marker, name in view.marks]
    ax.legend(handles=handles, loc="best", labelspacing=1.1, borderpad=0.8)
