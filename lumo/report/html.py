"""The interactive report of an analysis: one self-contained HTML file that works offline.

:func:`render_html` turns an :class:`lumo.cli.analysis.Analysis` into ``report.html``:
the points (hover: label, group, coordinates; any two dimensions), a unit's,
a group's or the difference network at the node positions, the lines behind
a connection (click an edge), the trajectories, every statistics table
(sorted whole by a click on a column, shown :data:`PAGE_ROWS` rows at a time),
the data summary, nesting and the command. Plotly's JavaScript,
the data, the styles and the page's own script are inlined; the page's
Content-Security-Policy forbids every request, so nothing leaves the machine.

The page reads and writes its URL fragment (``#unit=<label>&connection=<name>``,
also ``group=``, ``view=difference``, ``x=``/``y=``), so a view can be sent as a
link.

Lines shipped to the page: every excerpt of every unit while they number at
most :data:`UNIT_LINES_BUDGET` in all, else at most ``max(1, budget // cells)``
per unit and connection (cells: the units' non-zero connections, so every
edge of every unit keeps a line); at most :data:`GROUP_LINES` per group and
connection. Each is the selection :meth:`lumo.Accumulation.excerpts` makes
with the same ``limit`` (spread evenly over the lines); the rule is stated on
the page. The page holds each shipped line once, with the lines of its
window, so its size follows the excerpts shipped, not the data.

Large arrays go into the page as base64 of little-endian typed arrays
(``{"dtype", "shape", "b64"}``; :func:`decode_array` reads one back), never as
one JSON number per value; the page decodes each once. What the page can
derive it derives: the networks and points tables from the weights and
points, a unit's count of lines per connection from its weights (window
models), the text beside a line from its columns' distinct values.
"""
from __future__ import annotations

import base64
import functools
import io
import json
import math
import os
import shutil
import threading
from typing import Any, Optional

import numpy as np
import pandas as pd

from ..data import read as _data
from .._version import __version__
from ..accumulation.engine import MODELS
from .._util.arrays import connection_pairs, directed_pairs
from .._util.text import unit_name
from .._util.background import in_background
from ..accumulation.excerpts import (CHUNK, gather, grouped, inverse, line_contributions, packed,
                       sorted_ids, spread_ranks)
from .._util.palette import DIFFERENCE_COLORS, GROUP_COLORS
from .markdown import format_p, is_p_column
from ..stats.results import (ConnectionTests, GroupIntervals, Omnibus, Pairwise, Regression,
                             TrajectoryResult, TwoGroups, WindowSensitivity)
from . import views
from .views import HTML, VIEWS

__all__ = ["render_html", "write_html", "preload", "report_data", "decode_array",
           "table_data", "PALETTE", "GROUP_LINES", "UNIT_LINES_BUDGET", "PAGE_ROWS"]

# The figures' colours: a group looks the same on the page as in print.
PALETTE = GROUP_COLORS
# Lines shown per group and connection.
GROUP_LINES = 25
# All of the units' excerpts go into the page up to this many; past it, fewer per cell.
UNIT_LINES_BUDGET = 150_000
# The page's template, installed with the package.
TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
TEMPLATE = "report.html.j2"
# Rows of a table the page lays out at once (a browser takes seconds over ten thousand).
PAGE_ROWS = 100
# Decimals kept for the small JSON values of the page (far below what a picture resolves).
DECIMALS = 6
# Up to this many groups, a group's lines are picked in file order through a mask of them;
# more are sorted by group first (a pass over the lines per group costs more).
MASKED_GROUPS = 8
# Bits of lines × connections counted at once while picking excerpts, in 16-bit
# chunks: bounds the memory (10 bytes a chunk) whatever the size of the data.
BATCH_CHUNKS = 1 << 18


def render_html(analysis, text: Optional[str] = None) -> str:
    """The whole page, as a string."""
    out = io.StringIO()
    write_html(analysis, out, text)
    return out.getvalue()


def write_html(analysis, fh, text: Optional[str] = None) -> None:
    """Write the page into the text file ``fh``.

    The data goes in piece by piece: each value is made, encoded, written and
    let go before the next, so the page is never held whole.
    """
    plan = _excerpt_plan(analysis)
    # The two large inserts are written directly, not through the template.
    page = _template().render(
        title=f"ZORVA analysis of {os.path.basename(str(analysis.source))}",
        version=__version__, command=analysis.command, summary=_summary(analysis),
        rule=plan["rule"], context=plan["context"], plotly_js=_PLOTLY_MARK,
        data_json=_DATA_MARK)
    head, rest = page.split(_DATA_MARK)
    middle, tail = rest.split(_PLOTLY_MARK)
    fh.write(head)
    fh.write("{")
    for i, (key, value) in enumerate(_parts(analysis, text, plan)):
        fh.write(("," if i else "") + _script_json(key) + ":")
        _write_json(fh, value)
    fh.write("}")
    fh.write(middle)
    _write_plotly_js(fh)
    fh.write(tail)


def preload() -> threading.Thread:
    """Import Jinja2 and compile the page's template on a thread.

    The import alone is about a tenth of a second of interpreter work; the
    command line starts it before the analysis, beside the figures' preload,
    so that the page finds it done. A failure is left to :func:`write_html`,
    which meets it again where it is reported.

    Returns
    -------
    threading.Thread
        The thread loading (a daemon: it does not hold up an exit).
    """
    return in_background(_template, "lumo-preload-jinja2")


@functools.cache
def _template():
    """The page's template, compiled once (HTML-escaped unless marked safe)."""
    import jinja2
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES),
                             autoescape=jinja2.select_autoescape(["html", "j2"]))
    return env.get_template(TEMPLATE)


def _write_plotly_js(fh) -> None:
    """Plotly's script (what ``plotly.offline.get_plotlyjs()`` gives), copied a piece at
    a time: whole, it would be held twice over (as text, then encoded)."""
    import plotly
    source = os.path.join(os.path.dirname(plotly.__file__), "package_data", "plotly.min.js")
    with open(source, encoding="utf-8", newline="") as js:
        shutil.copyfileobj(js, fh, 1 << 20)


