"""The interactive report of an analysis: one self-contained HTML file that works offline.

:func:`render_html` turns an :class:`lumo.analysis.Analysis` into ``report.html``:
the points (hover: label, group, coordinates; any two dimensions), a unit's,
a group's or the difference network at the node positions, the lines behind
a connection (click an edge), the trajectories, every statistics table
(sortable), the data summary, nesting and the command. Plotly's JavaScript,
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
"""
from __future__ import annotations

import io
import json
import math
import os
import types
from typing import Optional

import numpy as np
import pandas as pd

from . import data as _data
from ._version import __version__
from .engine import MODELS, pool_block
from ._arrays import connection_pairs, directed_pairs
from .excerpts import line_contributions, spread_ranks
from .report import format_p
from .stats import coarser_levels

__all__ = ["render_html", "report_data", "PALETTE", "GROUP_LINES", "UNIT_LINES_BUDGET"]

# Okabe–Ito: told apart with every common form of colour blindness.
PALETTE = ["#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442",
           "#000000"]
# Lines shown per group and connection.
GROUP_LINES = 25
# All of the units' excerpts go into the page up to this many; past it, fewer per cell.
UNIT_LINES_BUDGET = 150_000
# The page's template, installed with the package.
TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
# Decimals kept for positions and weights in the page (far below what a picture resolves).
DECIMALS = 6


def render_html(analysis, text: Optional[str] = None) -> str:
    """The whole page, as a string."""
    out = io.StringIO()
    write_html(analysis, out, text)
    return out.getvalue()


def write_html(analysis, fh, text: Optional[str] = None) -> None:
    """Write the page into the text file ``fh``.

    The data goes in piece by piece: each value is made, encoded to JSON and
    let go before the next, so the page's values are never all held as Python
    objects at once, and the page is written in parts, never joined into one
    string.
    """
    import jinja2
    from plotly.offline import get_plotlyjs

    summary = _summary(analysis)
    encoded, rule = [], ""
    for key, value in _parts(analysis, text):
        if key == "rule":
            rule = value
        encoded.append(_script_json(key) + ":" + _encode(value))
    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(TEMPLATES),
        autoescape=jinja2.select_autoescape(["html", "j2"]))
    # The two large inserts are written directly, not through the template.
    page = env.get_template("report.html.j2").render(
        title=f"ZORVA analysis of {os.path.basename(str(analysis.source))}",
        version=__version__, command=analysis.command, summary=summary, rule=rule,
        plotly_js=_PLOTLY_MARK, data_json=_DATA_MARK)
    head, rest = page.split(_DATA_MARK)
    middle, tail = rest.split(_PLOTLY_MARK)
    fh.write(head)
    fh.write("{")
    for i, piece in enumerate(encoded):
        fh.write("," + piece if i else piece)
        encoded[i] = ""
    fh.write("}")
    fh.write(middle)
    fh.write(get_plotlyjs())
    fh.write(tail)


# Stand-ins for the data and Plotly's script in the rendered template.
_DATA_MARK = "\x00lumo-data\x00"
_PLOTLY_MARK = "\x00plotly-js\x00"


def _encode(value) -> str:
    """JSON of one value of the page: a dict member by member, so only one member's
    Python objects are held at a time."""
    if isinstance(value, dict):
        return "{" + ",".join(_script_json(k) + ":" + _encode(v) for k, v in value.items()) + "}"
    if isinstance(value, types.GeneratorType):
        return "[" + ",".join(_encode(v) for v in value) + "]"
    return _script_json(_listed(value) if isinstance(value, np.ndarray) else value)


