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
most :data:`UNIT_LINES_BUDGET` in all, else at most ``max(5, budget / cells)``
per unit and connection; at most :data:`GROUP_LINES` per group and
connection. Each is the selection :meth:`lumo.Accumulation.excerpts` makes
with the same ``limit`` (spread evenly over the lines); the rule is stated on
the page.
"""
from __future__ import annotations

import json
import os
from typing import Optional

import numpy as np
import pandas as pd

from . import data as _data
from ._version import __version__
from .engine import MODELS, pool_block
from .excerpts import line_values, spread
from .report import format_p
from .stats import coarser_levels

__all__ = ["render_html", "report_data", "PALETTE", "GROUP_LINES", "UNIT_LINES_BUDGET"]

# Okabe–Ito: told apart with every common form of colour blindness.
PALETTE = ["#0072B2", "#E69F00", "#009E73", "#CC79A7", "#56B4E9", "#D55E00", "#F0E442",
           "#000000"]
# Lines shown per group and connection.
GROUP_LINES = 25
# All of the units' excerpts go into the page up to this many.
UNIT_LINES_BUDGET = 150_000
# The page's template, installed with the package.
TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
# Decimals kept for positions and weights in the page (far below what a picture resolves).
DECIMALS = 6


def render_html(analysis, text: Optional[str] = None) -> str:
    """The whole page, as a string."""
    import jinja2
    from plotly.offline import get_plotlyjs

    env = jinja2.Environment(
        loader=jinja2.FileSystemLoader(TEMPLATES),
        autoescape=jinja2.select_autoescape(["html", "j2"]))
    page = report_data(analysis, text)
    tables = page.pop("tables")
    return env.get_template("report.html.j2").render(
        title=f"ZORVA analysis of {os.path.basename(str(analysis.source))}",
        version=__version__, command=analysis.command, summary=page.pop("summary"),
        tables=tables, rule=page["rule"], plotly_js=get_plotlyjs(),
        data_json=_script_json(page))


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
    acc, model = analysis.acc, analysis.model
    pts = model.points
    dims = list(pts.columns)
    by = analysis.by
    units = model.units.reset_index(drop=True)
    group_of = (units[by].map(_plain).tolist() if by else ["all units"] * len(units))
    groups = list(dict.fromkeys(sorted(group_of, key=lambda g: (str(type(g)), g))))
    raw = acc.networks.reindex(pts.index)
    out: dict = {
        "dims": dims,
        "variance": [_plain(v) for v in model.variance_explained.reindex(dims)],
        "codes": [str(c) for c in acc.codes],
        "connections": list(acc.connections),
        "pairs": _pairs(len(acc.codes)),
        "nodes": _rounded(model.node_positions[dims]),
        "units": [_label(k) for k in pts.index],
        "points": _rounded(pts),
        "group_of": [groups.index(g) for g in group_of],
        "groups": [str(g) for g in groups],
        "by": by,
        "colors": [PALETTE[i % len(PALETTE)] for i in range(len(groups))],
        "difference": [groups.index(_plain(g)) for g in analysis.groups] if by and
        analysis.groups else None,
        "normalized": _rounded(model.normalized.reindex(pts.index)),
        "raw": _rounded(raw),
        "means": [_rounded(model.normalized.reindex(pts.index).to_numpy()[
            np.asarray(group_of, dtype=object) == g].mean(axis=0)) for g in groups],
        "intervals": _intervals(analysis, groups, dims),
        "trajectories": _trajectories(analysis.traj, groups),
    }
    out.update(_excerpt_data(analysis, text, group_of, groups))
    out["summary"] = _summary(analysis)
    out["tables"] = _tables(analysis)
    return out


def _pairs(n_codes: int) -> list:
    return [[r, c] for c in range(n_codes) for r in range(c)]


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
    """The lines behind every connection, sampled by the rule in the module's docstring."""
    acc, model = analysis.acc, analysis.model
    frame = acc.data
    if frame is None or _data.is_dask(frame):
        return {"lines": [], "unit_excerpts": {}, "group_excerpts": {}, "rule":
                "The coded lines were read with Dask and stay on the cluster: no excerpts "
                "are in this page; acc.excerpts(...) gives them in Python."}
    params = acc.params
    order, first, value = line_values(frame, params, list(acc.codes), pool_block)
    unit_ids, unit_index = _data.group_ids(frame.iloc[order], list(params["units"]), sort=True)
    # The position of each line's unit among the model's points (−1: left out).
    where = pd.Series(np.arange(len(model.points)), index=model.points.index)
    unit_pos = where.reindex(unit_index).fillna(-1).to_numpy(dtype=np.int64)[unit_ids]
    line_pos, conn = np.nonzero(value)
    keep = unit_pos[line_pos] >= 0
    line_pos, conn = line_pos[keep], conn[keep]
    file_row = order[line_pos]
    cells = len(np.unique(unit_pos[line_pos] * len(acc.connections) + conn))
    unit_limit = (None if len(line_pos) <= UNIT_LINES_BUDGET
                  else max(5, UNIT_LINES_BUDGET // max(cells, 1)))
    group_pos = np.asarray([groups.index(g) for g in group_of],
                           dtype=np.int64)[unit_pos[line_pos]]
    picked_units = _pick(unit_pos[line_pos], conn, file_row, unit_limit)
    picked_groups = _pick(group_pos, conn, file_row, GROUP_LINES)
    chosen = np.unique(np.concatenate([idx for _, _, idx, _ in picked_units + picked_groups]
                                      or [np.zeros(0, dtype=np.int64)]))
    # Every line of the chosen excerpts' windows goes in, in conversation order.
    ends, starts = line_pos[chosen], first[line_pos[chosen], conn[chosen]]
    mark = np.zeros(len(order) + 1, dtype=np.int64)
    np.add.at(mark, starts, 1)
    np.add.at(mark, ends + 1, -1)
    shipped = np.flatnonzero(np.cumsum(mark[:-1]) > 0)
    slot = np.full(len(order), -1, dtype=np.int64)
    slot[shipped] = np.arange(len(shipped))
    lines = _line_table(frame, order, shipped, slot, first, acc, text)

    def cell(idx):
        pos = line_pos[idx]
        return [[int(slot[p]), _plain(float(value[p, k])), int(p - first[p, k] + 1)]
                for p, k in zip(pos.tolist(), conn[idx].tolist())]

    return {
        "lines": lines,
        "unit_excerpts": {f"{u},{k}": [n, cell(idx)] for u, k, idx, n in picked_units},
        "group_excerpts": {f"{g},{k}": [n, cell(idx)] for g, k, idx, n in picked_groups},
        "rule": (("Every line behind every unit's connections is here. " if unit_limit is None
                  else f"For a unit, up to {unit_limit} lines per connection, spread evenly "
                       "over all of them (as acc.excerpts(unit, connection, "
                       f"limit={unit_limit}) gives them). ")
                 + f"For a group, up to {GROUP_LINES} lines per connection, spread evenly over "
                   f"all of them (acc.excerpts(connection=…, by=(…), limit={GROUP_LINES})). "
                   "Every line is available from Python: acc.excerpts(…)."),
        "unit_limit": unit_limit, "group_limit": GROUP_LINES,
    }


def _pick(owner, conn, file_row, limit):
    """Per (owner, connection): (owner, connection, chosen entries, how many there are),
    spread evenly in line order."""
    out = []
    if not len(owner):
        return out
    order = np.lexsort((file_row, conn, owner))
    o, c = owner[order], conn[order]
    cuts = np.flatnonzero((o[1:] != o[:-1]) | (c[1:] != c[:-1])) + 1
    for a, b in zip(np.r_[0, cuts], np.r_[cuts, len(order)]):
        n = int(b - a)
        idx = order[a:b] if limit is None else order[a:b][spread(n, limit)]
        out.append((int(o[a]), int(c[a]), idx, n))
    return out


def _line_table(frame, order, shipped, slot, first, acc, text) -> list:
    """[label, unit, text, present codes, previous line's slot] per shipped line."""
    rows = order[shipped]
    part = frame.iloc[rows]
    params = acc.params
    if text is not None:
        said = part[text].astype(str).tolist()
    else:
        # The speaker is shown beside every line already.
        shown = [c for c in part.columns if c not in set(acc.codes) | set(params["units"])]
        said = np.full(len(part), "", dtype=object)
        for i, c in enumerate(shown):
            said = said + (" · " if i else "") + f"{c}: " + part[c].astype(str).to_numpy(
                dtype=object)
        said = list(said)
    keys = [part[c].astype(str).to_numpy(dtype=object) for c in params["units"]]
    units = keys[0]
    for more in keys[1:]:
        units = units + " × " + more
    units = list(units)
    present = _data.code_presence(part, list(acc.codes)).astype(bool)
    codes = [np.flatnonzero(p).tolist() for p in present]
    # The line before in its conversation (the window walks back along these).
    before = shipped - 1
    same = before >= 0
    conv_ids, _ = _data.group_ids(frame.iloc[order], list(params["conversation"]), sort=False)
    same = same & (conv_ids[np.maximum(before, 0)] == conv_ids[shipped])
    previous = np.where(same, slot[np.maximum(before, 0)], -1)
    labels = [_plain(v) for v in part.index]
    return [[lab, u, s, c, int(p)] for lab, u, s, c, p in
            zip(labels, units, said, codes, previous.tolist())]


# ---------------------------------------------------------------- tables and summary
def _table(name: str, frame: pd.DataFrame, index: bool = True) -> dict:
    f = frame.reset_index() if index else frame
    cols = [str(c) for c in f.columns]
    rows = []
    for row in f.itertuples(index=False):
        cells = []
        for c, v in zip(cols, row):
            v = _plain(v)
            shown = (format_p(v) if c.startswith("p_") and isinstance(v, (int, float))
                     else _show(v))
            cells.append((shown, "" if v is None else v))
        rows.append(cells)
    return {"name": name, "columns": cols, "rows": rows}


def _show(v) -> str:
    if v is None:
        return "—"
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, float):
        return f"{v:.3g}" if v and (abs(v) < 1e-3 or abs(v) >= 1e5) else f"{v:.3f}"
    if isinstance(v, int):
        return f"{v:,}"
    return str(v)


def _tables(analysis) -> list:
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
    tables += [_table("Networks (networks.csv)", analysis.acc.networks),
               _table("Points (points.csv)", model.points),
               _table("Node positions (nodes.csv)", model.node_positions)]
    return tables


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
