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
    The line's smoothed value for the connection: ``door.ema_block``'s
    recurrence down the conversation (its first line's product as it is,
    every later line ``alpha`` times its product plus ``1 − alpha`` times the
    value before). A line is an excerpt when that value is not 0, and
    ``weight`` is the value. Its window is the lines from the earliest one
    whose product enters the value with a non-zero weight to the line
    itself: with ``alpha < 1`` every earlier product of the conversation
    keeps a weight, so the window runs from the conversation's *first*
    co-occurrence of the two codes (lines between, whatever they carry,
    are shown as its context); with ``alpha = 1`` the value is the line's
    own product and the window is the line alone.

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

from . import _native
from . import data as _data
from ._arrays import connection_pairs, directed_pairs
from .groups import group_value
from .validation import ArgumentError, ArgumentTypeError, whole

__all__ = ["excerpts", "EXTRA_COLUMNS", "resolve_connection", "unit_keys",
           "line_contributions", "Contributions", "present_bits", "packed", "sorted_ids",
           "grouped", "gather", "inverse", "spread", "spread_ranks"]

# The columns an excerpt adds to the line's own columns.
EXTRA_COLUMNS = ["window_lines", "weight"]

# How many units or connections an error message lists.
SHOWN = 5
# Lines per block where a whole-table temporary would cost memory.
CHUNK = 1 << 17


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
    contributions = line_contributions(frame, params, codes, pair, pool)
    order = contributions.order
    value, first = contributions.column(0)
    mine = _line_mask(frame, keys)[order]
    # Back in file order of the lines; windows as positions in the frame.
    sorted_rows = np.flatnonzero((value != 0) & mine)
    rows = order[sorted_rows]
    back = np.argsort(rows, kind="stable")
    sorted_rows = sorted_rows[back]
    windows = [order[first[i]:i + 1] for i in sorted_rows]
    return rows[back], windows, value[sorted_rows].astype(np.float64)


def line_contributions(frame: pd.DataFrame, params: dict, codes: list, pairs: np.ndarray,
                       pool: Callable) -> "Contributions":
    """What every line of ``frame`` adds to the connections ``pairs`` of ``codes``.

    ``pairs`` holds code positions (r, c): the connection order of ``codes``
    for the undirected models (the pooled ones pool them all), any ordered
    pairs (ground r, response c) for the directed one. See :class:`Contributions`
    for how to read the answer.
    """
    conv_ids, _ = sorted_ids(frame, list(params["conversation"]))
    n = len(conv_ids)
    small = np.int32 if n < 2**31 else np.int64
    window_model = params["model"] in ("window", "directed")
    # Ids are dense: every conversation has a line.
    sizes, order, *present = grouped(conv_ids, int(conv_ids.max()) + 1 if n else 0,
                                     np.arange(n, dtype=small),
                                     *([present_bits(frame, codes)] if window_model else []))
    del conv_ids
    # How many lines before each line (in conversation order) its window reaches.
    start = np.repeat((np.cumsum(sizes) - sizes).astype(small), sizes)
    back = np.arange(n, dtype=small) - start
    window = params["window"]
    if window is not None:
        np.minimum(back, window - 1, out=back)
    back = _compact_whole(back)
    if window_model:
        del start
        return Contributions(order, back, pairs, params["model"] == "directed",
                             present=present[0], seen=_seen_bits(present[0], back))
    conv = np.repeat(np.arange(len(sizes)), sizes)
    ema = params["model"] == "ema"
    values = _data.code_matrix(frame, codes)[order]
    pooled = pool(values, conv, dict(params, codes=list(codes)))
    return Contributions(order, back, pairs, False, start=start, values=values, pooled=pooled,
                         ema=ema, alpha=float(params["alpha"]) if ema else 1.0)


def _compact_whole(a: np.ndarray) -> np.ndarray:
    """Whole numbers ≥ 0 in the narrowest unsigned type that holds them."""
    top = int(a.max()) if len(a) else 0
    return a.astype(np.uint8 if top < 2**8 else np.uint16 if top < 2**16 else a.dtype)