def _script_json(obj) -> str:
    """JSON that cannot end the script element it sits in."""
    return (json.dumps(obj, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def _plain(v):
    if isinstance(v, (np.generic,)):
        v = v.item()
    if isinstance(v, float):
        return round(v, DECIMALS) if np.isfinite(v) else None
    if v is None or isinstance(v, (int, str, bool)):
        return v
    return None if pd.isna(v) else str(v)


def _label(key) -> str:
    return " × ".join(map(str, key)) if isinstance(key, tuple) else str(key)


def _rounded(frame) -> list:
    return np.round(np.asarray(frame, dtype=float), DECIMALS).tolist()


def report_data(analysis, text: Optional[str] = None) -> dict:
    """Everything the page shows, as JSON-ready values."""
    out = {key: _ready(value) for key, value in _parts(analysis, text)}
    out["summary"] = _summary(analysis)
    return out


def _ready(value):
    """A value of :func:`_parts` with its arrays as lists."""
    if isinstance(value, dict):
        return {k: _ready(v) for k, v in value.items()}
    if isinstance(value, types.GeneratorType):
        return [_ready(v) for v in value]
    return _listed(value) if isinstance(value, np.ndarray) else value


def _listed(a: np.ndarray) -> list:
    return (np.round(a, DECIMALS) if a.dtype.kind == "f" else a).tolist()


def _parts(analysis, text: Optional[str] = None):
    """The page's values, one (key, value) at a time, each made when asked for; arrays of
    the lines and excerpts stay NumPy arrays (floats to be rounded to :data:`DECIMALS`)."""
    acc, model = analysis.acc, analysis.model
    pts = model.points
    dims = list(pts.columns)
    by = analysis.by
    units = model.units.reset_index(drop=True)
    group_of = (units[by].map(_plain).tolist() if by else ["all units"] * len(units))
    groups = list(dict.fromkeys(sorted(group_of, key=lambda g: (str(type(g)), g))))
    normalized = model.normalized.reindex(pts.index)
    yield "dims", dims
    yield "variance", [_plain(v) for v in model.variance_explained.reindex(dims)]
    yield "codes", [str(c) for c in acc.codes]
    yield "connections", list(acc.connections)
    yield "pairs", _pair_array(acc).tolist()
    yield "directed", acc.directed
    yield "nodes", _rounded(model.node_positions[dims])
    yield "units", [_label(k) for k in pts.index]
    yield "points", _rounded(pts)
    yield "group_of", [groups.index(g) for g in group_of]
    yield "groups", [str(g) for g in groups]
    yield "by", by
    yield "colors", [PALETTE[i % len(PALETTE)] for i in range(len(groups))]
    yield "difference", ([groups.index(_plain(g)) for g in analysis.groups]
                         if by and analysis.groups else None)
    yield "normalized", np.asarray(normalized, dtype=float)
    yield "raw", np.asarray(acc.networks.reindex(pts.index), dtype=float)
    member = np.asarray(group_of, dtype=object)
    yield "means", [_rounded(normalized.to_numpy()[member == g].mean(axis=0)) for g in groups]
    del normalized, member
    yield "intervals", _intervals(analysis, groups, dims)
    yield "trajectories", _trajectories(analysis.traj, groups)
    yield from _excerpt_data(analysis, text, group_of, groups).items()
    yield "tables", _tables(analysis)


def _intervals(analysis, groups, dims):
    iv = analysis.intervals
    if iv is None:
        return None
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
    means = traj.means.reset_index()
    group_col, time_col = means.columns[0], means.columns[1]
    out = {"time": traj.time, "groups": []}
    for g in groups:
        m = means[means[group_col].map(_plain) == g]
        c = traj.curves[traj.curves.iloc[:, 0].map(_plain) == g]
        out["groups"].append({
            "steps": [str(s) for s in m[time_col]], "d1": _rounded(m["d1"]),
            "d2": _rounded(m["d2"]), "n": [int(n) for n in m["n"]],
            "curve_d1": _rounded(c["d1"]), "curve_d2": _rounded(c["d2"])})
    return out


# ---------------------------------------------------------------- excerpts
def _excerpt_data(analysis, text, group_of, groups) -> dict:
    """The lines behind every connection, sampled by the rule in the module's docstring.

    The page gets one table of lines (columns: row label, speaker as a
    position in ``speakers``, what was said, the codes present as a flat
    list with a count per line) holding every line of every shipped
    excerpt's window, in conversation order, so an excerpt is a line's slot
    and its window the ``wlen`` slots ending there. Excerpts come per cell
    (unit or group, connection): how many lines add to it (``n``) and how
    many are shipped (``shown``), then the shipped ones in line order.
    """
    acc, model = analysis.acc, analysis.model
    frame = acc.data
    empty = {"lines": None, "unit_excerpts": None, "group_excerpts": None,
             "unit_limit": None, "group_limit": GROUP_LINES}
    if frame is None or _data.is_dask(frame):
        return dict(empty, rule="The coded lines were read with Dask and stay on the cluster: "
                                "no excerpts are in this page; acc.excerpts(...) gives them in "
                                "Python.")
    params = acc.params
    codes = list(acc.codes)
    order, column = line_contributions(frame, params, codes, _pair_array(acc), pool_block)
    unit_ids, unit_index = _data.group_ids(frame, list(params["units"]), sort=True)
    # The position of each line's unit among the model's points (−1: left out), and its
    # group, both in conversation order.
    where = pd.Series(np.arange(len(model.points)), index=model.points.index)
    unit_pos = where.reindex(unit_index).fillna(-1).to_numpy(dtype=np.int64)[unit_ids[order]]
    group_index = np.asarray([groups.index(g) for g in group_of] + [-1], dtype=np.int64)
    group_pos = group_index[unit_pos]
    n_units, n_groups = len(model.points), len(groups)
    by_unit = _owner_order(unit_pos, order, n_units)
    by_group = _owner_order(group_pos, order, n_groups)
    unit_runs = np.searchsorted(unit_pos[by_unit], np.arange(n_units + 1))
    group_runs = np.searchsorted(group_pos[by_group], np.arange(n_groups + 1))
    # How many lines add to the units' connections, and in how many cells, sets the limit.
    if params["model"] in ("window", "directed"):
        # A line adds 1 at most: the networks count the lines.
        counts = acc.networks.reindex(model.points.index).to_numpy()
        total, cells = float(counts.sum()), int(np.count_nonzero(counts))
    else:
        total, cells = 0, 0
        owner_of = unit_pos[by_unit]
        for k in range(len(acc.connections)):
            owners = owner_of[column(k)[0][by_unit] != 0]
            total += len(owners)
            cells += len(np.unique(owners))
    unit_limit = (None if total <= UNIT_LINES_BUDGET
                  else max(1, UNIT_LINES_BUDGET // max(cells, 1)))
    per_unit, per_group = [], []
    for k in range(len(acc.connections)):
        adds, first = column(k)
        per_unit.append(_cells(k, np.flatnonzero(adds[by_unit]), by_unit, unit_runs,
                                 unit_limit, adds, first))
        per_group.append(_cells(k, np.flatnonzero(adds[by_group]), by_group, group_runs,
                                GROUP_LINES, adds, first))
    unit_cells, group_cells = _joined(per_unit), _joined(per_group)
    # Every line of the shipped excerpts' windows goes in, in conversation order.
    ends = np.concatenate([unit_cells["picks"], group_cells["picks"]])
    wlens = np.concatenate([unit_cells["wlen"], group_cells["wlen"]])
    mark = (np.bincount(ends - wlens + 1, minlength=len(order) + 1)
            - np.bincount(ends + 1, minlength=len(order) + 1))
    shipped = np.flatnonzero(np.cumsum(mark[:-1]) > 0)
    slot = np.full(len(order), -1, dtype=np.int64)
    slot[shipped] = np.arange(len(shipped))
    return {
        "lines": _line_table(frame, order[shipped], unit_ids[order[shipped]], acc, text),
        "speakers": [_label(k) for k in unit_index],
        "unit_excerpts": _cell_json(unit_cells, slot),
        "group_excerpts": _cell_json(group_cells, slot),
        "rule": (("Every line behind every unit's connections is here. " if unit_limit is None
                  else f"For a unit, up to {unit_limit} line{'s' if unit_limit > 1 else ''} "
                       "per connection, spread evenly over all of them (as "
                       f"acc.excerpts(unit, connection, limit={unit_limit}) gives them; the "
                       f"page holds at most about {UNIT_LINES_BUDGET:,} unit excerpts, and at "
                       "least one line for every connection of every unit). ")
                 + f"For a group, up to {GROUP_LINES} lines per connection, spread evenly over "
                   f"all of them (acc.excerpts(connection=…, by=(…), limit={GROUP_LINES})). "
                   "Every line is available from Python: acc.excerpts(…)."),
        "unit_limit": unit_limit, "group_limit": GROUP_LINES,
    }


def _pair_array(acc) -> np.ndarray:
    """Code positions (r, c) of the accumulation's connections, in column order."""
    n = len(acc.codes)
    return directed_pairs(n) if acc.directed else connection_pairs(n)


def _owner_order(owner: np.ndarray, order: np.ndarray, n_owners: int) -> np.ndarray:
    """Positions (in conversation order) of the lines with an owner, sorted by owner, then
    by file row."""
    in_file = np.empty_like(owner)
    in_file[order] = owner
    # A stable sort of small whole numbers is a radix sort.
    small = np.int16 if n_owners < 2**15 else np.int32 if n_owners < 2**31 else np.int64
    rows = np.argsort(in_file.astype(small), kind="stable")
    rows = rows[np.searchsorted(in_file[rows], 0):]          # owners −1 first: left out
    place = np.empty_like(order)
    place[order] = np.arange(len(order))
    return place[rows]


def _cells(k, found, owner_order, runs, limit, adds, first) -> dict:
    """The excerpts of connection ``k`` per owner: ``found`` are the places (in
    ``owner_order``) of the lines that add to it, so each owner's run is in line order;
    ``runs`` are where each owner's run of places starts (and, last, where they end)."""
    starts = np.searchsorted(found, runs)
    counts = np.diff(starts)
    has = np.flatnonzero(counts)
    cell, rank = spread_ranks(counts[has], limit)
    picks = owner_order[found[starts[has][cell] + rank]]
    return {"owner": has, "conn": np.full(len(has), k), "n": counts[has],
            "shown": np.bincount(cell, minlength=len(has)), "picks": picks,
            "wlen": picks - first[picks] + 1, "weight": adds[picks].astype(np.float64)}


def _joined(cells: list) -> dict:
    return {key: np.concatenate([c[key] for c in cells]) if cells else np.zeros(0, np.int64)
            for key in ("owner", "conn", "n", "shown", "picks", "wlen", "weight")}


def _cell_json(cells: dict, slot: np.ndarray) -> dict:
    """Cells and their excerpts as columns; ``weight`` is left out when every line adds 1."""
    weight = cells["weight"]
    return {"owner": cells["owner"], "conn": cells["conn"], "n": cells["n"],
            "shown": cells["shown"], "line": slot[cells["picks"]], "wlen": cells["wlen"],
            "weight": None if (weight == 1).all() else weight}


def _line_table(frame, rows, speaker, acc, text) -> dict:
    """The shipped lines as columns: row label, speaker, what was said, codes present."""
    part = frame.iloc[rows]
    params = acc.params
    if text is not None:
        said = part[text].astype(str).tolist()
    else:
        # The speaker is shown beside every line already.
        shown = [c for c in part.columns if c not in set(acc.codes) | set(params["units"])]
        joined = np.full(len(part), "", dtype=object)
        for i, c in enumerate(shown):
            joined = joined + (" · " if i else "") + f"{c}: " + part[c].astype(str).to_numpy(
                dtype=object)
        said = joined.tolist()
    present = _data.code_presence(part, list(acc.codes)).astype(bool)
    labels = part.index
    return {"label": (labels.to_numpy() if labels.dtype.kind in "iu"
                      else [_plain(v) for v in labels]),
            "speaker": speaker, "said": said,
            "codes": np.nonzero(present)[1], "n_codes": present.sum(axis=1)}


# ---------------------------------------------------------------- tables and summary
def _table(name: str, frame: pd.DataFrame, index: bool = True) -> dict:
    """A table as columns of values (for sorting) and of the text shown, made column by
    column: the page builds the rows itself."""
    f = frame.reset_index() if index else frame
    values, shown = [], []
    for pos, col in enumerate(f.columns):
        series = f.iloc[:, pos]
        p_value = str(col).startswith("p_")
        if series.dtype.kind == "f":
            a = series.to_numpy(dtype=np.float64)
            # p-values keep every digit: the smallest must still sort apart.
            kept = a if p_value else np.round(a, DECIMALS)
            cells = [v if math.isfinite(v) else None for v in kept.tolist()]
            text = _texts(a, format_p if p_value else _number)
        elif series.dtype.kind in "iub":
            cells = series.tolist()
            text = [_show(v) for v in cells]
        else:
            cells = [_plain(v) for v in series.tolist()]
            text = [format_p(v) if p_value and isinstance(v, float) else _show(v)
                    for v in cells]
        values.append(cells)
        shown.append(text)
    return {"name": name, "columns": [str(c) for c in f.columns], "values": values,
            "shown": shown}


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
    """The statistics tables, one at a time."""
    model = analysis.model
    fit = model.fit.copy()
    fit.insert(0, "variance_explained", model.variance_explained)
    tables = [_table("Variance explained and fit", fit),
              _table("Loadings", model.loadings)]
    if analysis.compare is not None:
        a, b = analysis.groups
        tables.append(_table(f"{analysis.by}: {a} vs {b} (stats.csv)", analysis.compare))
    if analysis.intervals is not None:
        tables.append(_table("Group means, 95 % intervals and fences", analysis.intervals))
    traj = analysis.traj
    if traj is not None:
        tables.append(_table(f"Trajectory means over {traj.time}", traj.means))
        if len(traj.fits):
            tables.append(_table("Trajectory curves", traj.fits, index=False))
        if len(traj.distances):
            tables.append(_table("Trajectory distances and lags", traj.distances, index=False))
    yield from tables
    yield _table("Networks (networks.csv)", analysis.acc.networks)
    yield _table("Points (points.csv)", model.points)
    yield _table("Node positions (nodes.csv)", model.node_positions)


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
    if analysis.compare is not None:
        a, b = analysis.groups
        for col, n in coarser_levels(model, analysis.by, a, b):
            out.append(f"caution: {analysis.by} is constant within {col} ({n} values): units "
                       f"of one {col} are not independent, so the p-values overstate the "
                       "evidence")
    return out
