"""Coded lines → one network per unit.

Three models of how a line connects to the talk around it:

``"window"`` (default)
    A line's window is the line itself and the ``window − 1`` lines before it
    in its conversation (``window=None``: every earlier line of the
    conversation). The line adds 1 to connection (r, c) when one of the two
    codes is present on the line and the other on the line or anywhere in its
    window — each connection at most once per line. A unit's network is the
    sum over its lines. Computed by the native kernel ``lumo._native``.
``"pooled"``
    Per-line co-occurrences (the products of code values, as
    ``_lumo.adjacency.code_connections`` forms them) pooled with
    ``_lumo.door.lookback_block`` within conversations, summed per unit.
``"ema"``
    As ``"pooled"`` with ``_lumo.door.ema_block``.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import pandas as pd

from _lumo import adjacency, door

from . import data as _data
from ._arrays import connection_pairs
from ._progress import progress

__all__ = ["accumulate", "Accumulation", "MODELS"]

MODELS = ("window", "pooled", "ema")

# Lines handled per native or pooling call: bounds the per-line connection
# block of the pooled models (lines × connections doubles) and paces the
# progress bar. Chunks end at conversation boundaries.
CHUNK_LINES = 131_072
# The window kernel passes about ten million lines a second; below this many
# lines it runs in one call (no sort, no progress bar).
WINDOW_CHUNK_LINES = 4_194_304


@dataclass
class Accumulation:
    """Unit networks accumulated from coded lines.

    Attributes
    ----------
    networks : pandas.DataFrame
        One row per unit (index: the unit columns, a MultiIndex when there are
        several), one column per connection in the connection order, named
        ``"A & B"`` by ``_lumo.adjacency.connection_names``.
    units : pandas.DataFrame
        One row per unit, in the order of :attr:`networks` (a plain 0 … n−1
        index, so the unit columns are ordinary columns): the unit columns,
        then every other column that is constant within every unit (a
        unit's group, say), so later steps can say ``by="group"``.
    codes : list of str
        The code columns, in order.
    params : dict
        ``units``, ``conversation``, ``codes``, ``window``, ``model``,
        ``alpha``, ``weighted``.
    line_counts : pandas.Series
        Number of coded lines of each unit.
    data : pandas.DataFrame or None
        The table the networks came from (a reference, never modified); used
        to accumulate again per time step for trajectories.
    """
    networks: pd.DataFrame
    units: pd.DataFrame
    codes: list
    params: dict
    line_counts: pd.Series
    data: Optional[Any] = field(default=None, repr=False)

    @property
    def connections(self) -> list:
        """Connection names, in the column order of :attr:`networks`."""
        return list(self.networks.columns)

    @property
    def n_lines(self) -> int:
        return int(self.line_counts.sum())

    def __repr__(self) -> str:
        p = self.params
        window = "all" if p["window"] is None else p["window"]
        return (f"<Accumulation {len(self.networks)} units × {self.networks.shape[1]} connections "
                f"from {self.n_lines} lines; model={p['model']!r}, window={window}>")


def accumulate(data, units=None, conversation=None, codes=None, window: Optional[int] = 4,
               model: str = "window", alpha: float = 0.1, weighted: bool = False,
               progress_bar: Optional[bool] = None) -> Accumulation:
    """Accumulate coded lines into one network per unit.

    Parameters
    ----------
    data : pandas.DataFrame, dask.dataframe.DataFrame or path
        The coded lines, in file order (see :func:`lumo.read_coded`). Never
        modified. A Dask frame is accumulated partition by partition on its
        scheduler; the result is the same.
    units : str or list of str
        Column(s) identifying a unit, e.g. ``["team", "speaker"]``.
    conversation : str or list of str
        Column(s) identifying a conversation; a window never reaches outside
        the current line's conversation. Lines of a conversation are taken in
        file order, even when other conversations' lines are interleaved.
    codes : list of str
        Code columns (0/1 or counts; a value > 0 means present), at least 2.
    window : int or None, default 4
        Window length in lines, the current line included (``1``: only
        co-occurrence within a line); ``None``: the whole conversation so far.
    model : {"window", "pooled", "ema"}, default "window"
        How a line connects to the talk around it (see the module help).
    alpha : float, default 0.1
        Smoothing factor of the ``"ema"`` model, in (0, 1].
    weighted : bool, default False
        ``"pooled"`` only: weight later lines of the window more (linearly).
    progress_bar : bool or None
        Show a progress bar on stderr; ``None`` shows one only when the work
        takes more than about a second.

    Returns
    -------
    Accumulation

    Raises
    ------
    ValueError
        A missing column, a non-numeric, negative or NaN code value, a code
        named twice, fewer than 2 codes, no lines, an empty unit or
        conversation value, or a bad parameter; the message names it.

    Examples
    --------
    >>> import pandas as pd, lumo
    >>> lines = pd.DataFrame({"speaker": ["a", "b", "a"], "talk": 1,
    ...                       "Q": [1, 0, 0], "C": [0, 1, 1], "E": [0, 0, 1]})
    >>> acc = lumo.accumulate(lines, units="speaker", conversation="talk",
    ...                       codes=["Q", "C", "E"], window=2)
    >>> acc.networks
    connection  Q & C  Q & E  C & E
    speaker
    a             0.0    0.0    1.0
    b             1.0    0.0    0.0
    """
    data = _data.read_coded(data)
    window = check_parameters(window, model, alpha, weighted)
    if _data._is_dask(data):
        from .distributed import accumulate_dask
        return accumulate_dask(data, units, conversation, codes, window, model, alpha, weighted)
    layout = _data.check_layout(data.columns, units, conversation, codes)
    if len(data) == 0:
        raise ValueError("data: there are no lines to accumulate")
    return accumulate_frame(data, layout, window, model, alpha, weighted, progress_bar)


def check_parameters(window, model, alpha, weighted):
    """Check the model parameters; return the window (int ≥ 1 or None)."""
    if model not in MODELS:
        raise ValueError(f"model: expected one of {', '.join(map(repr, MODELS))}, got {model!r}")
    if window is not None:
        if isinstance(window, str) and window.strip().lower() == "all":
            window = None
        elif isinstance(window, (bool, np.bool_)) or not isinstance(window, (int, np.integer)):
            raise ValueError(f"window: expected a whole number ≥ 1 or None, got {window!r}")
        elif window < 1:
            raise ValueError(f"window: expected a whole number ≥ 1 or None, got {window}")
        elif window > np.iinfo(np.int32).max:
            raise ValueError(f"window: {window} is too large (at most {np.iinfo(np.int32).max}); "
                             "use None for the whole conversation")
        else:
            window = int(window)
    if not isinstance(alpha, (int, float, np.floating, np.integer)) or isinstance(alpha, bool) \
            or not (0.0 < float(alpha) <= 1.0):
        raise ValueError(f"alpha: expected a number in (0, 1], got {alpha!r}")
    if not isinstance(weighted, (bool, np.bool_)):
        raise ValueError(f"weighted: expected True or False, got {weighted!r}")
    return window


def accumulate_frame(frame: pd.DataFrame, layout, window, model, alpha, weighted,
                     progress_bar=None, sort_units: bool = True) -> Accumulation:
    """The in-memory accumulation of one table (every conversation whole)."""
    presence_or_values = _data.code_presence if model == "window" else _code_matrix
    values = presence_or_values(frame, layout.codes)
    for argument, cols in (("units", layout.units), ("conversation", layout.conversation)):
        _data.check_keys(frame, cols, argument)
    unit_ids, unit_index = _data.group_ids(frame, layout.units, sort=sort_units)
    conv_ids, _ = _data.group_ids(frame, layout.conversation, sort=False)
    n_units = len(unit_index)

    names = adjacency.connection_names([str(c) for c in layout.codes])
    nets = unit_networks(values, conv_ids, unit_ids, n_units, window, model, alpha, weighted,
                         progress_bar)
    networks = pd.DataFrame(nets, index=unit_index, columns=pd.Index(names, name="connection"))
    line_counts = pd.Series(np.bincount(unit_ids, minlength=n_units), index=unit_index,
                            name="lines")
    units_table = unit_attributes(frame, layout, unit_ids, unit_index)
    params = dict(units=list(layout.units), conversation=list(layout.conversation),
                  codes=list(layout.codes), window=window, model=model,
                  alpha=float(alpha), weighted=bool(weighted))
    return Accumulation(networks, units_table, list(layout.codes), params, line_counts, frame)


def _code_matrix(frame: pd.DataFrame, codes: list) -> np.ndarray:
    """Lines × codes float64 code values (C order), checked."""
    out = np.empty((len(frame), len(codes)))
    for j, col in enumerate(codes):
        out[:, j] = _data.code_values(frame, col)
    return out


def unit_networks(values, conv_ids, unit_ids, n_units, window, model, alpha, weighted,
                  progress_bar=None) -> np.ndarray:
    """n_units × n_connections networks from lines × codes values (dense ids)."""
    n_lines, n_codes = values.shape
    n_conn = adjacency.n_connections(n_codes)
    out = np.zeros((n_units, n_conn))
    # The window kernel keeps one last position per conversation and code, so
    # it takes any number of lines in file order at once; it is cut into
    # chunks only where a progress bar is worth the sort.
    chunk = WINDOW_CHUNK_LINES if model == "window" else CHUNK_LINES
    chunks = conversation_chunks(conv_ids, chunk)
    with progress(total=n_lines, enabled=progress_bar, unit="lines") as bar:
        for lines in chunks:
            conv = conv_ids if lines is None else conv_ids[lines]
            unit = unit_ids if lines is None else unit_ids[lines]
            block = values if lines is None else values[lines]
            if model == "window":
                from . import _native
                if lines is not None:
                    conv = conv - conv[0]        # sorted by conversation: a dense range
                out += _native.window_networks(block, conv, unit, n_units,
                                               0 if window is None else window)
            else:
                pooled = pool_block(block, conv, model, window, alpha, weighted)
                for k in range(n_conn):
                    out[:, k] += np.bincount(unit, weights=pooled[:, k], minlength=n_units)
            bar.update(len(block))
    return out


def conversation_chunks(conv_ids: np.ndarray, chunk_lines: int):
    """Line selections of at most about ``chunk_lines`` lines each, every conversation whole.

    Yields ``None`` (all lines, in file order) when one chunk holds them all;
    otherwise index arrays into the lines sorted stably by conversation, so
    each conversation keeps its file order.
    """
    n = len(conv_ids)
    if n <= chunk_lines:
        return [None]
    order = np.argsort(conv_ids, kind="stable")
    sorted_conv = conv_ids[order]
    starts = np.flatnonzero(np.diff(sorted_conv)) + 1       # first line of each conversation
    # Cut at the first conversation start at or after every chunk_lines lines.
    at = np.searchsorted(starts, np.arange(chunk_lines, n, chunk_lines))
    cuts = np.unique(np.concatenate(([0], starts[at[at < len(starts)]], [n])))
    return [order[a:b] for a, b in zip(cuts[:-1], cuts[1:])]


def pool_block(values: np.ndarray, conv: np.ndarray, model, window, alpha, weighted):
    """Per-line co-occurrences of one block of whole conversations, pooled in time."""
    grouped = len(conv) < 2 or bool((np.diff(conv) >= 0).all())   # chunks come sorted
    order = None if grouped else np.argsort(conv, kind="stable")  # each conversation together
    if order is not None:
        values = values[order]
        conv = conv[order]
    pairs = connection_pairs(values.shape[1])
    # The products of every code pair of every line: adjacency.code_connections
    # row by row, formed for the whole block at once (same products).
    per_line = values[:, pairs[:, 0]] * values[:, pairs[:, 1]]
    segments = conv.astype(np.int64).tolist()
    if model == "ema":
        pooled = door.ema_block(per_line, alpha=float(alpha), segment_ids=segments)
    else:
        size = window if window is not None else longest_run(conv)
        pooled = door.lookback_block(per_line, lookback_size=size, weighting_linear=weighted,
                                     segment_ids=segments)
    if order is None:
        return pooled
    restored = np.empty_like(pooled)
    restored[order] = pooled
    return restored


def longest_run(sorted_ids: np.ndarray) -> int:
    """Length of the longest run of equal ids (≥ 1)."""
    if len(sorted_ids) == 0:
        return 1
    edges = np.flatnonzero(np.diff(sorted_ids)) + 1
    bounds = np.concatenate(([0], edges, [len(sorted_ids)]))
    return int(np.diff(bounds).max())


def unit_attributes(frame: pd.DataFrame, layout, unit_ids, unit_index) -> pd.DataFrame:
    """The unit columns plus every other column constant within every unit.

    A column is constant within every unit when each line's value equals the
    value on its unit's first line (compared as factorized codes, so NaN
    equals NaN): one vectorised pass per column.
    """
    table = unit_index.to_frame(index=False)
    skip = set(layout.units) | set(layout.codes)
    n_units = len(unit_index)
    first_line = np.empty(n_units, dtype=np.int64)
    first_line[unit_ids[::-1]] = np.arange(len(unit_ids) - 1, -1, -1)
    probe = slice(0, min(len(unit_ids), 4096))
    for col in frame.columns:
        if col in skip:
            continue
        column = frame[col]
        # Most varying columns (times, conversations, text) show it on the first lines.
        head = column.iloc[probe].to_numpy()
        if not pd.isna(head).any() and (head != column.iloc[first_line[unit_ids[probe]]]
                                        .to_numpy()).any():
            continue
        codes, _ = pd.factorize(column, use_na_sentinel=False)
        if np.array_equal(codes, codes[first_line][unit_ids]):
            table[col] = column.iloc[first_line].reset_index(drop=True)
    return table
