"""Back to the talk: the lines behind one connection of a unit's or a group's network.

:meth:`lumo.Accumulation.excerpts` answers "which lines made this connection
strong?". A unit's network is a sum over its lines of what each line adds;
an excerpt is one line of the unit that added something to the connection,
with the lines of its window as context.

What a line adds, per accumulation model:

``"window"``
    1 when one of the two codes is present on the line and the other on the
    line or in its window, else 0; so a unit has exactly as many excerpts of
    a connection as its network weight for it. ``weight`` is 1.
``"directed"``
    1 when the connection's response code (the second) is present on the
    line and its ground code (the first) on the line or in its window, else
    0; again as many excerpts as the network weight. ``weight`` is 1.
``"pooled"``
    The line's pooled value for the connection: the products of the two
    codes' values on the lines of its window, summed (weighted linearly with
    ``weighted=True``). A line is an excerpt when that value is not 0, and
    ``weight`` is the value, so the weights of a unit's excerpts sum to its
    network weight.
``"ema"``
    The line's smoothed value for the connection (every earlier product of
    the conversation, decayed by ``1 − alpha`` a line). A line is an excerpt
    when that value is not 0 (every line of the conversation from the first
    one on which the two codes co-occur), ``weight`` is the value, and its
    window is the lines from that first co-occurrence to the line.

The window of a line (``window_lines``) is the row labels of the lines of its
conversation the model looked at, oldest first, ending with the line itself:
the ``window − 1`` lines before it and the line for the window and pooled
models (every earlier line of the conversation with ``window=None``).

On a Dask frame only the conversations in which the chosen units speak are
brought to the client, in a second, filtered pass over the partitions; row
labels there are the lines' places in the whole table, numbered from 0.
"""
from __future__ import annotations

from typing import Any, Callable, Optional

import numpy as np
import pandas as pd

from . import data as _data
from ._arrays import connection_pairs, directed_pairs
from .groups import group_value
from .validation import ArgumentError, ArgumentTypeError, whole

__all__ = ["excerpts", "EXTRA_COLUMNS", "resolve_connection", "unit_keys",
           "line_contributions", "spread", "spread_ranks"]

# The columns an excerpt adds to the line's own columns.
EXTRA_COLUMNS = ["window_lines", "weight"]

# How many units or connections an error message lists.
SHOWN = 5


def _listing(values: list) -> str:
    shown = ", ".join(repr(v) for v in values[:SHOWN])
    return shown + (f", … ({len(values)} in all)" if len(values) > SHOWN else "")


def resolve_connection(connection, codes: list, names: list, directed: bool = False) -> tuple:
    """(position, code a, code b) of a connection given by name or as a pair of codes.

    Undirected, the pair is in either order and ``a`` is the earlier code;
    directed, the pair is (ground, response) and may be one code twice.
    """
    pairs = (directed_pairs if directed else connection_pairs)(len(codes)).tolist()
    example = "'A → B'" if directed else "'A & B'"
    if isinstance(connection, str):
        if connection in names:
            k = names.index(connection)
            return k, codes[pairs[k][0]], codes[pairs[k][1]]
        raise ArgumentError("connection", f"{connection!r} is not a connection; connections "
                                          f"are {_listing(names)}")
    if not isinstance(connection, (tuple, list)) or len(connection) != 2:
        raise ArgumentTypeError("connection", f"expected a connection name ({example}) or a "
                                              f"pair of codes, got {connection!r}")
    unknown = [c for c in connection if c not in codes]
    if unknown:
        raise ArgumentError("connection", f"{unknown[0]!r} is not a code; codes are "
                                          f"{_listing(list(codes))}")
    r, c = (codes.index(x) for x in connection)
    if not directed:
        r, c = min(r, c), max(r, c)
        if r == c:
            raise ArgumentError("connection", f"expected two different codes, got "
                                              f"{connection!r}")
    k = pairs.index([r, c])
    return k, codes[r], codes[c]


def unit_keys(units: pd.DataFrame, unit_columns: list, unit=None, by=None) -> pd.DataFrame:
    """The unit-column values of the chosen unit, or of every unit of the group ``by``."""
    keys = units[unit_columns]
    if (unit is None) == (by is None):
        raise ArgumentError("unit", "give a unit or by=(column, value), one of the two")
    if by is not None:
        if not isinstance(by, (tuple, list)) or len(by) != 2:
            raise ArgumentTypeError("by", f"expected a pair (column, value), got {by!r}")
        column, value = by
        value = group_value(units, column, value, "by")
        return keys[(units[column] == value).to_numpy()]
    key = unit if isinstance(unit, tuple) else (unit,)
    if len(key) != len(unit_columns):
        raise ArgumentError("unit", f"expected a value of each of {unit_columns}, got {unit!r}")
    mask = np.ones(len(keys), dtype=bool)
    for col, value in zip(unit_columns, key):
        mask &= (keys[col] == value).to_numpy()
    if not mask.any():
        known = [tuple(row) if len(unit_columns) > 1 else row[0]
                 for row in keys.head(SHOWN + 1).itertuples(index=False)]
        shown = ", ".join(map(repr, known[:SHOWN])) + (", …" if len(keys) > SHOWN else "")
        raise ArgumentError("unit", f"{unit!r} is not a unit; units ({len(keys)}) are {shown}")
    return keys[mask]