# Stand-ins for the data and Plotly's script in the rendered template.
_DATA_MARK = "\x00lumo-data\x00"
_PLOTLY_MARK = "\x00plotly-js\x00"


def _write_json(fh, value) -> None:
    """Write the JSON of one value of the page: a dict member by member and a typed
    array's base64 as it is (it holds no character that needs escaping), so no more
    than one member is ever held as text."""
    if isinstance(value, _Typed):
        fh.write(f'{{"dtype":"{value.dtype}","shape":{json.dumps(value.shape)},"b64":"')
        fh.write(value.b64)
        fh.write('"}')
    elif isinstance(value, dict):
        for i, (k, v) in enumerate(value.items()):
            fh.write(("," if i else "{") + _script_json(k) + ":")
            _write_json(fh, v)
        fh.write("}" if value else "{}")
    elif isinstance(value, list) and value and isinstance(value[0], (_Typed, dict)):
        for i, v in enumerate(value):
            fh.write("," if i else "[")
            _write_json(fh, v)
        fh.write("]")
    else:
        fh.write(_script_json(value))


def _script_json(obj) -> str:
    """JSON that cannot end the script element it sits in."""
    return (json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


class _Typed:
    """An array as the page receives it: little-endian bytes in base64."""

    # NumPy type → the name the page's decoder knows (a JavaScript typed array each).
    NAMES = {"uint8": "u1", "uint16": "u2", "int32": "i4", "uint32": "u4", "float32": "f4",
             "float64": "f8"}

    def __init__(self, a: np.ndarray):
        self.dtype = self.NAMES[a.dtype.name]
        self.shape = list(a.shape)
        self.b64 = base64.b64encode(
            np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("<")).tobytes()).decode("ascii")

    def ready(self) -> dict:
        return {"dtype": self.dtype, "shape": self.shape, "b64": self.b64}


def _typed(a, dtype=None) -> _Typed:
    """A float array as float64 (or ``dtype``), whole numbers in the smallest type that
    holds them exactly."""
    return _Typed(_compact(a) if dtype is None else np.asarray(a).astype(dtype, copy=False))


def _compact(a) -> np.ndarray:
    """The values of ``a`` in the smallest type the page reads that holds them exactly."""
    a = np.asarray(a)
    if a.dtype.kind == "b":
        return a.astype(np.uint8)
    if a.dtype.kind in "iu" or (a.dtype.kind == "f" and np.isfinite(a).all()
                                and (a == np.round(a)).all()
                                and not np.signbit(a[a == 0]).any()):
        low, high = (a.min(), a.max()) if a.size else (0, 0)
        for t in (np.uint8, np.uint16, np.int32, np.uint32):
            info = np.iinfo(t)
            if info.min <= low and high <= info.max:
                return a.astype(t, copy=False)
    return a.astype(np.float64, copy=False)


def decode_array(value: dict) -> np.ndarray:
    """An array of the page's data as NumPy reads it back (the page's decoder in Python)."""
    dtype = {v: k for k, v in _Typed.NAMES.items()}[value["dtype"]]
    flat = np.frombuffer(base64.b64decode(value["b64"]), dtype=np.dtype(dtype).newbyteorder("<"))
    return flat.reshape(value["shape"])


def _plain(v):
    if isinstance(v, (np.generic,)):
        v = v.item()
    if isinstance(v, float):
        return round(v, DECIMALS) if np.isfinite(v) else None
    if v is None or isinstance(v, (int, str, bool)):
        return v
    return None if pd.isna(v) else str(v)


def _plain_values(series: pd.Series) -> list:
    """:func:`_plain` of each value of ``series`` (whole numbers and text as they are)."""
    dtype = series.dtype
    if (isinstance(dtype, np.dtype) and dtype.kind in "iub"
            or pd.api.types.is_string_dtype(dtype) and dtype != object and not series.hasnans):
        return series.tolist()
    return [_plain(v) for v in series.tolist()]


def _labels(index: pd.Index) -> list:
    """:func:`lumo._util.text.unit_name` of every key of ``index``."""
    return [unit_name(k) for k in index.tolist()]


def _rounded(frame) -> list:
    return np.round(np.asarray(frame, dtype=float), DECIMALS).tolist()


def report_data(analysis, text: Optional[str] = None) -> dict:
    """Everything the page shows, as JSON-ready values (arrays as ``{"dtype", "shape",
    "b64"}``: :func:`decode_array`)."""
    out = {key: _ready(value) for key, value in _parts(analysis, text, _excerpt_plan(analysis))}
    out["summary"] = _summary(analysis)
    return out


