"""Excerpts for the qualitative write-up: the lines behind the connections that make each
dimension, written as CSV files beside the report (``lumo analyze --excerpts N``).

Per dimension, the connection of largest absolute loading (self-connections
of a directed model apart); per compared group — or, without a comparison,
for the unit at each end of the dimension — up to N of the lines that added
to it, spread evenly over all of them (``Accumulation.excerpts``), each with
its window, its weight and the data's own line id (``--line-id``) or its row
number. A reader takes them to the talk the numbers came from.
"""
from __future__ import annotations

import os
import re

import numpy as np
import pandas as pd

from .._util.text import unit_name
from ..io.csv import write_csv

__all__ = ["excerpt_tables", "write_excerpts", "file_safe"]


def file_safe(text) -> str:
    """A name as part of a file name: letters, digits, '-' and '_' kept, every other run
    of characters one '_'."""
    return re.sub(r"[^0-9A-Za-z_-]+", "_", str(text)).strip("_") or "_"


def _strongest(model, directed: bool) -> dict:
    """Per dimension, the connection of largest absolute loading."""
    loadings = model.loadings
    keep = np.ones(len(loadings), dtype=bool)
    if directed:
        # r → r counts the lines of a code: not a connection between two.
        keep = np.array([" → " not in c or c.split(" → ")[0] != c.split(" → ")[1]
                         for c in loadings.index])
    return {d: loadings.index[keep][int(np.argmax(np.abs(loadings[d].to_numpy()[keep])))]
            for d in loadings.columns}


def excerpt_tables(result, limit: int, line_id=None) -> dict:
    """``{file name: lines}`` of every excerpt file of an analysis (names under
    ``excerpts/``, in order)."""
    acc, model = result.acc, result.model
    out: dict = {}
    for d, connection in _strongest(model, acc.directed).items():
        if result.by is not None:
            owners = [(str(g), dict(by=(result.by, g))) for g in result.groups]
        else:
            points = model.points[d]
            ends = [points.idxmin(), points.idxmax()]
            owners = [(f"{side} {unit_name(u)}", dict(unit=u))
                      for side, u in zip(("low", "high"), ends)]
        for owner, where in owners:
            lines = acc.excerpts(connection=connection, limit=limit, **where)
            lines = lines.reset_index(names="row")
            if line_id is not None and isinstance(acc.data, pd.DataFrame):
                # The lines of the window by the data's own ids too.
                ids = acc.data[line_id]
                lines.insert(0, "line_id", lines.pop(line_id))
                lines["window_lines"] = [[ids.loc[r] for r in w] for w in lines["window_lines"]]
            lines.insert(0, "dimension", d)
            lines.insert(1, "connection", connection)
            lines.insert(2, "owner", owner)
            lines["window_lines"] = [" ".join(map(str, w)) for w in lines["window_lines"]]
            name = f"excerpts/{d}-{file_safe(connection)}-{file_safe(owner)}.csv"
            while name in out:
                name = name[:-4] + "_.csv"
            out[name] = lines
    return out


def write_excerpts(result, folder: str, limit: int, keep, line_id=None) -> None:
    """Write :func:`excerpt_tables` into ``folder``; ``keep(name)`` gives each file's path
    and lists it."""
    tables = excerpt_tables(result, limit, line_id)
    if tables:
        os.makedirs(os.path.join(folder, "excerpts"), exist_ok=True)
    for name, lines in tables.items():
        write_csv(pd.DataFrame(lines), keep(name))