def sorted_ids(frame: pd.DataFrame, columns: list) -> tuple:
    """:func:`lumo.data.group_ids` with ``sort=True``: dense ids of the key columns, in
    the sorted order of the keys (an integer array, perhaps 32-bit), and the keys.

    One whole-number column whose values span a range not much wider than the
    table is numbered by counting, not by hashing: a few times less memory.
    """
    column = frame[columns[0]] if len(columns) == 1 else None
    if (isinstance(column, pd.Series) and isinstance(column.dtype, np.dtype)
            and column.dtype.kind in "iu" and len(column)):
        values = column.to_numpy()
        low = values.min()
        span = int(values.max()) - int(low) + 1
        if span <= 4 * len(values) + 1024:
            shifted = np.subtract(values, low, out=np.empty(len(values), np.int32),
                                  casting="unsafe")
            used = np.bincount(shifted, minlength=span) > 0
            dense = (np.cumsum(used) - 1).astype(np.int32)
            index = pd.Index((np.flatnonzero(used) + low).astype(column.dtype), name=columns[0])
            return gather(dense, shifted), index
    return _data.group_ids(frame, columns, sort=True)


def grouped(keys: np.ndarray, n_keys: int, *columns: np.ndarray) -> tuple:
    """``(sizes, *columns)``: how many of ``keys`` (whole numbers in ``[0, n_keys)``) hold
    each value, and each column (along its last axis) sorted stably by ``keys``, as
    ``column[..., np.argsort(keys, kind="stable")]`` gives it (a counting sort:
    ``lumo._native.group_order``)."""
    if keys.dtype not in (np.int32, np.int64):
        keys = keys.astype(np.int32 if n_keys < 2**31 else np.int64)
    order = np.asarray(_native.group_order(keys, n_keys))
    return (np.bincount(keys, minlength=n_keys),
            *(np.take(column, order, axis=-1) for column in columns))


def gather(values: np.ndarray, index: np.ndarray) -> np.ndarray:
    """``values[..., index]``, a block of ``index`` at a time: NumPy copies an index into
    64-bit integers first, which for a long narrow one costs more than the answer."""
    out = np.empty(values.shape[:-1] + (len(index),), dtype=values.dtype)
    for lo in range(0, len(index), CHUNK):
        out[..., lo:lo + CHUNK] = values[..., index[lo:lo + CHUNK]]
    return out


def inverse(order: np.ndarray) -> np.ndarray:
    """The permutation that undoes ``order`` (``inverse(order)[order] == arange``), made a
    block at a time like :func:`gather`."""
    out = np.empty_like(order)
    for lo in range(0, len(order), CHUNK):
        block = order[lo:lo + CHUNK]
        out[block] = np.arange(lo, lo + len(block), dtype=order.dtype)
    return out