def _ready(value):
    """A value of :func:`_parts` with its typed arrays as dicts."""
    if isinstance(value, _Typed):
        return value.ready()
    if isinstance(value, dict):
        return {k: _ready(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_ready(v) for v in value]
    return value


def _parts(analysis, text: Optional[str], plan: dict):
    """The page's values, one (key, value) at a time, each made when asked for."""
    acc, model = analysis.acc, analysis.model
    pts = model.points
    dims = list(pts.columns)
    by = analysis.by
    groups, group_pos = _group_positions(analysis)
    yield "dims", dims
    yield "variance", [_plain(v) for v in model.variance_explained.reindex(dims)]
    yield "codes", [str(c) for c in acc.codes]
    yield "connections", list(acc.connections)
    yield "pairs", _pair_array(acc).tolist()
    yield "directed", acc.directed
    yield "nodes", _rounded(model.node_positions[dims])
    yield "units", _labels(pts.index)
    yield "points", _typed(pts.to_numpy(), np.float64)
    yield "group_of", _typed(group_pos)
    yield "groups", [str(g) for g in groups]
    yield "by", by
    yield "colors", [PALETTE[i % len(PALETTE)] for i in range(len(groups))]
    yield "difference_colors", list(DIFFERENCE_COLORS)
    # The difference view subtracts one mean network from another: two compared groups.
    # With more, each group's mean network is a view of its own.
    yield "difference", ([groups.index(_plain(g)) for g in analysis.groups]
                         if views.compared_two(analysis) else None)
    # k groups: every pair's difference is a view of its own, in the order of the groups.
    compared = [groups.index(_plain(g)) for g in analysis.groups] \
        if analysis.by is not None and not views.compared_two(analysis) else []
    yield "differences", ([[compared[i], compared[j]] for i in range(len(compared))
                           for j in range(i + 1, len(compared))] or None)
    normalized = model.normalized.reindex(pts.index).to_numpy(dtype=np.float64)
    # Drawn and shown to 3 decimals: float32's 7 digits are plenty.
    yield "normalized", _typed(normalized, np.float32)
    yield "means", [_rounded(normalized[group_pos == g].mean(axis=0))
                    for g in range(len(groups))]
    del normalized
    yield "raw", _typed(plan["raw"])
    yield "intervals", _intervals(analysis, groups, dims)
    traj = analysis.result(TrajectoryResult)
    yield "trajectories", _trajectories(traj.table if traj else None, groups)
    yield from _excerpt_data(analysis, text, plan).items()
    yield "page_rows", PAGE_ROWS
    yield "tables", list(_tables(analysis))


def _group_positions(analysis) -> tuple:
    """The groups the page shows (sorted) and each of the model's units' position among
    them."""
    units = analysis.model.units.reset_index(drop=True)
    by = analysis.by
    group_of = _plain_values(units[by]) if by else ["all units"] * len(units)
    groups = sorted(dict.fromkeys(group_of), key=lambda g: (str(type(g)), g))
    place = {g: i for i, g in enumerate(groups)}
    return groups, np.fromiter((place[g] for g in group_of), dtype=np.int64,
                               count=len(group_of))


def _intervals(analysis, groups, dims):
    result = analysis.result(GroupIntervals)
    if result is None:
        return None
    iv = result.table
    out = []
    for g in groups:
        rows = []
        for d in dims:
            r = iv.loc[(g, d)] if (g, d) in iv.index else None
            rows.append(None if r is None else [_plain(r["mean"]), _plain(r["ci_lower"]),
                                                _plain(r["ci_upper"])])
        out.append(rows)
    return out


def _trajectories(traj, groups):
    if traj is None:
        return None
    means = traj.means
    # The group and time steps by index position: their columns may be named "n" or "d1".
    group_of = np.asarray(means.index.get_level_values(0).map(_plain))
    out = {"time": traj.time, "groups": []}
    for g in groups:
        m = means[group_of == g]
        c = traj.curves[traj.curves.iloc[:, 0].map(_plain) == g]
        out["groups"].append({
            "steps": [str(s) for s in m.index.get_level_values(1)], "d1": _rounded(m["d1"]),
            "d2": _rounded(m["d2"]), "n": [int(n) for n in m["n"]],
            "curve_d1": _rounded(c["d1"]), "curve_d2": _rounded(c["d2"])})
    return out


# ---------------------------------------------------------------- excerpts
def _pair_array(acc) -> np.ndarray:
    """Code positions (r, c) of the accumulation's connections, in column order."""
    n = len(acc.codes)
    return directed_pairs(n) if acc.directed else connection_pairs(n)


def _excerpt_plan(analysis) -> dict:
    """The units' weights, the excerpts the page holds (units and groups), the limit per
    unit and connection, and the rule as the page states it."""
    acc, model = analysis.acc, analysis.model
    raw = _compact(acc.networks.reindex(model.points.index).to_numpy(dtype=np.float64))
    plan: dict[str, Any] = {"raw": raw, "limit": None, "lines": None,
                            "context": MODELS[acc.params["model"]].shown_rule(acc.params)}
    frame = acc.data
    if frame is None or _data.is_dask(frame):
        plan["rule"] = ("The coded lines were read with Dask and stay on the cluster: no "
                        "excerpts are in this page; acc.excerpts(...) gives them in Python.")
        return plan
    params = acc.params
    entry = MODELS[params["model"]]
    lines = _Lines(frame, params, list(acc.codes), _pair_array(acc), model.points.index, entry)
    groups, group_pos = _group_positions(analysis)
    n_conn = len(acc.connections)
    if entry.whole_counts:
        group_owners = _group_owners(lines, group_pos, len(groups))
        # A line adds 1 at most: the networks count the lines, and the limit is known
        # before any is picked.
        counts = raw
        limit = _unit_limit(counts)
        units = _Owners(*lines.by_unit(), n_owners=lines.n_units, limit=limit)
        # One owners at a time: what a line adds costs no pass of the data here, and the
        # units' bits and chunks are let go before the groups'.
        _pick(lines.contributions, [units], n_conn)
        _pick(lines.contributions, [group_owners], n_conn)
    else:
        # Every line is picked while the count stays within the budget; past it the
        # picking stops (the groups' too: a pass of the pooling saved) and starts again,
        # at most `limit` lines per unit and connection.
        units = _Owners(*lines.by_unit(), lines.n_units, None, budget=UNIT_LINES_BUDGET)
        group_owners = _group_owners(lines, group_pos, len(groups))
        _pick(lines.contributions, [units, group_owners], n_conn, together=True)
        counts = units.counts
        limit = _unit_limit(counts)
        if limit is not None:
            units = _Owners(*lines.by_unit(), lines.n_units, limit)
            group_owners = _group_owners(lines, group_pos, len(groups))
            _pick(lines.contributions, [units, group_owners], n_conn)
    lines.picked()
    plan.update(counts=counts, limit=limit, lines=lines, units=units, groups=group_owners,
                rule=(("Every line behind every unit's connections is here. " if limit is None
         else f"For a unit, up to {limit} line{'s' if limit > 1 else ''} per connection, "
              "spread evenly over all of them (as "
              f"acc.excerpts(unit, connection, limit={limit}) gives them; the page holds "
              f"at most about {UNIT_LINES_BUDGET:,} unit excerpts, and at least one line for "
              "every connection of every unit). ")
        + f"For a group, up to {GROUP_LINES} lines per connection, spread evenly over all "
          f"of them (acc.excerpts(connection=…, by=(…), limit={GROUP_LINES})). Every line "
          "is available from Python: acc.excerpts(…)."))
    return plan


def _group_owners(lines, group_pos: np.ndarray, n_groups: int) -> "_Owners":
    """The groups' excerpts to pick: through masks of their lines when they are few."""
    if n_groups <= MASKED_GROUPS:
        return _Owners(lines.place, None, n_groups, GROUP_LINES,
                       masks=lines.group_masks(group_pos, n_groups))
    owned, runs = lines.by_group(group_pos, n_groups)
    return _Owners(owned, runs, n_groups, GROUP_LINES)


def _unit_limit(counts: np.ndarray) -> Optional[int]:
    """Lines per unit and connection the page holds: all of them (None) within the
    budget, else an equal share of it per non-zero cell, at least 1."""
    total, cells = float(counts.sum()), int(np.count_nonzero(counts))
    return None if total <= UNIT_LINES_BUDGET else max(1, UNIT_LINES_BUDGET // max(cells, 1))


class _Lines:
    """The coded lines as the excerpts need them: what each adds (in conversation order),
    its unit, and the orders of the lines by unit and by group."""

    def __init__(self, frame, params, codes, pairs, points_index, entry):
        self.frame = frame
        # One pass over every line: the model may pool a long conversation in pieces.
        self.contributions = line_contributions(frame, params, codes, pairs, entry, pieces=True)
        order = self.contributions.order
        ids, self.unit_index = sorted_ids(frame, list(params["units"]))
        small = np.int32 if len(frame) < 2**31 else np.int64
        self.unit_ids = ids.astype(np.uint16 if len(self.unit_index) <= 2**16 else small)
        del ids
        # Each unit's position among the model's points (−1: left out).
        where = pd.Series(np.arange(len(points_index)), index=points_index)
        self.unit_pos = where.reindex(self.unit_index).fillna(-1).to_numpy(dtype=small)
        # Where each line of the file sits in conversation order.
        self.place = inverse(order)
        self.n_units = len(points_index)

    def picked(self) -> None:
        """Let go of what only the picking needs."""
        self.contributions.seen = self.contributions.pooling = None
        self.unit_pos = self.place = None

    def by_unit(self) -> tuple[np.ndarray, np.ndarray]:
        return self._owner_lines(self.unit_pos, self.n_units)

    def by_group(self, group_pos: np.ndarray, n_groups: int) -> tuple[np.ndarray, np.ndarray]:
        return self._owner_lines(np.append(group_pos, -1)[self.unit_pos], n_groups)

    def group_masks(self, group_pos: np.ndarray, n_groups: int) -> np.ndarray:
        """Each group's lines in file order, as :func:`packed` bits (groups × words)."""
        group = gather(np.append(group_pos, -1)[self.unit_pos].astype(np.int16),
                       self.unit_ids)
        return np.stack([packed(group == g) for g in range(n_groups)])

    def _owner_lines(self, owner_of_unit: np.ndarray,
                     n_owners: int) -> tuple[np.ndarray, np.ndarray]:
        """The lines whose unit has an owner (``owner_of_unit``, −1: none), as positions
        in conversation order sorted by owner, then by file row, and where each owner's
        run of them starts (and, last, where they end)."""
        # Keys from 0 (no owner) in the narrowest type: a radix sort, and little memory.
        key = np.uint16 if n_owners < 2**16 else np.int64
        sizes, lines = grouped(gather((owner_of_unit + 1).astype(key), self.unit_ids),
                               n_owners + 1, self.place)
        return lines[sizes[0]:], np.r_[0, np.cumsum(sizes[1:])]


class _Owners:
    """Whose excerpts are picked (units or groups) and what was picked for them.

    ``lines`` are positions in conversation order, each owner's run of them in
    file order (``runs``: :meth:`_Lines.by_unit`); or, with ``masks`` (one row
    of :func:`packed` bits over ``lines`` per owner), an owner's lines are its
    mask's. ``limit``: lines per owner and connection (None: all). With a
    ``budget`` the picking stops (and what it picked is let go) once the counts
    pass it; the counts go on.

    After :func:`_pick`: ``counts`` (owners × connections), and ``line`` (positions
    in conversation order), ``k`` and ``weight`` (None: every line adds 1) of the
    picked excerpts, by connection, owner, then line (``picking`` False: none).
    """

    def __init__(self, lines, runs, n_owners, limit, masks=None, budget=None) -> None:
        self.lines, self.runs, self.masks, self.n_owners = lines, runs, masks, n_owners
        self.limit, self.budget = limit, budget
        self.picking = True
        self.counts: Any = None
        self.line: Any = None
        self.k: Any = None
        self.weight: Any = None


@functools.cache
def _select_table() -> np.ndarray:
    """``table[v, r]``: where (lowest first) the r-th set bit of the 16-bit value v is
    (1 MB, made when first needed)."""
    values = np.arange(2**16, dtype=np.uint32)
    table = np.zeros((2**16, 16), dtype=np.uint8)
    for bit in range(16):
        on = np.flatnonzero(values >> bit & 1)
        table[on, np.bitwise_count(values[on] & ((1 << bit) - 1))] = bit
    return table


def _set_before(chunks: np.ndarray, cum: np.ndarray, positions: np.ndarray) -> np.ndarray:
    """How many bits of the 16-bit ``chunks`` are set before each of ``positions``
    (``cum``: the set bits before each chunk; the last position's chunk is spare)."""
    c = positions >> 4
    low = (np.uint16(1) << (positions & 15).astype(np.uint16)) - np.uint16(1)
    return cum[c] + np.bitwise_count(chunks[c] & low)


def _nth_set(chunks: np.ndarray, cum: np.ndarray, ranks: np.ndarray) -> np.ndarray:
    """Positions of the set bits of the 16-bit ``chunks`` with these ``ranks`` (0: the
    first)."""
    c = np.searchsorted(cum, ranks, side="right") - 1
    return c * 16 + _select_table()[chunks[c], ranks - cum[c]]


def _pick(contributions, owners: list, n_conn: int, together: bool = False) -> None:
    """Count and pick the excerpts of every :class:`_Owners` of ``owners``.

    The connections come a batch at a time (:meth:`Contributions.batches`: for
    the pooled models one pass of the pooling each); every owners' counts and
    picks are made from the batch before the next, and what the batch's picked
    lines add is asked for once (another pass, left out when nothing was
    picked). ``together``: when the first owners stop picking (past their
    budget), the others stop too.
    """
    for o in owners:
        o.counts = np.zeros((o.n_owners, n_conn),
                            dtype=np.int32 if len(o.lines) < 2**31 else np.int64)
        o.line, o.k, o.weight = [], [], None if contributions.counted else []
    for batch in contributions.batches():
        found = []
        for o in owners:
            if together and not owners[0].picking:
                o.picking = False
            found.append(_pick_batch(batch, o))
        every = [f for f in found if f is not None and len(f[0])]
        weights: Any = None if not every else batch.weights(
            np.concatenate([k for _, k in every]), np.concatenate([at for at, _ in every]))
        start = 0
        for o, f in zip(owners, found):
            if f is None:
                continue
            o.line.append(f[0])
            o.k.append(f[1])
            if o.weight is not None:
                o.weight.append(weights[start:start + len(f[0])] if len(f[0]) else np.zeros(0))
            start += len(f[0])
        del batch
    for o in owners:
        o.lines = o.runs = o.masks = None
        if not o.picking:
            o.line = o.k = o.weight = None
            continue
        o.k = np.concatenate(o.k) if o.k else np.zeros(0, dtype=np.int16)
        o.line = np.concatenate(o.line) if o.line else np.zeros(0, dtype=np.int32)
        if o.weight is not None:
            o.weight = np.concatenate(o.weight or [np.ones(0)])
        if len(o.k) > 1 and (np.diff(o.k) < 0).any():
            # Each connection is in one batch: a stable sort by connection keeps each
            # batch's order of owners and lines.
            by_k = np.argsort(o.k, kind="stable")
            o.k, o.line = o.k[by_k], o.line[by_k]
            if o.weight is not None:
                o.weight = o.weight[by_k]


def _pick_batch(batch, o: _Owners):
    """The counts of ``o``'s owners for the connections of ``batch`` (into ``o.counts``)
    and, while ``o`` is picking, ``(lines, ks)`` of its picks (None: no longer picking).

    Per connection, which of ``o.lines`` add to it are bits: an owner's count
    is the set bits of its run, and ``spread_ranks(count, limit)`` of them are
    picked by rank, never a pass over the lines per owner. Several connections
    are handled at once, their bits end to end as one row; with masks, each
    connection is a row per owner.
    """
    lines, runs, masks = o.lines, o.runs, o.masks
    n_owners = o.n_owners
    # Rows per connection, and the owners' runs within a row.
    per_k = 1 if masks is None else n_owners
    row_runs = runs if masks is None else np.array([0, len(lines)])
    picks, ks_of = [], []
    adds_of = batch.adds(lines)
    # 16-bit chunks per row, one spare: a chunk's set bits are one look-up away.
    width = len(lines) // 16 + 1
    step = max(1, BATCH_CHUNKS // (width * per_k))
    for j0 in range(0, len(batch.ks), step):
        ks = batch.ks[j0:j0 + step]
        chunks: Any = np.zeros((len(ks) * per_k, width), dtype="<u2")
        for i, k in enumerate(ks.tolist()):
            words = adds_of(k)
            for j, owned in enumerate([words] if masks is None else words & masks):
                chunks[i * per_k + j] = owned.view("<u2")[:width]
        chunks = chunks.ravel()
        cum = np.zeros(len(chunks) + 1, dtype=np.int32 if len(chunks) < 2**27 else np.int64)
        np.cumsum(np.bitwise_count(chunks), out=cum[1:])
        at = _set_before(chunks, cum, (np.arange(len(ks) * per_k)[:, None] * (16 * width)
                                       + row_runs[None, :]).ravel()).reshape(len(ks) * per_k, -1)
        n = np.diff(at, axis=1)
        o.counts[:, ks] = n.reshape(len(ks), n_owners).T
        if o.picking and o.budget is not None and o.counts.sum() > o.budget:
            o.picking = False
        if not o.picking:
            continue
        has = np.flatnonzero(n)
        cell, rank = spread_ranks(n.ravel()[has], o.limit)
        row = has[cell] // (len(row_runs) - 1)
        found = _nth_set(chunks, cum, at[:, :-1].ravel()[has][cell] + rank)
        picks.append(lines[found - row * (16 * width)])
        ks_of.append(ks[row // per_k].astype(np.int16 if len(o.counts.T) < 2**15 else np.int64))
    if not o.picking:
        return None
    return (np.concatenate(picks) if picks else np.zeros(0, dtype=lines.dtype),
            np.concatenate(ks_of) if ks_of else np.zeros(0, dtype=np.int64))


def _excerpt_data(analysis, text, plan) -> dict:
    """The lines behind every connection, sampled by the rule in the module's docstring.

    The page gets one table of lines (their row labels, speakers as positions
    in ``speakers``, the text beside them, the codes present as bits) holding
    every line an excerpt it holds shows, in conversation order. An excerpt is
    a line's slot and its window's length ``wlen``; it shows the ``wlen`` slots
    ending with its line, or, with ``shown`` in its table (``n``: how many lines
    each shows; ``back``: how many slots before the excerpt's line each sits,
    oldest first, excerpt after excerpt; ``hidden``: how many more the rule
    leaves out past its cap), those.
    Excerpts come per owner (unit or group) and connection: ``n`` (owners ×
    connections; ``None``: the units' weights ``raw``) counts the lines that add
    to it, and the first ``min(n, limit)`` of ``line``, ``wlen`` and ``weight``
    (``None``: every line adds 1) after those of the cells before it,
    connection by connection and owner by owner, are its shipped ones.
    """
    lines = plan["lines"]
    if lines is None:
        return {"lines": None, "unit_excerpts": None, "group_excerpts": None,
                "rule": plan["rule"], "unit_limit": None, "group_limit": GROUP_LINES}
    contributions = lines.contributions
    units, groups = plan["units"], plan["groups"]
    unit_cells = _joined(contributions, units)
    group_cells = _joined(contributions, groups)
    # The window models' counts are the weights the page holds already.
    unit_counts = None if np.array_equal(units.counts, plan["raw"]) else _typed(units.counts)
    contributions.back = None
    # Every line an excerpt shows goes in, in conversation order.
    inside = np.zeros(len(contributions.order), dtype=bool)
    for cells in (unit_cells, group_cells):
        if "shown" in cells:
            inside[cells["shown"]["slot"]] = True
        else:
            inside |= _windows_mask(len(inside), cells["line"], cells["wlen"])
    shipped = np.flatnonzero(inside)
    slot = np.cumsum(inside, dtype=np.int32 if len(inside) < 2**31 else np.int64) - 1
    del inside
    for cells in (unit_cells, group_cells):
        line = gather(slot, cells["line"])
        if "shown" in cells:
            shown = cells["shown"]
            shown["back"] = _typed(_slots_back(slot, line, shown["n"], shown.pop("slot")))
            shown["n"], shown["hidden"] = _typed(shown["n"]), _typed(shown["hidden"])
        cells["line"] = _typed(line)
        cells["wlen"] = _typed(cells["wlen"])
        cells["weight"] = None if cells["weight"] is None else _typed(cells["weight"],
                                                                      np.float64)
    del slot
    return {
        "lines": _line_table(lines, shipped, analysis.acc, text,
                             getattr(analysis, "line_id", None)),
        "speakers": _labels(lines.unit_index),
        "unit_excerpts": dict(n=unit_counts, limit=plan["limit"], **unit_cells),
        "group_excerpts": dict(n=_typed(groups.counts), limit=GROUP_LINES, **group_cells),
        "rule": plan["rule"], "unit_limit": plan["limit"], "group_limit": GROUP_LINES,
    }


def _windows_mask(n_lines: int, ends: np.ndarray, wlens: np.ndarray) -> np.ndarray:
    """Which of ``n_lines`` lie in one of the windows of ``wlens`` lines ending at ``ends``."""
    inside = np.zeros(n_lines, dtype=bool)
    longest = int(wlens.max()) if len(wlens) else 0
    if longest <= 16:
        # Short windows (the usual): one pass per line back from the ends.
        for back in range(longest):
            inside[ends[wlens > back] - back] = True
        return inside
    # Long ones: where windows open minus where they close, summed along the lines.
    depth = np.bincount(ends - wlens + 1, minlength=n_lines + 1)
    depth -= np.bincount(ends + 1, minlength=n_lines + 1)
    return np.cumsum(depth[:-1], out=depth[:-1]) > 0


def _slots_back(slot: np.ndarray, line: np.ndarray, counts: np.ndarray,
                positions: np.ndarray) -> np.ndarray:
    """How many slots before its excerpt's line (``line``: the excerpts' slots) each shown
    line (``positions``, ``counts`` per excerpt) sits: small numbers, a block of excerpts at
    a time."""
    out = np.empty(len(positions), dtype=slot.dtype)
    ends = np.cumsum(counts)
    for lo in range(0, len(counts), CHUNK):
        hi = min(len(counts), lo + CHUNK)
        a, b = (int(ends[lo - 1]) if lo else 0), int(ends[hi - 1]) if hi else 0
        out[a:b] = np.repeat(line[lo:hi], counts[lo:hi]) - gather(slot, positions[a:b])
    return out


def _joined(contributions, o: _Owners) -> dict:
    """The picks with their windows' lengths and, where some excerpt shows less than
    its window, what each shows (``positions``: every line they show)."""
    shown = contributions.shown(o.k, o.line)
    o.k = None
    weight = o.weight
    if weight is not None and (weight == 1).all():
        weight = None
    out = {"line": o.line, "wlen": _compact(shown.wlen), "weight": weight}
    if not shown.whole:
        out["shown"] = {"n": shown.count, "slot": shown.flat, "hidden": shown.hidden}
    return out


def _line_table(lines: _Lines, shipped: np.ndarray, acc, text, line_id=None) -> dict:
    """The shipped lines as columns: row label, speaker, the text beside it (each column's
    distinct values once, and a code per line), the codes present (bits)."""
    frame, params = lines.frame, acc.params
    rows = lines.contributions.order[shipped]
    if text is not None:
        columns, named = [text], False
    else:
        # The speaker is shown beside every line already.
        skip = set(acc.codes) | set(params["units"])
        columns, named = [c for c in frame.columns if c not in skip], True
    values, codes = [], []
    for c in columns:
        code, strings = _dictionary(frame[c].iloc[rows])
        values.append(strings)
        codes.append(_typed(code))
    labels = pd.Index(frame[line_id].iloc[rows]) if line_id in frame.columns \
        else frame.index[rows]
    label: Any
    if labels.dtype.kind in "iu" and (not len(labels)
                                      or np.abs(labels.to_numpy()).max() < 2**53):
        label = _typed(labels.to_numpy())
    else:
        label = [_plain(v) for v in labels]
    bits = np.ascontiguousarray(gather(lines.contributions.present, shipped).T)
    return {"label": label, "speaker": _typed(lines.unit_ids[rows]),
            "said": {"columns": [str(c) for c in columns], "named": named, "values": values,
                     "codes": codes},
            "bits": _typed(bits.ravel()), "width": bits.shape[1]}


def _dictionary(column: pd.Series) -> tuple:
    """``(codes, strings)``: each value of ``column`` as ``Series.astype(str)`` prints it
    (a missing one, NaN, NaT or NA, as the empty string), each distinct string once and a
    position in them per value."""
    missing = column.isna().to_numpy()
    if missing.any():
        # Nothing said or nothing known reads as nothing, not as pandas' "nan" or "<NA>"
        # (pandas 3 keeps it missing, which JSON cannot hold).
        code, strings = _dictionary(column[~missing])
        if "" not in strings:
            strings.append("")
        every = np.full(len(column), strings.index(""), dtype=np.int64)
        every[~missing] = code
        return every, strings
    if isinstance(column.dtype, np.dtype) and column.dtype.kind in "iu":
        # Whole numbers print as themselves: numbered by counting where they allow it.
        code, distinct = sorted_ids(column.to_frame(name="value"), ["value"])
        return code, [str(v) for v in distinct.tolist()]
    if column.dtype == object:
        # Python objects that compare equal may print apart (1 and 1.0).
        keys = column.astype(str)
    elif isinstance(column.dtype, np.dtype) and column.dtype.kind == "f":
        # By their bits: 0.0 and −0.0 compare equal and print apart.
        keys = column.to_numpy().view(np.dtype(f"i{column.dtype.itemsize}"))
    else:
        keys = column
    code, distinct = pd.factorize(keys, use_na_sentinel=False)
    first = np.empty(len(distinct), dtype=np.int64)
    first[code[::-1]] = np.arange(len(code) - 1, -1, -1)
    return code, column.iloc[first].astype(str).tolist()


# ---------------------------------------------------------------- tables and summary
def table_data(name: str, frame: pd.DataFrame, index: bool = True,
           shared: Optional[str] = None, about: Optional[str] = None) -> dict:
    """A table as columns of values (for sorting) and of the text shown, made column by
    column: the page builds the rows itself. ``about``: a sentence shown with the table
    (what was tested, which p to read).

    ``shared`` names an array of the page that holds the frame's values (rows in the
    frame's order, every column a float): the page then formats them itself (as
    :func:`_number` does; ``odd`` holds the text of the values it leaves to Python) and
    the table ships only its index columns.
    """
    if shared:
        # An index level may have a column's name (groups in a column called "n").
        f = frame.iloc[:, :0].reset_index(allow_duplicates=True) if index \
            else frame.iloc[:, :0]
    else:
        f = frame.reset_index(allow_duplicates=True) if index else frame
    values, shown = [], []
    for pos, col in enumerate(f.columns):
        series = f.iloc[:, pos]
        # p, p_t, lmm_p …: every digit kept, shown as p-values are.
        p_value = is_p_column(col)
        if series.dtype.kind == "f":
            a = series.to_numpy(dtype=np.float64)
            # p-values keep every digit: the smallest must still sort apart.
            kept = a if p_value else np.round(a, DECIMALS)
            cells = [v if math.isfinite(v) else None for v in kept.tolist()]
            text = _texts(a, format_p if p_value else _number)
        elif series.dtype.kind in "iu":
            cells = series.tolist()
            text = [f"{v:,}" for v in cells]
        elif series.dtype.kind == "b":
            cells = series.tolist()
            text = [_show(v) for v in cells]
        else:
            cells = [_plain(v) for v in series.tolist()]
            text = [format_p(v) if p_value and isinstance(v, float) else _show(v)
                    for v in cells]
        values.append(cells)
        shown.append(text)
    out: dict[str, Any] = {"name": name, "columns": [str(c) for c in f.columns]
           + ([str(c) for c in frame.columns] if shared else []), "values": values,
           "shown": shown}
    if about:
        out["about"] = about
    if shared:
        a = frame.to_numpy(dtype=np.float64, copy=False)
        # The page's formatting is Python's where it is plain fixed-point.
        plain = (a == 0) & ~np.signbit(a) | (np.abs(a) >= 1e-3) & (np.abs(a) < 1e5)
        odd = np.flatnonzero(~plain)
        out.update(shared=shared,
                   odd={str(i): _number(v) for i, v in zip(odd.tolist(), a.ravel()[odd].tolist())})
    return out


def _shareable(frame: pd.DataFrame, index: pd.Index) -> bool:
    """Whether the page's array of ``index``'s rows holds this table's values."""
    return (frame.index.equals(index) and all(k == "f" for k in frame.dtypes.map(lambda t: t.kind))
            and not any(is_p_column(c) for c in frame.columns))


def _texts(a: np.ndarray, show) -> list:
    """``show`` of each value, formatted once per distinct value (a table's many repeated
    counts share one string)."""
    distinct, at = np.unique(a, return_inverse=True)
    shown = [show(v) for v in distinct.tolist()]
    return [shown[i] for i in at.ravel().tolist()]


def _number(v: float) -> str:
    """3 decimals, or 3 significant digits when tiny or huge; a dash when undefined."""
    if v == 0 or 1e-3 <= abs(v) < 1e5:
        return f"{v:.3f}"
    return f"{v:.3g}" if math.isfinite(v) else "—"


def _show(v) -> str:
    if v is None:
        return "—"
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, float):
        return _number(v)
    if isinstance(v, int):
        return f"{v:,}"
    return str(v)


def _tables(analysis):
    """The statistics tables, one at a time: the panels of the views that apply to the
    analysis (:data:`lumo.report.views.VIEWS`), in order."""
    for entry in VIEWS.of(HTML, analysis):
        yield from entry.render(analysis)


@VIEWS.register(views.PROJECTION, HTML)
def _projection_panel(analysis):
    model = analysis.model
    fit = model.fit.copy()
    fit.insert(0, "variance_explained", model.variance_explained)
    return [table_data("Variance explained and fit", fit),
            table_data("Loadings", model.loadings)]


@VIEWS.register(views.COMPARE, HTML)
@VIEWS.register(views.PAIRED, HTML)
def _compare_panel(analysis):
    result = analysis.result(TwoGroups)
    a, b = result.groups
    return [table_data(f"{result.by}: {a} vs {b} (stats.csv)", result.table,
                       about=_about(result, f"Per dimension, whether {a} and {b} differ in "
                                            "mean position (mean_diff = mean_b − mean_a)"))]


def _about(result, what: str) -> str:
    """What a statistics table tested, at which level, and which p-value to read."""
    table = result.table
    tested = table["tested"].to_numpy(bool)
    tests = [t for t in dict.fromkeys(table.loc[tested, "test"]) if t]
    level = ("each unit is one independent observation" if result.level is None else
             f"the values of {result.level} are the independent observations")
    out = f"{what}; {level}. Read p, the p-value of the valid test of each row"
    out += (": " + "; ".join(tests) + "." if tests else ".")
    if (tested & table["p"].isna().to_numpy()).any():
        out += " A row without a valid test has p — and says why in note."
    return out


# k groups: the omnibus test and every pair, as report.md shows them.
@VIEWS.register(views.OMNIBUS, HTML)
def _omnibus_panel(analysis):
    result = analysis.result(Omnibus)
    return [table_data(f"{result.by}: every group (stats.csv)", result.table,
                       about=_about(result, f"Per dimension, whether the {len(result.groups)} "
                                            f"groups of {result.by} differ in mean position"))]


@VIEWS.register(views.PAIRWISE, HTML)
def _pairwise_panel(analysis):
    result = analysis.result(Pairwise)
    return [table_data(f"{result.by}: pairs (stats.csv)", result.table, index=False,
                       about=_about(result, "Every pair of groups, per dimension, p "
                                            "Holm-adjusted over the pairs"))]


@VIEWS.register(views.CONNECTIONS, HTML)
def _connection_panel(analysis):
    result = analysis.result(ConnectionTests)
    a, b = result.groups
    return [table_data(f"{result.by}: connections, {b} − {a} (tables/connections.csv)",
                       result.table,
                       about=_about(result, f"Per connection, whether the mean normalized "
                                            f"weights of {a} and {b} differ; q adjusts p "
                                            "over the connections"))]


@VIEWS.register(views.SENSITIVITY, HTML)
def _sensitivity_panel(analysis):
    result = analysis.result(WindowSensitivity)
    return [table_data("Window sensitivity (tables/sensitivity.csv)", result.table, index=False)]


@VIEWS.register(views.REGRESSION, HTML)
def _regression_panel(analysis):
    result = analysis.result(Regression)
    return [table_data(f"Regression on {result.formula} (stats.csv)", result.table, index=False,
                       about=_about(result, "Each dimension's points regressed on "
                                            f"{result.formula}"))]


@VIEWS.register(views.INTERVALS, HTML)
def _interval_panel(analysis):
    return [table_data("Group means, 95 % intervals and fences",
                       analysis.result(GroupIntervals).table)]


@VIEWS.register(views.TRAJECTORIES, HTML)
def _trajectory_panel(analysis):
    traj = analysis.result(TrajectoryResult).table
    out = [table_data(f"Trajectory means over {traj.time}", traj.means)]
    if len(traj.fits):
        out.append(table_data("Trajectory curves", traj.fits, index=False))
    if len(traj.distances):
        out.append(table_data("Trajectory distances and lags", traj.distances, index=False))
    return out


@VIEWS.register(views.WRITTEN_TABLES, HTML)
def _written_tables_panel(analysis):
    # The two large tables are the page's "raw" and "points", formatted in the page;
    # made one at a time.
    networks, points = analysis.acc.networks, analysis.model.points
    yield table_data("Networks (networks.csv)", networks,
                     shared="raw" if _shareable(networks, points.index) else None)
    yield table_data("Points (points.csv)", points,
                     shared="points" if _shareable(points, points.index) else None)
    yield table_data("Node positions (nodes.csv)", analysis.model.node_positions)


def _summary(analysis) -> list:
    acc, model, nest = analysis.acc, analysis.model, analysis.nest
    p = acc.params
    counts = acc.line_counts
    out = [f"{acc.n_lines:,} coded lines in {analysis.n_conversations:,} conversations "
           f"({', '.join(map(str, p['conversation']))})",
           f"{len(acc.networks):,} units ({', '.join(map(str, p['units']))}); lines per unit: "
           f"{counts.min():,} to {counts.max():,} (median {counts.median():g})",
           f"{len(acc.codes)} codes → {acc.networks.shape[1]} connections",
           f"accumulation: {MODELS[p['model']].describe(p)}, within conversations",
           f"projection: {model.rotation.describe()}; {len(model.points):,} units in the model"]
    out += [f"nested: {r.sub} ⊂ {r.parent} ({r.containment:.0%} of the lines with {r.sub} "
            f"also carry {r.parent})" for r in nest.pairs.itertuples()] or ["no nested codes"]
    out += [f"duplicates: {r.code_a} = {r.code_b}" for r in nest.duplicates.itertuples()] \
        or ["no duplicate codes"]
    if any(r.table_name for r in analysis.results):
        out.append("statistics: read p, the p-value of the valid test of each row (its test "
                   "column names it; no valid test: — and a note); the other p-value columns "
                   "take the units as independent or the axes as given where the note says so")
        if analysis.seed is not None:
            out.append(f"seed of the permutation tests: {analysis.seed}"
                       + (" (drawn for this run; --seed repeats it)" if analysis.seed_drawn
                          else ""))
    two = analysis.result(TwoGroups)
    if two is not None:
        for col, n in two.constant_within:
            out.append(f"caution: {two.by} is constant within {col} ({n} values): units "
                       f"of one {col} are not independent, so the p-values overstate the "
                       "evidence")
    return out
