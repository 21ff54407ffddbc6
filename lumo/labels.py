"""Text labels placed beside their points without covering each other or the points.

:func:`place_labels` tries, for every label, positions on rings around its
point (right, above, left, below and the diagonals, then further out) and
takes the nearest one whose box overlaps no label placed before, no marker
and nothing outside the axes, preferring spots crossed by few lines. A label
set away from its point gets a thin leader line. Positions are worked out at
the figure's current layout, so labels go on last, once the legend and titles
are in place.
"""
from __future__ import annotations

from typing import Optional

import numpy as np

__all__ = ["place_labels", "crossings", "settle"]

# Directions tried around a point, nearest-looking first: right, above, left,
# below, then the diagonals and the directions between.
ANGLES = np.deg2rad([0, 90, 180, 270, 45, 135, 225, 315, 22.5, 67.5, 112.5, 157.5, 202.5,
                     247.5, 292.5, 337.5])
# Rings tried before settling for a spot crossed by leader lines, and at most.
RINGS = 14
MAX_RINGS = 60
# A box is kept this far (points) from other boxes and markers.
MARGIN_PT = 0.8
# Label boxes: white, slightly see-through, the text's font size times this as padding.
BOX_PAD = 0.15


# Points whose neighbours are counted at once (a block × points table of distances).
CROWD_BLOCK = 512

def crossings(box, starts, ends) -> np.ndarray:
    """Which segments (``starts`` → ``ends``) pass through which boxes (x0, y0, x1, y1).

    ``box`` has shape (..., 4), ``starts`` and ``ends`` shape (..., 2); the
    leading shapes broadcast as NumPy's do: one box against (m,) segments,
    (k,) boxes against one segment, or (k, 1) boxes against (m,) segments for a
    (k, m) table. Liang–Barsky clipping, all at once.
    """
    box = np.asarray(box, dtype=float)
    starts, ends = np.asarray(starts, dtype=float), np.asarray(ends, dtype=float)
    x0, y0, x1, y1 = box[..., 0], box[..., 1], box[..., 2], box[..., 3]
    sx, sy = starts[..., 0], starts[..., 1]
    dx, dy = ends[..., 0] - sx, ends[..., 1] - sy
    shape = np.broadcast_shapes(x0.shape, sx.shape, dx.shape)
    low, high = np.zeros(shape), np.ones(shape)
    outside = np.zeros(shape, dtype=bool)
    for p, q in ((-dx, sx - x0), (dx, x1 - sx), (-dy, sy - y0), (dy, y1 - sy)):
        p, q = np.broadcast_arrays(p, q)
        flat = p == 0
        outside |= flat & (q < 0)
        r = q / np.where(flat, 1.0, p)
        low = np.where(~flat & (p < 0), np.maximum(low, r), low)
        high = np.where(~flat & (p > 0), np.minimum(high, r), high)
    return ~outside & (low <= high)


def _overlaps(candidates: np.ndarray, boxes: np.ndarray) -> np.ndarray:
    """Whether each candidate box (k, 4) overlaps any of ``boxes`` (m, 4)."""
    if not len(boxes):
        return np.zeros(len(candidates), dtype=bool)
    c, b = candidates[:, None, :], boxes[None, :, :]
    return np.any((b[..., 0] < c[..., 2]) & (c[..., 0] < b[..., 2])
                  & (b[..., 1] < c[..., 3]) & (c[..., 1] < b[..., 3]), axis=1)


def settle(ax) -> None:
    """Lay out ``ax``'s figure and fit the Axes' view to its aspect, as drawing would.

    Where ``ax`` maps data on the page is final after this (until something
    changes): the figure's layout engine places every Axes, then ``ax``
    applies its aspect. A draw without rendering would do the same and also
    work out every artist's drawing, which costs several times more.
    """
    fig = ax.figure
    engine = fig.get_layout_engine()
    if engine is not None:
        engine.execute(fig)
    ax.apply_aspect()