def present_bits(frame: pd.DataFrame, codes: list,
                 rows: Optional[np.ndarray] = None) -> np.ndarray:
    """Codes present on each line (of ``rows``, positions in ``frame``; ``None``: all) as
    bits: code j is bit j % 8 of row j // 8 (a byte per line and eight codes)."""
    n = len(frame) if rows is None else len(rows)
    bits = np.zeros(((len(codes) + 7) // 8, n), dtype=np.uint8)
    for j, code in enumerate(codes):
        values = _data.code_column(frame, code)
        on = (values if rows is None else values[rows]) > 0
        bits[j // 8] |= on.view(np.uint8) << np.uint8(j % 8)
    return bits


def _seen_bits(present: np.ndarray, back: np.ndarray) -> np.ndarray:
    """Codes present anywhere in each line's window, as bits like ``present``.

    ``back`` is how many lines before each line its window reaches. A scan by
    doubling: after the step with shift ``s`` each line holds the codes of up to
    ``2 s`` lines ending with it (never reaching before its window); a last shift
    by what is left of the longest window completes it, since a code counted twice
    is still one code.
    """
    seen = present.copy()
    span = int(back.max()) + 1 if len(back) else 1
    covered = 1
    while 2 * covered <= span:
        _or_back(seen, back, covered)
        covered *= 2
    if span > covered:
        _or_back(seen, back, span - covered)
    return seen


def _or_back(bits: np.ndarray, back: np.ndarray, shift: int) -> None:
    """Each line's bits |= those ``shift`` lines before it, where its window reaches."""
    earlier = np.where(back[shift:] >= shift, bits[:, :-shift], 0)
    bits[:, shift:] |= earlier.astype(np.uint8, copy=False)


def packed(flags: np.ndarray) -> np.ndarray:
    """Booleans as little-endian 64-bit words: flag i is bit i % 64 of word i // 64, with
    at least one bit to spare after the last."""
    out = np.zeros((len(flags) // 64 + 1) * 8, dtype=np.uint8)
    out[:-(-len(flags) // 8)] = np.packbits(flags, bitorder="little")
    return out.view("<u8")


class Contributions:
    """What each line adds to each connection, lines in conversation order.

    ``order`` holds the lines' positions in the frame, sorted stably by
    conversation (each conversation whole, in file order), and ``back`` how many
    lines before each line its window reaches (``first``: where it starts).
    :meth:`column` gives one connection over every line; :meth:`block` which of
    some lines add to each connection, as bits (:func:`packed`), from the window
    models' code bits of those lines gathered once.
    """

    def __init__(self, order, back, pairs, directed, *, present=None, seen=None, start=None,
                 values=None, pooled=None, ema=False, alpha=1.0):
        self.order, self.back, self.pairs, self.directed = order, back, pairs, directed
        self.present, self.seen = present, seen
        self.start, self.values, self.pooled, self.ema = start, values, pooled, ema
        self.alpha = alpha

    @property
    def first(self) -> np.ndarray:
        """Where each line's window starts (a position in ``order``)."""
        return np.arange(len(self.order)) - self.back

    @property
    def counted(self) -> bool:
        """Whether a line adds 0 or 1 (the window models), not a value."""
        return self.pooled is None

    def column(self, k: int) -> tuple:
        """What each line adds to connection ``k`` (booleans for the window models) and
        where each line's window starts."""
        if self.pooled is not None:
            return self.pooled[:, k], self.starts(k, None)
        bits = self.block(None)(k).view(np.uint8)
        adds = np.unpackbits(bits, count=len(self.order), bitorder="little").view(bool)
        return adds, self.first

    def block(self, lines: Optional[np.ndarray]) -> Callable:
        """``adds(k)``: which of ``lines`` (positions in ``order``; ``None``: all) add
        to connection ``k``, as :func:`packed` bits in the order of ``lines``."""
        if self.pooled is not None:
            return lambda k: packed((self.pooled[:, k] if lines is None
                                     else self.pooled[lines, k]) != 0)
        rows = {}
        needed = np.unique(self.pairs).tolist()
        for byte in sorted({j // 8 for j in needed}):
            # One byte (eight codes) of the lines at a time.
            present, seen = (bits[byte] if lines is None else gather(bits[byte], lines)
                             for bits in (self.present, self.seen))
            for j in (j for j in needed if j // 8 == byte):
                mask = np.uint8(1 << (j % 8))
                rows[j] = packed((present & mask) != 0), packed((seen & mask) != 0)

        def adds(k: int) -> np.ndarray:
            r, c = self.pairs[k]
            out = rows[c][0] & rows[r][1]
            if not self.directed:
                out |= rows[r][0] & rows[c][1]
            return out
        return adds

    def weights(self, k, lines: np.ndarray) -> np.ndarray:
        """What each of ``lines`` (positions in ``order``) adds to connection ``k`` (one
        per line, or one for all)."""
        if self.pooled is None:
            return np.ones(len(lines))
        return self.pooled[lines, k].astype(np.float64)

    def starts(self, k: int, lines: Optional[np.ndarray]) -> np.ndarray:
        """Where the windows of ``lines`` (``None``: all) start for connection ``k``."""
        if not self.ema:
            return self.first if lines is None else lines - self.back[lines]
        position = np.arange(len(self.order))
        # In line t's value ema_block weighs the product of an earlier line s of the
        # conversation by (1 − a)^(t − s), times a unless s opens the conversation; with
        # a = alpha < 1 every earlier product keeps a weight, with a = 1 none does.
        if self.alpha >= 1 or not len(position):
            return position if lines is None else lines
        a, b = self.pairs[k]
        product = self.values[:, a] * self.values[:, b] > 0
        heads = np.flatnonzero(self.start == position)          # where conversations begin
        first = np.minimum.reduceat(np.where(product, position, len(position)), heads)
        first = np.repeat(first, np.diff(np.append(heads, len(position))))
        out = np.where(first <= position, first, position)
        return out if lines is None else out[lines]
