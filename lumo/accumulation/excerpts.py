"""Back to the talk: the lines behind one connection of a unit's or a group's network.

:meth:`lumo.Accumulation.excerpts` answers "which lines made this connection
strong?". A unit's network is a sum over its lines of what each line adds;
an excerpt is one line of the unit that added something to the connection,
with lines of its window as context.

What a line adds is its accumulation model's to say (the entry of
:data:`lumo.accumulation.engine.MODELS`: its ``reach`` and ``contributions``);
for the models lumo has:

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
    ``weight`` is the value. With ``alpha < 1`` every earlier product of the
    conversation keeps a non-zero weight in it, so its window is the
    conversation up to the line; with ``alpha = 1`` the value is the line's
    own product and the window is the line alone.

The window of a line is the lines of its conversation the model looked at:
the ``window − 1`` lines before it and the line for the window and pooled
models (every earlier line of the conversation with ``window=None``). What an
excerpt shows of it (``window_lines``, row labels oldest first, ending with
the line itself) follows one rule, :data:`CONTEXT_LINES` and
:data:`SHOWN_LINES` being 3 and 20: the lines of the window that carry the
connection (one of its two codes for the window models; both, the
co-occurrences that enter the line's value, for the pooled and EMA models)
and the line itself, each with up to 3 lines before it in the window, at
most 20 lines, the nearest to the line first. A window of up to 4 lines (the
default window) is so shown whole; a long one (``window=None``, the EMA's
conversation) shows its few lines that matter, not hundreds.

On a Dask frame only the conversations in which the chosen units speak are
brought to the client, in a second, filtered pass over the partitions; row
labels there are the lines' places in the whole table, numbered from 0.

The pooled models' values are formed a block of lines at a time
(:data:`POOL_BYTES`), and which lines add to which connection is held for
a batch of codes at a time (:data:`BATCH_BITS`): the memory stays bounded
whatever the numbers of lines and codes, and the numbers are those of one
block of every line, bit for bit.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np
import pandas as pd

from .. import _native
from ..data import read as _data
from .._util.arrays import connection_pairs, directed_pairs
from .._util.text import listing
from ..data.groups import group_value
from .._util.validation import ArgumentError, ArgumentTypeError, whole

__all__ = ["excerpts", "EXTRA_COLUMNS", "CONTEXT_LINES", "SHOWN_LINES", "resolve_connection",
           "unit_keys", "line_contributions", "conversation_lines", "ConversationLines",
           "Contributions", "Pooling", "Shown", "shown_rule", "present_bits", "seen_bits",
           "packed", "sorted_ids", "grouped", "gather", "inverse", "spread", "spread_ranks"]

# The columns an excerpt adds to the line's own columns.
EXTRA_COLUMNS = ["window_lines", "weight"]

# How many units or connections an error message lists.
SHOWN = 5
# Lines per block where a whole-table temporary would cost memory.
CHUNK = 1 << 17
# Lines an excerpt shows before each line that carries its connection: with 3, a
# window of up to 4 lines (the default window) is shown whole.
CONTEXT_LINES = 3
# The most lines an excerpt shows, the nearest to its line first: a long window
# (a whole conversation) would lay out hundreds of lines per excerpt.
SHOWN_LINES = 20
# Bytes of the pooled values of one block of lines (lines × connections, float64);
# the pooling forms about three arrays of this size at once.
POOL_BYTES = 8 * 2**20
# Bits (lines × connections) of which lines add to which connection held at once:
# past it the pooled models' connections are taken a batch of codes at a time.
BATCH_BITS = 1 << 27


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
                                          f"are {listing(names, SHOWN, repr)}")
    if not isinstance(connection, (tuple, list)) or len(connection) != 2:
        raise ArgumentTypeError("connection", f"expected a connection name ({example}) or a "
                                              f"pair of codes, got {connection!r}")
    unknown = [c for c in connection if c not in codes]
    if unknown:
        raise ArgumentError("connection", f"{unknown[0]!r} is not a code; codes are "
                                          f"{listing(codes, SHOWN, repr)}")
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
             model) -> pd.DataFrame:
    """The lines behind one connection; see :meth:`lumo.Accumulation.excerpts`.

    ``model`` is the accumulation's model (its registry entry), which says
    what each line adds.
    """
    if connection is None:
        raise ArgumentError("connection", "give a connection name or a pair of codes")
    params = acc.params
    k, code_a, code_b = resolve_connection(connection, list(acc.codes), acc.connections,
                                           model.directed)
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
    rows, windows, weights = _contributions(frame, params, keys, codes, pair, model, limit)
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
                   pair: np.ndarray, model, limit: Optional[int]):
    """Positions (in ``frame``) of the unit lines that add to the connection ``pair`` of
    ``codes`` (at most ``limit``, spread evenly), the lines each shows (positions, oldest
    first) and what each adds."""
    if not len(frame):
        return np.zeros(0, dtype=np.int64), [], np.zeros(0)
    contributions = line_contributions(frame, params, codes, pair, model)
    order = contributions.order
    value = contributions.column(0)
    mine = _line_mask(frame, keys)[order]
    # Back in file order of the lines.
    sorted_rows = np.flatnonzero((value != 0) & mine)
    rows = order[sorted_rows]
    back = np.argsort(rows, kind="stable")
    rows, sorted_rows = rows[back], sorted_rows[back]
    if limit is not None and len(rows) > limit:
        pick = spread(len(rows), limit)
        rows, sorted_rows = rows[pick], sorted_rows[pick]
    shown = contributions.shown(np.zeros(len(sorted_rows), dtype=np.int64), sorted_rows)
    windows = [order[w] for w in shown.windows()]
    return rows, windows, value[sorted_rows].astype(np.float64)


def line_contributions(frame: pd.DataFrame, params: dict, codes: list, pairs: np.ndarray,
                       model, pieces: bool = False) -> "Contributions":
    """What every line of ``frame`` adds to the connections ``pairs`` of ``codes``.

    ``pairs`` holds code positions (r, c): the connection order of ``codes``
    for the undirected models (the pooled ones pool them all), any ordered
    pairs (ground r, response c) for a directed one. ``model`` is the
    accumulation's model (its registry entry): how far back a line's window
    reaches and what a line adds are its own. ``pieces``: a conversation
    longer than a block may be pooled in pieces, where the model can do so
    exactly (a pass over every line); without, each is pooled whole. See
    :class:`Contributions` for how to read the answer.
    """
    lines = conversation_lines(frame, params, codes, model.reach(params))
    return model.contributions(lines, frame, params, codes, pairs, pieces)


@dataclass
class ConversationLines:
    """The lines of a table in conversation order, as the models' contributions read them.

    ``order``: the lines' positions in the frame, sorted stably by
    conversation (each conversation whole, in file order); ``sizes``: the
    lines of each conversation; ``back``: how many lines before each line its
    window reaches; ``present``: the codes on each line as bits
    (:func:`present_bits`).
    """
    order: np.ndarray
    sizes: np.ndarray
    back: np.ndarray
    present: np.ndarray

    def starts(self) -> np.ndarray:
        """Where each line's conversation starts (positions in conversation order)."""
        sizes = self.sizes
        return np.repeat((np.cumsum(sizes) - sizes).astype(self.order.dtype), sizes)