def place_labels(ax, anchors, texts, *, marker_pt: float = 4.0, obstacles=None,
                 obstacle_pt: float = 4.0, segments=None, fontsize: float = 8.0,
                 color="black", zorder: float = 6.0, leader_color="0.45",
                 settled: bool = False) -> list:
    """Label every anchor (data coordinates) with its text, without overlaps.

    Parameters
    ----------
    ax : matplotlib Axes
    anchors : array of shape (n, 2)
        The labelled points, in data coordinates.
    texts : sequence of str
    marker_pt : float
        Radius (points) of the markers drawn at the anchors; labels keep off them.
    obstacles : array of shape (m, 2), optional
        Further markers (data coordinates) labels keep off, of radius ``obstacle_pt``.
    segments : array of shape (k, 2, 2), optional
        Lines (data coordinates) labels avoid crossing where they can.
    fontsize : float
    color : colour or sequence of colours, one per label
    zorder : float
    leader_color : colour of the lines joining a label set away to its point
    settled : bool
        The figure is already laid out at its final size (:func:`settle`);
        else it is laid out first.

    Returns
    -------
    list of matplotlib.text.Annotation
    """
    fig = ax.figure
    if not settled:
        settle(ax)
    renderer = fig.canvas.get_renderer()
    px_per_pt = fig.dpi / 72.0
    to_px = ax.transData.transform
    anchors = np.asarray(anchors, dtype=float).reshape(-1, 2)
    at = to_px(anchors) if len(anchors) else np.empty((0, 2))
    colors = list(color) if isinstance(color, (list, tuple)) else [color] * len(anchors)

    def discs(points, radius_pt):
        r = (radius_pt + MARGIN_PT) * px_per_pt
        return np.column_stack([points[:, 0] - r, points[:, 1] - r,
                                points[:, 0] + r, points[:, 1] + r])

    blocked = [discs(at, marker_pt)]
    if obstacles is not None and len(obstacles):
        blocked.append(discs(to_px(np.asarray(obstacles, dtype=float).reshape(-1, 2)),
                             obstacle_pt))
    markers = np.vstack(blocked)
    if segments is not None and len(segments):
        seg = np.asarray(segments, dtype=float)
        starts, ends = to_px(seg[:, 0]), to_px(seg[:, 1])
    else:
        starts = ends = np.empty((0, 2))
    frame = ax.get_window_extent(renderer)

    from matplotlib.font_manager import FontProperties
    prop = FontProperties(size=fontsize)
    _, line_h, _ = renderer.get_text_width_height_descent("lp", prop, ismath=False)
    sizes = []
    for text in texts:
        w, h, _ = renderer.get_text_width_height_descent(str(text), prop, ismath=False)
        pad = 2 * (BOX_PAD * fontsize + MARGIN_PT) * px_per_pt
        sizes.append((w + pad, max(h, line_h) + pad))

    # The most crowded points choose first: they have the fewest free spots.
    crowd = np.zeros(len(at), dtype=np.int64)
    if len(at) > 1:
        # Neighbours within 40 pt, counted a block of points at a time: the whole
        # distance table of 10,000 points would take gigabytes.
        for a in range(0, len(at), CROWD_BLOCK):
            part = at[a:a + CROWD_BLOCK]
            dist = np.hypot(*(part[:, None, :] - at[None, :, :]).transpose(2, 0, 1))
            crowd[a:a + CROWD_BLOCK] = (dist < 40 * px_per_pt).sum(axis=1)
    placed = np.empty((0, 4))
    lead_from, lead_to = np.empty((0, 2)), np.empty((0, 2))
    offsets: list = [None] * len(at)
    gap0 = (marker_pt + 1.0) * px_per_pt
    step = line_h * 0.9

    def needs_leader(centre, w, h, anchor):
        reach = np.maximum(np.abs(centre[..., 0] - anchor[0]) - w / 2,
                           np.abs(centre[..., 1] - anchor[1]) - h / 2)
        return reach > gap0 + 0.6 * step

    # Every direction of a ring is weighed at once; rings go outwards until a
    # spot is good enough, nearest first among equals.
    cos, sin = np.cos(ANGLES), np.sin(ANGLES)
    for i in np.argsort(-crowd, kind="stable"):
        w, h = sizes[i]
        best: Optional[tuple] = None
        for ring in range(MAX_RINGS):
            gap = gap0 + ring * step
            centres = at[i] + np.column_stack([cos * (w / 2 + gap), sin * (h / 2 + gap)])
            boxes = np.column_stack([centres[:, 0] - w / 2, centres[:, 1] - h / 2,
                                     centres[:, 0] + w / 2, centres[:, 1] + h / 2])
            inside = ((boxes[:, 0] >= frame.x0) & (boxes[:, 2] <= frame.x1)
                      & (boxes[:, 1] >= frame.y0) & (boxes[:, 3] <= frame.y1))
            cost = 1e6 * (_overlaps(boxes, placed).astype(int) + _overlaps(boxes, markers)) \
                + 1e4 * ~inside + ring
            if len(starts):
                cost += 0.25 * crossings(boxes[:, None], starts, ends).sum(axis=1)
            if len(lead_from):
                cost += 3.0 * crossings(boxes[:, None], lead_from, lead_to).sum(axis=1)
            if len(placed):
                own_leader = crossings(placed, at[i], centres[:, None]).sum(axis=1)
                cost += np.where(needs_leader(centres, w, h, at[i]), 3.0 * own_leader, 0.0)
            k = int(np.argmin(cost))
            if best is None or cost[k] < best[0]:
                best = (cost[k], centres[k], boxes[k])
            # A free spot this close beats any further out.
            if best[0] <= ring + 0.5:
                break
            if best[0] < 1e4 and ring >= RINGS:
                break
        assert best is not None
        _, centre, box = best
        placed = np.vstack([placed, box])
        if needs_leader(centre, w, h, at[i]):
            lead_from = np.vstack([lead_from, at[i]])
            lead_to = np.vstack([lead_to, centre])
        offsets[i] = centre

    out = []
    for i, text in enumerate(texts):
        centre = offsets[i]
        off = (centre - at[i]) / px_per_pt
        arrow = None
        if needs_leader(centre, *sizes[i], at[i]):
            arrow = dict(arrowstyle="-", lw=0.5, color=leader_color, shrinkA=0,
                         shrinkB=marker_pt + 0.5)
        ann = ax.annotate(str(text), anchors[i], xytext=tuple(off), textcoords="offset points",
                          ha="center", va="center", fontsize=fontsize, color=colors[i],
                          zorder=zorder, annotation_clip=False, arrowprops=arrow,
                          bbox=dict(boxstyle=f"square,pad={BOX_PAD}", fc="white", ec="none",
                                    alpha=0.85))
        ann.set_in_layout(False)
        out.append(ann)
    return out
