"""Text labels placed beside their points without covering each other or the points.

:func:`place_labels` tries, for every label, positions on rings around its
point (right, above, left, below and the diagonals, then further out) and
takes the nearest one whose box overlaps no label placed before, no marker
and nothing outside the axes, preferring spots crossed by few lines. A label
set away from its point gets a thin leader line. Positions are worked out at
the figure's current layout, so labels go on last, once the legend and titles
are in place.

Every candidate spot is checked only against what lies near it: markers,
lines, labels and leader lines are kept in buckets of a uniform grid over the
axes (the fixed-radius cell method of Bentley, Stanat & Williams, 1977), so a
label's work is set by how crowded its neighbourhood is, not by how many
labels, markers and lines the figure holds: n labels at a given density take
O(n log n) (the log from sorting) where checking every pair took n². When
there is not room for every label and the caller ranks them (``priority``),
the highest ranked are placed first and those left without a free spot near
their point are not drawn (:func:`arrange`).
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

__all__ = ["place_labels", "arrange", "Arrangement", "crossings", "settle", "wrap_text"]

# Directions tried around a point, nearest-looking first: right, above, left,
# below, then the diagonals and the directions between.
ANGLES = np.deg2rad([0, 90, 180, 270, 45, 135, 225, 315, 22.5, 67.5, 112.5, 157.5, 202.5,
                     247.5, 292.5, 337.5])
# Rings tried before settling for a spot crossed by leader lines (and, for
# ranked labels, the furthest a label goes before it is left out), and at most.
RINGS = 14
MAX_RINGS = 60
# A box is kept this far (points) from other boxes and markers.
MARGIN_PT = 0.8
# Label boxes: white, slightly see-through, the text's font size times this as padding.
BOX_PAD = 0.15
# Points with more neighbours within this distance (points) choose their spots first.
CROWD_PT = 40.0
# A grid cell's side, in label heights: a candidate box meets a few cells, and
# a cell holds a few labels.
CELL_HEIGHTS = 2.0
# Grid coordinates are widened by this (in cells) so that what touches a cell's
# edge is filed in both cells it touches.
CELL_SLACK = 1e-6
# A cost this high is a spot that overlaps something or leaves the axes.
BLOCKED = 1e4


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


def _overlap(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Whether boxes ``a`` and ``b`` (row by row, (k, 4) each) overlap (touching is not)."""
    return (b[:, 0] < a[:, 2]) & (a[:, 0] < b[:, 2]) & (b[:, 1] < a[:, 3]) & (a[:, 1] < b[:, 3])


def _ragged(counts: np.ndarray):
    """For runs of ``counts`` items: each item's run and its place in the run."""
    owner = np.repeat(np.arange(len(counts)), counts)
    first = np.cumsum(counts) - counts
    return owner, np.arange(len(owner)) - first[owner]