def conversation_lines(frame: pd.DataFrame, params: dict, codes: list,
                       reach: Optional[int]) -> ConversationLines:
    """The lines of ``frame`` in conversation order, each window reaching at most ``reach``
    lines back within its conversation (None: to its first line)."""
    conv_ids, _ = sorted_ids(frame, list(params["conversation"]))
    n = len(conv_ids)
    small = np.int32 if n < 2**31 else np.int64
    # Ids are dense: every conversation has a line.
    sizes, order, present = grouped(conv_ids, int(conv_ids.max()) + 1 if n else 0,
                                    np.arange(n, dtype=small), present_bits(frame, codes))
    del conv_ids
    lines = ConversationLines(order, sizes, np.arange(n, dtype=small), present)
    # How many lines before each line its window reaches.
    lines.back -= lines.starts()
    if reach is not None:
        np.minimum(lines.back, reach, out=lines.back)
    lines.back = _compact_whole(lines.back)
    return lines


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


def seen_bits(present: np.ndarray, back: np.ndarray) -> np.ndarray:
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
    conversation (each conversation whole, in file order), ``back`` how many
    lines before each line its window reaches,
    ``present`` the codes on each line as bits (:func:`present_bits`).
    :meth:`column` gives one connection over every line; :meth:`batches` the
    connections a batch at a time, each able to say which of some lines add to
    each of its connections (:func:`packed` bits) and what they add;
    :meth:`shown` which lines an excerpt shows. The window models derive what a
    line adds from the codes in its window (``seen``, bits like ``present``);
    the pooled ones pool their code values again for each question asked, a
    block of lines at a time (``pooling``), never holding lines × connections
    values.
    """

    def __init__(self, order, back, pairs, directed, present, *, seen=None, pooling=None):
        self.order, self.back, self.pairs, self.directed = order, back, pairs, directed
        self.present, self.seen, self.pooling = present, seen, pooling
        # Whether a line adds 0 or 1 (the window models), not a value.
        self.counted = pooling is None

    def column(self, k: int) -> np.ndarray:
        """What each line adds to connection ``k`` (booleans for the window models)."""
        if self.pooling is not None:
            return self.pooling.column(self.pairs[k], self.order)
        bits = self.block(None)(k).view(np.uint8)
        return np.unpackbits(bits, count=len(self.order), bitorder="little").view(bool)

    def batches(self):
        """The connections in batches (:class:`_Batch`), each connection in one of them,
        each batch's connections in ascending order."""
        if self.pooling is None:
            yield _CountedBatch(self)
            return
        for codes, split in _code_batches(len(self.pooling.codes), len(self.order),
                                          len(self.pairs)):
            yield _PooledBatch(self, codes, split)

    def block(self, lines: Optional[np.ndarray]) -> Callable:
        """``adds(k)``: which of ``lines`` (positions in ``order``; ``None``: all) add
        to connection ``k``, as :func:`packed` bits in the order of ``lines`` (the window
        models)."""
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

    def shown(self, ks: np.ndarray, lines: np.ndarray) -> "Shown":
        """The lines that the excerpts of ``lines`` (positions in ``order``) for the
        connections ``ks`` (ascending) show, by the rule of the module's docstring."""
        small = np.int32 if len(self.order) < 2**31 else np.int64
        wlen = self.back[lines].astype(small) + 1
        # A window of at most CONTEXT_LINES + 1 lines is its line and the lines before
        # it: shown whole, as it is.
        if not (wlen > CONTEXT_LINES + 1).any():
            return Shown(lines, wlen, wlen, np.zeros(len(lines), dtype=np.uint8), None)
        lines = np.asarray(lines, dtype=np.int64)
        ks = np.asarray(ks, dtype=np.int64)
        count, hidden = np.empty_like(wlen), np.zeros_like(wlen)
        flat = np.empty(int(np.minimum(wlen, SHOWN_LINES).sum()), dtype=small)
        used = 0
        # The connections' runs of excerpts, a block of excerpts at a time: each row
        # holds an excerpt's lines newest first (−1 past the last).
        bounds = np.r_[0, np.flatnonzero(np.diff(ks)) + 1, len(ks)]
        for a, b in zip(bounds[:-1], bounds[1:]):
            carriers = None
            for lo in range(a, b, CHUNK // 64):
                hi = min(b, lo + CHUNK // 64)
                at, width = lines[lo:hi], wlen[lo:hi]
                rows = at[:, None] - np.arange(SHOWN_LINES)[None, :]
                rows[np.arange(SHOWN_LINES)[None, :] >= width[:, None]] = -1
                union = width.copy()
                long = np.flatnonzero(width > CONTEXT_LINES + 1)
                if len(long):
                    if carriers is None:
                        carriers = np.flatnonzero(self._carries(int(ks[a])))
                    union[long], rows[long] = _context(carriers, at[long],
                                                       at[long] - width[long] + 1)
                shown_rows = rows[:, ::-1]
                taken = shown_rows[shown_rows >= 0]
                flat[used:used + len(taken)] = taken
                used += len(taken)
                count[lo:hi] = (rows >= 0).sum(axis=1)
                hidden[lo:hi] = union - count[lo:hi]
        return Shown(lines, wlen, count, hidden, flat[:used])

    def _carries(self, k: int) -> np.ndarray:
        """Whether each line carries connection ``k``: one of its codes (the window
        models), both (the pooled models: a co-occurrence that enters the value)."""
        r, c = self.pairs[k]
        a, b = (((self.present[j // 8] >> np.uint8(j % 8)) & np.uint8(1)).view(bool)
                for j in (r, c))
        return a | b if self.counted else a & b


def _context(carriers: np.ndarray, lines: np.ndarray, starts: np.ndarray) -> tuple:
    """For excerpts at ``lines`` whose windows start at ``starts`` (positions; the
    ``carriers`` of their connection sorted): how many lines the rule shows before
    its cap (the union of [q − CONTEXT_LINES, q] over the carriers q of the window
    and the line, within the window), and the SHOWN_LINES nearest of them, newest
    first (−1 past the last), a row per excerpt."""
    lead = CONTEXT_LINES + 1
    # A carrier at −1 past the end keeps every index below in range: it is never in a
    # window.
    carriers = np.append(carriers, -1)
    hi = np.searchsorted(carriers[:-1], lines, side="right")
    lo = np.searchsorted(carriers[:-1], starts, side="left")
    has = hi > lo
    # The union's size from the gaps between consecutive carriers, each counting at
    # most CONTEXT_LINES + 1: a prefix sum, so a window of a million lines costs
    # what one of ten does.
    gaps = np.concatenate(([0], np.cumsum(np.minimum(lead, np.diff(carriers[:-1])))))
    last, first = carriers[hi - 1], carriers[lo]
    union = np.where(
        has,
        np.minimum(lead, first - starts + 1) + gaps[np.maximum(hi - 1, 0)]
        - gaps[np.minimum(lo, len(gaps) - 1)]
        + np.where(last == lines, 0, np.minimum(lead, lines - last)),
        np.minimum(lead, lines - starts + 1))
    # The nearest SHOWN_LINES lines come from the nearest SHOWN_LINES carriers (each
    # is one of them) and the line.
    at = hi[:, None] - 1 - np.arange(SHOWN_LINES)[None, :]
    near = np.where(at >= lo[:, None], carriers[np.maximum(at, 0)], -1)
    near = np.concatenate((lines[:, None], near), axis=1)
    spans = near[:, :, None] - np.arange(lead)[None, None, :]
    spans = np.where((near[:, :, None] >= 0) & (spans >= starts[:, None, None]), spans, -1)
    spans = -np.sort(-spans.reshape(len(lines), -1), axis=1)          # newest first
    spans[:, 1:][spans[:, 1:] == spans[:, :-1]] = -1
    picked = -np.sort(-spans, axis=1)[:, :SHOWN_LINES]
    return union, picked


class Shown:
    """What the excerpts at ``lines`` (positions in conversation order) show.

    ``wlen``: how many lines each one's window holds; ``count``: how many of
    them it shows; ``hidden``: how many more the rule would show past its cap
    (all of them earlier than the ones shown); ``flat``: the positions shown,
    oldest first, excerpt after excerpt (``None`` when every excerpt shows its
    whole window, the ``wlen`` lines ending with its line).
    """

    def __init__(self, lines, wlen, count, hidden, flat):
        self.lines, self.wlen, self.count, self.hidden, self.flat = \
            lines, wlen, count, hidden, flat

    @property
    def whole(self) -> bool:
        """Whether every excerpt shows its whole window."""
        return self.flat is None or bool((self.count == self.wlen).all())

    def positions(self) -> np.ndarray:
        """Every position shown, excerpt after excerpt."""
        if self.flat is not None:
            return self.flat
        ends = np.cumsum(self.count)
        return (np.repeat(self.lines + 1, self.count)
                - (np.repeat(ends, self.count) - np.arange(int(self.count.sum()))))

    def windows(self) -> list:
        """The positions each excerpt shows, oldest first."""
        return np.split(self.positions(), np.cumsum(self.count)[:-1]) if len(self.lines) else []


def shown_rule(window: str, what: str) -> str:
    """The rule of what an excerpt shows, in one sentence for the reader of a report:
    ``window`` names the lines it is drawn from, ``what`` the codes a line of them
    carries to be shown (a model's words, see
    :meth:`lumo.accumulation.engine.AccumulationModel.shown_rule`)."""
    return (f"Each line is shown with the lines of {window} that carry {what}, each with up "
            f"to {CONTEXT_LINES} lines before it, at most {SHOWN_LINES} lines, the nearest to "
            f"the line first (the line itself last and in bold; "
            f"“… N earlier lines not shown” counts the rest).")


def _code_batches(n_codes: int, n_lines: int, n_pairs: int) -> list:
    """Batches of codes that cover every connection once: ``(codes, split)`` — all the
    pairs of ``codes`` (``split`` None), or the pairs of one of the first ``split`` codes
    with one of the others. Each batch's connections hold at most :data:`BATCH_BITS`
    bits of lines (at least one connection: its bits are a line's bit each)."""
    if n_lines * n_pairs <= BATCH_BITS:
        return [(list(range(n_codes)), None)]
    # Groups of g codes: a group's own pairs, and every pair of groups.
    g = max(1, math.isqrt(BATCH_BITS // max(n_lines, 1)))
    groups = [list(range(i, min(i + g, n_codes))) for i in range(0, n_codes, g)]
    out: list = []
    for i, group in enumerate(groups):
        if len(group) > 1:
            out.append((group, None))
        out += [(group + other, len(group)) for other in groups[i + 1:]]
    return out


class Pooling:
    """The pooled models' values, formed again per question a block of lines at a time.

    ``columns`` are the code columns as the frame holds them; ``start`` where
    each line's conversation starts (positions in conversation order). A block
    holds at most :data:`POOL_BYTES` of pooled values; it holds whole
    conversations (a long one alone) unless ``carry`` lets the pooling take a
    conversation in pieces exactly. Every block is the engine's pooling of its
    lines, so the values are those of one block of every line.
    """

    def __init__(self, columns, codes, params, pool, carry, start):
        self.columns, self.codes, self.params = columns, codes, params
        self.pool, self.carry, self.start = pool, carry, start

    def sweep(self, code_positions: list, order: np.ndarray):
        """``(lo, hi, pooled)`` for consecutive blocks of the lines in conversation order:
        the pooled values (lines × the connections of ``code_positions``, in their
        connection order) of lines ``lo … hi − 1``."""
        n = len(order)
        m = len(code_positions)
        size = max(1, POOL_BYTES // (8 * max(1, m * (m - 1) // 2)))
        params = dict(self.params, codes=[self.codes[j] for j in code_positions])
        columns = [self.columns[j] for j in code_positions]
        carry = self.carry() if self.carry is not None else None
        heads = None if carry is not None else np.flatnonzero(self.start == np.arange(n))
        lo = 0
        while lo < n:
            hi = min(n, lo + size)
            if heads is not None and hi < n:
                # Whole conversations: back to the last one that starts in the block, or
                # on to the end of a conversation longer than a block.
                k = int(np.searchsorted(heads, hi, side="right")) - 1
                if heads[k] > lo:
                    hi = int(heads[k])
                else:
                    k = int(np.searchsorted(heads, lo, side="right"))
                    hi = int(heads[k]) if k < len(heads) else n
            rows = order[lo:hi]
            values = np.empty((hi - lo, m))
            for j, column in enumerate(columns):
                values[:, j] = column[rows]
            conv = self.start[lo:hi]
            if carry is None:
                pooled = self.pool(values, conv, params)
            else:
                carry.continues = bool(conv[0] < lo)
                pooled = self.pool(values, conv, params, carry)
            yield lo, hi, pooled
            lo = hi

    def column(self, pair, order: np.ndarray) -> np.ndarray:
        """The pooled value of every line (in conversation order) for one pair of codes
        (positions)."""
        out = np.empty(len(order))
        for lo, hi, pooled in self.sweep([int(x) for x in pair], order):
            out[lo:hi] = pooled[:, 0]
        return out


class _CountedBatch:
    """Every connection of a window model at once: what a line adds comes from its codes'
    bits, one connection at a time."""

    def __init__(self, contributions):
        self.contributions = contributions
        self.ks = np.arange(len(contributions.pairs))

    def adds(self, lines: Optional[np.ndarray]) -> Callable:
        return self.contributions.block(lines)

    def weights(self, ks: np.ndarray, lines: np.ndarray) -> None:
        """Every line adds 1."""
        return None


class _PooledBatch:
    """The connections of a batch of codes of a pooled model: which lines add to each,
    as bits in conversation order (one pass of the pooling), and what chosen lines add
    (another)."""

    def __init__(self, contributions, codes: list, split: Optional[int]):
        self.contributions, self.codes = contributions, codes
        local = connection_pairs(len(codes))
        wanted = (np.ones(len(local), dtype=bool) if split is None
                  else (local[:, 0] < split) & (local[:, 1] >= split))
        where = np.full((len(contributions.pooling.codes),) * 2, -1, dtype=np.int64)
        where[contributions.pairs[:, 0], contributions.pairs[:, 1]] = \
            np.arange(len(contributions.pairs))
        picked = np.flatnonzero(wanted)
        ks = where[np.asarray(codes)[local[picked, 0]], np.asarray(codes)[local[picked, 1]]]
        sort = np.argsort(ks, kind="stable")
        self.ks, self.local = ks[sort], picked[sort]
        self.row_of = {k: i for i, k in enumerate(self.ks.tolist())}
        n = len(contributions.order)
        rows = _RowBits(len(self.ks), n)
        for _, _, pooled in contributions.pooling.sweep(codes, contributions.order):
            rows.add((pooled[:, self.local] != 0).T)
        self.bits = rows.done()

    def adds(self, lines: Optional[np.ndarray]) -> Callable:
        n = len(self.contributions.order)

        def adds(k: int) -> np.ndarray:
            row = self.bits[self.row_of[k]]
            if lines is None:
                return row
            flags = np.unpackbits(row.view(np.uint8), count=n, bitorder="little").view(bool)
            return packed(gather(flags, lines))
        return adds

    def weights(self, ks: np.ndarray, lines: np.ndarray) -> np.ndarray:
        """What each of ``lines`` (positions in conversation order) adds to its connection
        of ``ks``: the pooling again, the values gathered as its blocks pass."""
        out = np.empty(len(lines))
        if not len(lines):
            return out
        sort = np.argsort(lines, kind="stable")
        at = np.asarray(lines)[sort]
        column = self.local[np.searchsorted(self.ks, np.asarray(ks)[sort])]
        contributions = self.contributions
        for lo, hi, pooled in contributions.pooling.sweep(self.codes, contributions.order):
            a, b = np.searchsorted(at, [lo, hi], side="left")
            out[sort[a:b]] = pooled[at[a:b] - lo, column[a:b]]
        return out


class _RowBits:
    """Rows of flags given a block of columns at a time, packed as :func:`packed` packs
    a row (little-endian 64-bit words, a bit to spare)."""

    def __init__(self, n_rows: int, n: int):
        self.words = np.zeros((n_rows, n // 64 + 1), dtype="<u8")
        self.bytes = self.words.view(np.uint8)
        self.pending = np.zeros((n_rows, 0), dtype=bool)
        self.at = 0

    def add(self, flags: np.ndarray) -> None:
        pending = np.concatenate((self.pending, flags), axis=1)
        whole = pending.shape[1] // 8 * 8
        if whole:
            self.bytes[:, self.at // 8:(self.at + whole) // 8] = np.packbits(
                pending[:, :whole], axis=1, bitorder="little")
        self.at += whole
        self.pending = pending[:, whole:]

    def done(self) -> np.ndarray:
        if self.pending.shape[1]:
            self.bytes[:, self.at // 8] = np.packbits(self.pending, axis=1,
                                                      bitorder="little")[:, 0]
        return self.words