def excerpts(acc: Any, unit=None, connection=None, *, by=None, limit: Optional[int] = None,
             pool: Callable) -> pd.DataFrame:
    """The lines behind one connection; see :meth:`lumo.Accumulation.excerpts`.

    ``pool(values, conv, params)`` is the pooling of the pooled models
    (per-line values of one block of whole conversations, as the engine
    pools them).
    """
    if connection is None:
        raise ArgumentError("connection", "give a connection name or a pair of codes")
    params = acc.params
    directed = bool(params.get("directed", False))
    k, code_a, code_b = resolve_connection(connection, list(acc.codes), acc.connections,
                                           directed)
    keys = unit_keys(acc.units, list(params["units"]), unit, by)
    if limit is not None:
        limit = whole(limit, "limit", least=1)
    if acc.data is None:
        raise ValueError("excerpts: this accumulation does not hold its coded lines "
                         "(accumulate the data again)")
    frame = _conversations_of(acc.data, params, keys)
    clash = [c for c in EXTRA_COLUMNS if c in frame.columns]
    if clash:
        raise ValueError(f"data: column {clash[0]!r} has the name of a column excerpts add "
                         f"({', '.join(EXTRA_COLUMNS)}); rename it")
    # The connection alone: its one or two codes, and its one pair of them.
    codes = [code_a] if code_a == code_b else [code_a, code_b]
    pair = np.array([[0, len(codes) - 1]])
    rows, windows, weights = _contributions(frame, params, keys, codes, pair, pool)
    if limit is not None and len(rows) > limit:
        pick = spread(len(rows), limit)
        rows, weights = rows[pick], weights[pick]
        windows = [windows[i] for i in pick]
    out = frame.iloc[rows].copy()
    labels = frame.index.to_numpy()
    out["window_lines"] = pd.Series([labels[w].tolist() for w in windows], index=out.index,
                                    dtype=object)
    out["weight"] = weights
    return out


def spread_ranks(counts, limit: Optional[int]) -> tuple:
    """The picks of :func:`spread` for many counts at once.

    Returns ``(owner, rank)``: for each count ``n`` (``owner`` its position in
    ``counts``), the ranks ``0 … n − 1`` that ``spread(n, limit)`` keeps, in
    order. The arithmetic is :func:`numpy.linspace`'s (``j · (n − 1)/(limit − 1)``,
    the last one ``n − 1``), rounded half to even like :func:`numpy.round`.
    """
    counts = np.asarray(counts, dtype=np.int64)
    take = counts if limit is None else np.minimum(counts, limit)
    owner = np.repeat(np.arange(len(counts)), take)
    j = np.arange(int(take.sum()), dtype=np.int64) - np.repeat(np.cumsum(take) - take, take)
    if limit is None or limit == 1:
        return owner, j if limit is None else np.zeros_like(j)
    n = counts[owner]
    step = (n - 1).astype(np.float64) / (limit - 1)
    picked = np.round(j * step)
    picked[j == limit - 1] = n[j == limit - 1] - 1
    return owner, np.where(n <= limit, j, picked.astype(np.int64))


def spread(n: int, limit: Optional[int]) -> np.ndarray:
    """At most ``limit`` of ``n`` positions, spread evenly from the first to the last."""
    return spread_ranks([n], limit)[1]


def _line_mask(frame: pd.DataFrame, keys: pd.DataFrame) -> np.ndarray:
    """The lines of ``frame`` spoken by one of the units in ``keys``."""
    lines = pd.MultiIndex.from_frame(frame[list(keys.columns)])
    return np.asarray(lines.isin(pd.MultiIndex.from_frame(keys)))


def _conversations_of(data, params: dict, keys: pd.DataFrame) -> pd.DataFrame:
    """Every line of every conversation in which one of the units speaks, in file order."""
    if _data.is_dask(data):
        return _dask_conversations(data, params, keys)
    frame = data
    conv_ids, _ = _data.group_ids(frame, list(params["conversation"]), sort=False)
    spoken = np.unique(conv_ids[_line_mask(frame, keys)])
    return frame[np.isin(conv_ids, spoken)]