@dataclass(frozen=True)
class _Grid:
    """A uniform grid over a frame (pixels); what lies outside is filed in the border cells."""
    x0: float
    y0: float
    cell: float
    nx: int
    ny: int

    @classmethod
    def over(cls, frame, cell: float) -> "_Grid":
        x0, y0, x1, y1 = frame
        cell = max(cell, 1.0)           # pixels: empty labels have no height
        return cls(x0, y0, cell, max(1, int(np.ceil((x1 - x0) / cell))),
                   max(1, int(np.ceil((y1 - y0) / cell))))

    @property
    def size(self) -> int:
        return self.nx * self.ny

    @staticmethod
    def _index(u, count, slack):
        # Grid coordinates (in cells) to cell indices, clamped; NaN to the first
        # (fmax and fmin take the number over a NaN).
        return np.fmin(np.fmax(np.floor(u + slack), 0), count - 1).astype(np.int64)

    def box_cells(self, boxes: np.ndarray):
        """(box, cell) for every cell each box (k, 4) meets."""
        u0, u1 = (boxes[:, 0] - self.x0) / self.cell, (boxes[:, 2] - self.x0) / self.cell
        v0, v1 = (boxes[:, 1] - self.y0) / self.cell, (boxes[:, 3] - self.y0) / self.cell
        i0, i1 = self._index(u0, self.nx, -CELL_SLACK), self._index(u1, self.nx, CELL_SLACK)
        j0, j1 = self._index(v0, self.ny, -CELL_SLACK), self._index(v1, self.ny, CELL_SLACK)
        wide = i1 - i0 + 1
        owner, k = _ragged(wide * (j1 - j0 + 1))
        return owner, (j0[owner] + k // wide[owner]) * self.nx + i0[owner] + k % wide[owner]

    def point_cells(self, points: np.ndarray) -> np.ndarray:
        """The one cell each point (k, 2) is in."""
        return (self._index((points[:, 1] - self.y0) / self.cell, self.ny, 0.0) * self.nx
                + self._index((points[:, 0] - self.x0) / self.cell, self.nx, 0.0))

    def segment_cells(self, starts: np.ndarray, ends: np.ndarray):
        """(segment, cell) for every cell each segment meets: column by column, the
        rows between the segment's heights at the column's edges."""
        u0, u1 = (starts[:, 0] - self.x0) / self.cell, (ends[:, 0] - self.x0) / self.cell
        v0, v1 = (starts[:, 1] - self.y0) / self.cell, (ends[:, 1] - self.y0) / self.cell
        lo_u, hi_u = np.minimum(u0, u1), np.maximum(u0, u1)
        c0 = self._index(lo_u, self.nx, -CELL_SLACK)
        c1 = self._index(hi_u, self.nx, CELL_SLACK)
        seg, k = _ragged(c1 - c0 + 1)
        col = c0[seg] + k
        # The part of the segment over this column (the border columns reach to infinity).
        left = np.where(col == 0, -np.inf, col - CELL_SLACK)
        right = np.where(col == self.nx - 1, np.inf, col + 1 + CELL_SLACK)
        a, b = np.maximum(lo_u[seg], left), np.minimum(hi_u[seg], right)
        du, dv = (u1 - u0)[seg], (v1 - v0)[seg]
        flat = du == 0
        with np.errstate(invalid="ignore", divide="ignore"):
            slope = np.where(flat, 0.0, dv / np.where(flat, 1.0, du))
        va = np.where(flat, np.minimum(v0, v1)[seg], v0[seg] + (a - u0[seg]) * slope)
        vb = np.where(flat, np.maximum(v0, v1)[seg], v0[seg] + (b - u0[seg]) * slope)
        r0 = self._index(np.minimum(va, vb), self.ny, -CELL_SLACK)
        r1 = self._index(np.maximum(va, vb), self.ny, CELL_SLACK)
        part, k = _ragged(r1 - r0 + 1)
        return seg[part], (r0[part] + k) * self.nx + col[part]


class _Filed:
    """Items filed by grid cell once and for all (compressed rows: the items of cell c
    are ``items[start[c]:start[c + 1]]``), as much memory as there are filings."""

    def __init__(self, n_cells: int, items: np.ndarray, cells: np.ndarray):
        order = np.argsort(cells, kind="stable")
        self.items = items[order]
        self.start = np.searchsorted(cells[order], np.arange(n_cells + 1))
        self.n_items = int(items.max()) + 1 if len(items) else 0

    def pairs(self, owner: np.ndarray, cells: np.ndarray):
        """(owner, item) for every item filed in a cell an owner meets: an item in
        several of those cells comes as often (see :func:`_hits`)."""
        first = self.start[cells]
        which, k = _ragged(self.start[cells + 1] - first)
        return owner[which], self.items[first[which] + k]


class _Buckets:
    """Items filed by grid cell as they come: a (cells, capacity) table that widens
    when a cell fills (labels and leader lines, a few to a cell)."""

    def __init__(self, n_cells: int):
        self.ids = np.zeros((n_cells, 4), dtype=np.int64)
        self.count = np.zeros(n_cells, dtype=np.int64)
        self.n_items = 0

    def add(self, items: np.ndarray, cells: np.ndarray) -> None:
        if not len(cells):
            return
        order = np.argsort(cells, kind="stable")
        items, cells = items[order], cells[order]
        slot = np.arange(len(cells)) - np.searchsorted(cells, cells) + self.count[cells]
        width = int(slot.max()) + 1
        if width > self.ids.shape[1]:
            wider = np.zeros((len(self.count), max(width, 2 * self.ids.shape[1])), np.int64)
            wider[:, :self.ids.shape[1]] = self.ids
            self.ids = wider
        self.ids[cells, slot] = items
        self.count += np.bincount(cells, minlength=len(self.count))
        self.n_items = max(self.n_items, int(items.max()) + 1)

    def pairs(self, owner: np.ndarray, cells: np.ndarray):
        """As :meth:`_Filed.pairs`."""
        if not len(cells) or not self.n_items:
            return np.empty(0, np.int64), np.empty(0, np.int64)
        count = self.count[cells]
        width = int(count.max())
        filed = np.arange(width) < count[:, None]
        return np.broadcast_to(owner[:, None], filed.shape)[filed], self.ids[cells, :width][filed]


def _hits(owner: np.ndarray, items: np.ndarray, hit: np.ndarray, n_items: int) -> np.ndarray:
    """How many different items each of the 16 spots hits, from pairs that may repeat
    (an item filed in two cells a spot meets); only the few hits are sorted."""
    key = owner[hit] * n_items + items[hit]
    if len(key) > 1:
        key.sort()
        key = key[np.concatenate([[True], key[1:] != key[:-1]])]
    return np.bincount(key // n_items, minlength=len(ANGLES))


@dataclass
class Arrangement:
    """Where :func:`arrange` put the labels (pixels).

    ``centres`` (n, 2) holds each label's centre, NaN for a label left out;
    ``leaders`` (n,) whether a label is set far enough away to need a leader
    line; ``checks`` counts the box–box and box–line tests made, the work done.
    """
    centres: np.ndarray
    leaders: np.ndarray
    checks: int

    @property
    def placed(self) -> np.ndarray:
        return ~np.isnan(self.centres[:, 0])


def arrange(anchors, sizes, *, frame, markers=None, starts=None, ends=None, gap,
            step: float, crowd_radius: float, priority=None) -> Arrangement:
    """Spots for labels of ``sizes`` beside ``anchors``: the geometry of :func:`place_labels`.

    Everything is in pixels. Each label tries rings of 16 spots around its
    anchor, ``gap`` from it (one for all, or one per anchor: markers of their own
    sizes) and then ``step`` further at each ring, and takes
    the cheapest: overlapping a label placed before or a ``markers`` box, or
    leaving ``frame``, costs most; then each ring further out, and crossings of
    the lines ``starts`` → ``ends``, of other labels' leader lines, and of its
    own leader with other labels. The points with most neighbours within
    ``crowd_radius`` choose first.

    Without ``priority`` every label is placed, overlapping where it must. With
    ``priority`` (n,) labels are placed that way when each finds a free spot
    within :data:`RINGS` rings; else the highest ranked are placed first and
    a label with no free spot within :data:`RINGS` rings is left out.
    """
    at = np.asarray(anchors, dtype=float).reshape(-1, 2)
    sizes = np.asarray(sizes, dtype=float).reshape(-1, 2)
    markers = np.empty((0, 4)) if markers is None else np.asarray(markers, float).reshape(-1, 4)
    starts = np.empty((0, 2)) if starts is None else np.asarray(starts, float).reshape(-1, 2)
    ends = np.empty((0, 2)) if ends is None else np.asarray(ends, float).reshape(-1, 2)
    n = len(at)
    if not n:
        return Arrangement(np.empty((0, 2)), np.zeros(0, dtype=bool), 0)
    gap = np.broadcast_to(np.asarray(gap, dtype=float), (n,))
    grid = _Grid.over(frame, CELL_HEIGHTS * float(np.median(sizes[:, 1])))
    fixed_boxes = _Filed(grid.size, *grid.box_cells(markers))
    lines = _Filed(grid.size, *grid.segment_cells(starts, ends))
    crowd = _crowding(at, crowd_radius, frame)
    order = np.argsort(-crowd, kind="stable")
    if priority is None:
        done = _place_all(at, sizes, order, grid, fixed_boxes, markers, lines, starts, ends,
                          frame, gap, step, ranked=False)
        return Arrangement(done[0], done[1], done[2])
    done = _place_all(at, sizes, order, grid, fixed_boxes, markers, lines, starts, ends,
                      frame, gap, step, ranked=True, stop_when_blocked=True)
    checks = done[2]
    if done[3]:
        ranked = np.lexsort((-crowd, -np.asarray(priority, dtype=float)))
        done = _place_all(at, sizes, ranked, grid, fixed_boxes, markers, lines, starts, ends,
                          frame, gap, step, ranked=True)
        checks += done[2]
    return Arrangement(done[0], done[1], checks)


def _crowding(at: np.ndarray, radius: float, frame) -> np.ndarray:
    """How many points (itself included) lie closer than ``radius`` to each point:
    each point against those in the grid cells (of side ``radius``) around it."""
    grid = _Grid.over(frame, radius)
    points = _Filed(grid.size, np.arange(len(at)), grid.point_cells(at))
    owner, item = points.pairs(*grid.box_cells(np.column_stack([at - radius, at + radius])))
    close = np.hypot(*(at[owner] - at[item]).T) < radius
    return np.bincount(owner[close], minlength=len(at))


def _place_all(at, sizes, order, grid, fixed_boxes, markers, lines, starts, ends, frame,
               gaps: np.ndarray, step: float, ranked: bool, stop_when_blocked: bool = False):
    """Place the labels in ``order``: (centres, leaders, checks, stopped).

    ``ranked``: a label's rings stop at :data:`RINGS`, and one without a free
    spot there is left out (``stop_when_blocked``: the whole placement stops
    there, ``stopped`` true).
    """
    n = len(at)
    centres = np.full((n, 2), np.nan)
    leaders = np.zeros(n, dtype=bool)
    # Placed boxes and leader lines, in arrays doubled when full.
    placed = np.empty((64, 4))
    lead_from, lead_to = np.empty((64, 2)), np.empty((64, 2))
    n_placed = n_leads = 0
    placed_cells, lead_cells = _Buckets(grid.size), _Buckets(grid.size)
    checks = 0
    fx0, fy0, fx1, fy1 = frame
    cos, sin = np.cos(ANGLES), np.sin(ANGLES)
    last_ring = RINGS if ranked else MAX_RINGS - 1

    def far(centre, w, h, anchor, gap0):
        reach = np.maximum(np.abs(centre[..., 0] - anchor[0]) - w / 2,
                           np.abs(centre[..., 1] - anchor[1]) - h / 2)
        return reach > gap0 + 0.6 * step

    def count(buckets, owner, cells, test):
        # Per spot, the items of ``buckets`` near it that ``test(spot, item)`` hits;
        # every pair tested is work done.
        nonlocal checks
        o, k = buckets.pairs(owner, cells)
        if not len(o):
            return np.zeros(len(ANGLES), dtype=np.int64)
        checks += len(o)
        return _hits(o, k, test(o, k), buckets.n_items)

    # Every direction of a ring is weighed at once; rings go outwards until a
    # spot is good enough, nearest first among equals.
    for i in order:
        w, h = sizes[i]
        gap0 = gaps[i]
        best: Optional[tuple] = None
        for ring in range(last_ring + 1):
            gap = gap0 + ring * step
            centre = at[i] + np.column_stack([cos * (w / 2 + gap), sin * (h / 2 + gap)])
            boxes = np.column_stack([centre[:, 0] - w / 2, centre[:, 1] - h / 2,
                                     centre[:, 0] + w / 2, centre[:, 1] + h / 2])
            inside = ((boxes[:, 0] >= fx0) & (boxes[:, 2] <= fx1)
                      & (boxes[:, 1] >= fy0) & (boxes[:, 3] <= fy1))
            owner, cells = grid.box_cells(boxes)
            on_label = count(placed_cells, owner, cells,
                             lambda o, k: _overlap(boxes[o], placed[k])) > 0
            on_marker = count(fixed_boxes, owner, cells,
                              lambda o, k: _overlap(boxes[o], markers[k])) > 0
            cost = 1e6 * (on_label.astype(int) + on_marker) + BLOCKED * ~inside + ring
            # Crossings only rank spots; a ranked label takes a free spot or none, so
            # they are counted for its free spots alone.
            live = ~(on_label | on_marker) & inside if ranked else np.ones(len(ANGLES), bool)
            if live.any():
                if not live.all():
                    near = live[owner]
                    owner, cells = owner[near], cells[near]
                if len(starts):
                    cost += 0.25 * count(lines, owner, cells,
                                         lambda o, k: crossings(boxes[o], starts[k], ends[k]))
                if n_leads:
                    cost += 3.0 * count(lead_cells, owner, cells,
                                        lambda o, k: crossings(boxes[o], lead_from[k],
                                                               lead_to[k]))
                # This label's own leader line to each spot set away, through labels
                # placed before.
                away = np.flatnonzero(live & far(centre, w, h, at[i], gap0) & (n_placed > 0))
                if len(away):
                    leader, cells = grid.segment_cells(np.broadcast_to(at[i], (len(away), 2)),
                                                       centre[away])
                    cost += 3.0 * count(placed_cells, away[leader], cells,
                                        lambda o, k: crossings(placed[k], at[i], centre[o]))
            j = int(np.argmin(cost))
            if best is None or cost[j] < best[0]:
                best = (cost[j], centre[j], boxes[j], not (on_label[j] or on_marker[j])
                        and inside[j])
            # No spot of a ring further out costs less than that ring: none can beat
            # this one.
            if best[0] <= ring + 1:
                break
            if best[0] < BLOCKED and ring >= RINGS:
                break
        assert best is not None
        _, spot, box, free = best
        if ranked and not free:
            if stop_when_blocked:
                return centres, leaders, checks, True
            continue
        if n_placed == len(placed):
            placed = np.vstack([placed, np.empty_like(placed)])
        placed[n_placed] = box
        _, cells = grid.box_cells(box[None])
        placed_cells.add(np.full(len(cells), n_placed), cells)
        n_placed += 1
        if far(spot, w, h, at[i], gap0):
            if n_leads == len(lead_from):
                lead_from = np.vstack([lead_from, np.empty_like(lead_from)])
                lead_to = np.vstack([lead_to, np.empty_like(lead_to)])
            lead_from[n_leads], lead_to[n_leads] = at[i], spot
            _, cells = grid.segment_cells(at[i][None], spot[None])
            lead_cells.add(np.full(len(cells), n_leads), cells)
            n_leads += 1
            leaders[i] = True
        centres[i] = spot
    return centres, leaders, checks, False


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


def place_labels(ax, anchors, texts, *, marker_pt=4.0, obstacles=None,
                 obstacle_pt: float = 4.0, segments=None, fontsize: float = 8.0,
                 color="black", zorder: float = 6.0, leader_color="0.45",
                 settled: bool = False, priority=None, renderer=None) -> list:
    """Label every anchor (data coordinates) with its text, without overlaps.

    Parameters
    ----------
    ax : matplotlib Axes
    anchors : array of shape (n, 2)
        The labelled points, in data coordinates.
    texts : sequence of str
    marker_pt : float or array of shape (n,)
        Radius (points) of the markers drawn at the anchors, one for all or one
        each; labels keep off them.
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
    priority : array of shape (n,), optional
        Rank of each label (higher first) for when not all find room: then
        the highest ranked are placed and those with no free spot near their
        point are left out (see :func:`arrange`). Without it every label is
        drawn, overlapping others where it must.
    renderer : matplotlib renderer, optional
        What the labels' text is measured with: by default the canvas's own
        (made at the figure's size, once per size it has when labels are placed).

    Returns
    -------
    list of matplotlib.text.Annotation
        The labels drawn, in the order of ``texts`` (those left out missing).
    """
    fig = ax.figure
    if not settled:
        settle(ax)
    renderer = renderer or fig.canvas.get_renderer()
    px_per_pt = fig.dpi / 72.0
    to_px = ax.transData.transform
    anchors = np.asarray(anchors, dtype=float).reshape(-1, 2)
    at = to_px(anchors) if len(anchors) else np.empty((0, 2))
    colors = list(color) if isinstance(color, (list, tuple)) else [color] * len(anchors)
    radius = np.broadcast_to(np.asarray(marker_pt, dtype=float), (len(anchors),))

    def discs(points, radius_pt):
        r = (radius_pt + MARGIN_PT) * px_per_pt
        return np.column_stack([points[:, 0] - r, points[:, 1] - r,
                                points[:, 0] + r, points[:, 1] + r])

    blocked = [discs(at, radius)]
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
    pad = 2 * (BOX_PAD * fontsize + MARGIN_PT) * px_per_pt
    sizes = np.empty((len(texts), 2))
    for k, text in enumerate(texts):
        w, h, _ = renderer.get_text_width_height_descent(str(text), prop, ismath=False)
        sizes[k] = (w + pad, max(h, line_h) + pad)
    done = arrange(at, sizes, frame=(frame.x0, frame.y0, frame.x1, frame.y1), markers=markers,
                   starts=starts, ends=ends, gap=(radius + 1.0) * px_per_pt,
                   step=line_h * 0.9, crowd_radius=CROWD_PT * px_per_pt, priority=priority)

    out = []
    for i, text in enumerate(texts):
        if not done.placed[i]:
            continue
        off = (done.centres[i] - at[i]) / px_per_pt
        arrow = None
        if done.leaders[i]:
            arrow = dict(arrowstyle="-", lw=0.5, color=leader_color, shrinkA=0,
                         shrinkB=radius[i] + 0.5)
        ann = ax.annotate(str(text), anchors[i], xytext=tuple(off), textcoords="offset points",
                          ha="center", va="center", fontsize=fontsize, color=colors[i],
                          zorder=zorder, annotation_clip=False, arrowprops=arrow,
                          bbox=dict(boxstyle=f"square,pad={BOX_PAD}", fc="white", ec="none",
                                    alpha=0.85))
        ann.set_in_layout(False)
        out.append(ann)
    return out


def wrap_text(text: str, width: float, renderer, prop, separator: str = " ") -> str:
    """``text`` broken into lines at most ``width`` pixels wide, as ``renderer`` draws it
    in the font ``prop``: at ``separator``, its own line breaks kept. A piece wider than
    ``width`` on its own stays whole on its line."""
    def wide(line: str) -> float:
        return renderer.get_text_width_height_descent(line, prop, ismath=False)[0]

    lines = []
    for paragraph in text.split("\n"):
        line = ""
        for word in paragraph.split(separator):
            longer = f"{line}{separator}{word}" if line else word
            if line and wide(longer) > width:
                lines.append(line)
                line = word
            else:
                line = longer
        lines.append(line)
    return "\n".join(lines)