def _dask_conversations(data, params: dict, keys: pd.DataFrame) -> pd.DataFrame:
    """The filtered second pass on Dask: only the wanted conversations reach the client."""
    import dask

    conv = list(params["conversation"])
    parts = data.to_delayed()
    found = dask.compute(*[dask.delayed(_spoken_in)(part, keys, conv) for part in parts])
    lengths = [n for n, _ in found]
    wanted = pd.concat([c for _, c in found]).drop_duplicates()
    offsets = np.concatenate(([0], np.cumsum(lengths)[:-1])).astype(np.int64)
    if not len(wanted):
        return data._meta.iloc[:0]
    kept = dask.compute(*[dask.delayed(_lines_in)(part, int(offset), wanted)
                          for part, offset in zip(parts, offsets)])
    return pd.concat(kept)


def _spoken_in(part: pd.DataFrame, keys: pd.DataFrame, conv: list):
    """One partition's length and the conversations in which the units speak there."""
    return len(part), part.loc[_line_mask(part, keys), conv].drop_duplicates()


def _lines_in(part: pd.DataFrame, offset: int, wanted: pd.DataFrame) -> pd.DataFrame:
    """The lines of one partition in the wanted conversations, labelled by their place."""
    part = part.set_axis(pd.RangeIndex(offset, offset + len(part)), axis=0)
    return part[_line_mask(part, wanted)]


def _contributions(frame: pd.DataFrame, params: dict, keys: pd.DataFrame, codes: list,
                   pair: np.ndarray, pool: Callable):
    """Positions (in ``frame``) of the unit lines that add to the connection ``pair`` of
    ``codes``, their windows (positions, oldest first) and what each adds."""
    if not len(frame):
        return np.zeros(0, dtype=np.int64), [], np.zeros(0)
    order, column = line_contributions(frame, params, codes, pair, pool)
    value, first = column(0)
    mine = _line_mask(frame, keys)[order]
    # Back in file order of the lines; windows as positions in the frame.
    sorted_rows = np.flatnonzero((value != 0) & mine)
    rows = order[sorted_rows]
    back = np.argsort(rows, kind="stable")
    sorted_rows = sorted_rows[back]
    windows = [order[first[i]:i + 1] for i in sorted_rows]
    return rows[back], windows, value[sorted_rows].astype(np.float64)


def line_contributions(frame: pd.DataFrame, params: dict, codes: list, pairs: np.ndarray,
                       pool: Callable) -> tuple:
    """What every line of ``frame`` adds to the connections ``pairs`` of ``codes``.

    ``pairs`` holds code positions (r, c): the connection order of ``codes``
    for the undirected models (the pooled ones pool them all), any ordered
    pairs (ground r, response c) for the directed one.

    Returns ``order`` (the lines sorted stably by conversation: each
    conversation whole, in file order) and ``column(k)``, which gives, in that
    order, what each line adds to connection ``k`` (booleans for the window
    models) and where each line's window starts (positions in ``order``).
    Connections are formed one at a time, so no lines × connections array
    is held for the window models.
    """
    conv_ids, _ = _data.group_ids(frame, list(params["conversation"]), sort=False)
    order = np.argsort(conv_ids, kind="stable")
    conv = conv_ids[order]
    n = len(order)
    position = np.arange(n)
    starts = np.flatnonzero(np.r_[True, conv[1:] != conv[:-1]]) if n else np.zeros(0, np.int64)
    start = starts[np.searchsorted(starts, position, side="right") - 1]
    window = params["window"]
    first = start if window is None else np.maximum(start, position - (window - 1))
    if params["model"] in ("window", "directed"):
        # Codes × lines, each code's row contiguous: a connection reads two whole rows.
        present = np.ascontiguousarray(_data.code_presence(frame, codes).astype(bool)[order].T)
        step = position.astype(np.int32 if n < 2**31 else np.int64)
        # Last line at or before each line carrying the code (−1: none yet).
        last = np.maximum.accumulate(np.where(present, step, -1), axis=1)
        seen = last >= first
        directed = params["model"] == "directed"

        def window_column(k: int) -> tuple:
            r, c = pairs[k]
            adds = present[c] & seen[r]
            if not directed:
                adds |= present[r] & seen[c]
            return adds, first
        return order, window_column
    values = _data.code_matrix(frame, codes)[order]
    pooled = pool(values, conv - conv[0], dict(params, codes=list(codes)))

    def pooled_column(k: int) -> tuple:
        if params["model"] != "ema":
            return pooled[:, k], first
        # A line's window starts at its conversation's first co-occurrence.
        a, b = pairs[k]
        product = values[:, a] * values[:, b] > 0
        first_product = np.maximum.accumulate(np.where(product, position, -1))
        return pooled[:, k], np.where(first_product >= start, first_product, position)
    return order, pooled_column
