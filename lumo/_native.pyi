"""
Native kernels of the lumo package.

Compiled routines that the package calls where NumPy alone would be too
slow. They read their array arguments in place, never change them, and
run without holding the interpreter lock, so several threads can call
them at once.
"""

from collections.abc import Sequence
from typing import Annotated

import numpy
from numpy.typing import NDArray


def window_networks(presence: Annotated[NDArray, dict(shape=(None, None), order='C', device='cpu', writable=False)], conversation: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], unit: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], n_units: int, window: int) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """
    Unit networks of coded lines under the moving-window model.

    Lines are taken in file order. The window of a line is the line itself
    and the window - 1 lines before it in the same conversation; lines of
    other conversations in between do not count, and window = 0 means every
    earlier line of the conversation. A line adds 1 to the connection of two
    codes when one of them is present on the line and the other is present
    on the line or anywhere in its window (at most 1 per connection and
    line). A unit's network is the sum over the unit's lines.

    Parameters
    ----------
    presence : ndarray (lines x codes) of uint8 or bool (nonzero = present)
        or of float64 code values (> 0 = present; 0, negative and NaN absent)
    conversation : ndarray (lines) of int64, conversation id of each line, >= 0
    unit : ndarray (lines) of int64, unit id of each line, 0 <= id < n_units
    n_units : int >= 0, the number of rows of the result
    window : int >= 0, lines per window (0 = the whole conversation so far)

    Returns
    -------
    ndarray (n_units x codes*(codes-1)/2) of float64: one row per unit, one
    column per connection in the order (0,1), (0,2), (1,2), (0,3), ...

    Raises ValueError naming the argument for ids of the wrong length,
    negative ids, a unit id >= n_units, or a negative n_units or window, and
    TypeError for arrays of another element type.
    """

def directed_window_networks(presence: Annotated[NDArray, dict(shape=(None, None), order='C', device='cpu', writable=False)], conversation: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], unit: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], n_units: int, window: int) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]:
    """
    Directed unit networks of coded lines under the moving-window model.

    Lines and windows as for window_networks. The codes present on a line
    are its responses, the codes present on the line or anywhere in its
    window its ground. The line adds 1 to the directed connection r -> c for
    every ground code r and every response code c (at most 1 per pair and
    line), so r -> r counts the lines that carry r and two codes on one line
    connect both ways. A unit's network is the sum over the unit's lines.

    Parameters
    ----------
    presence : ndarray (lines x codes) of uint8 or bool (nonzero = present)
        or of float64 code values (> 0 = present; 0, negative and NaN absent)
    conversation : ndarray (lines) of int64, conversation id of each line, >= 0
    unit : ndarray (lines) of int64, unit id of each line, 0 <= id < n_units
    n_units : int >= 0, the number of rows of the result
    window : int >= 0, lines per window (0 = the whole conversation so far)

    Returns
    -------
    ndarray (n_units x codes*codes) of float64: one row per unit, column
    r + c*codes the weight of r -> c (the order of
    _lumo.adjacency.network_to_vector(x, full=True)).

    Raises ValueError naming the argument as window_networks does,
    OverflowError for more than 46340 codes, and TypeError for arrays of
    another element type.
    """

def nesting_from_cooccurrence(cooccurrence: Annotated[NDArray[numpy.int64], dict(shape=(None, None), order='C', device='cpu', writable=False)], threshold: float = 0.95, min_rows: int = 5) -> dict:
    """
    Nested and duplicate codes from a code co-occurrence table.

    The rules of _lumo.nesting.nesting_candidates applied to a table counted
    as it counts (C x C, symmetric, each code's lines on the diagonal), so
    tables counted over parts of the lines and added up give the answer for
    all of them.

    Returns a dict: "pairs" (k x 2 int64, sub then parent), "containment"
    (k float64), "duplicates" (d x 2 int64).
    """

def release_memory() -> None:
    """
    Hand memory that is free but still held back to the system.

    The kernels keep the large blocks they free for reuse by the same
    thread (up to 128 MiB a thread), and the C allocator keeps freed heap
    memory; after a large step that is done, this releases both: the blocks
    this module keeps for the calling thread, and the C allocator's free
    memory (malloc_trim). Results are unchanged; the next large call may
    take a little longer.
    """

def group_order(ids: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], n_groups: int) -> object:
    """
    The positions of the lines sorted by group id, stably.

    Equal to numpy.argsort(ids, kind="stable") for ids in [0, n_groups), as
    int32 while the positions fit (int64 beyond), found by counting.

    Parameters
    ----------
    ids : ndarray (lines) of int32 or int64, each in [0, n_groups)
    n_groups : int >= 0

    Returns
    -------
    ndarray (lines) of int32 (int64 for 2**31 lines or more)

    Raises ValueError naming the first id out of range or a negative
    n_groups, and TypeError for ids of another element type.
    """

def dense_codes(values: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], low: int, span: int, sorted: bool) -> tuple:
    """
    Codes of whole numbers that lie in [low, low + span), by a table over the span.

    The codes and uniques of pandas.factorize(values, sort=sorted) for such
    values: with sorted, code k is the k-th smallest value present; without,
    the k-th value to appear. The uniques are low + places.

    Parameters
    ----------
    values : ndarray (lines) of an integer type, each in [low, low + span)
    low, span : int, span >= 0
    sorted : bool

    Returns
    -------
    (codes, places): ndarray (lines) of int64, and ndarray of int64, the
    place (value - low) of each code's value, in code order

    Raises ValueError naming the first value outside the span, TypeError for
    values of another element type.
    """

def presence_matrix(columns: Sequence[Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)]], n_lines: int) -> Annotated[NDArray[numpy.uint8], dict(shape=(None, None))]:
    """
    Presence of several code columns, as one lines x codes uint8 matrix.

    out[i, j] = 1 where columns[j][i] > 0, else 0 (NaN is absent): the
    matrix numpy.greater(columns[j], 0) writes column by column, formed a
    block of lines at a time.

    Parameters
    ----------
    columns : sequence of 1-D ndarrays of n_lines values, each of a bool,
        integer or float type
    n_lines : int >= 0

    Returns
    -------
    ndarray (n_lines x len(columns)) of uint8, C order

    Raises ValueError for a column of another length, TypeError for another
    element type (before any work).
    """

def gather_rows(columns: Sequence[Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)]], lines: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], out: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')]) -> None:
    """
    The values of some lines of several columns, into one float64 block.

    out[i, j] = columns[j][lines[i]], converted to float64 as NumPy's
    assignment converts it: the block that filling out column by column
    with columns[j][lines] gives. The caller's block, so that consecutive
    blocks of lines can share one buffer.

    Parameters
    ----------
    columns : sequence of 1-D ndarrays of one length, each of a bool,
        integer or float type
    lines : ndarray of int32 or int64, each in [0, len(columns[0]))
    out : ndarray (len(lines) x len(columns)) of float64, C order, written

    Raises ValueError for columns of different lengths or an out of another
    shape, IndexError naming the first line out of range, TypeError for
    another element type.
    """

def csv_rows(values: Annotated[NDArray, dict(shape=(None, None), order='C', device='cpu', writable=False)], lead: bytes | None = None, lead_bounds: Annotated[NDArray[numpy.int64], dict(shape=(None, None), order='C', device='cpu', writable=False)] | None = None, line_end: str = '\n') -> bytes:
    """
    CSV text of the rows of a float64 matrix, as pandas writes them.

    Each value is written as DataFrame.to_csv writes a float64 column when
    no float format is given: its shortest round-trip digits laid out as
    Python's repr lays them out ("3.0", "0.0001", "1e-05", "1.5e+16",
    "-0.0", "inf"), NaN as the empty field. Fields are separated by
    commas and every row ends with line_end.

    Parameters
    ----------
    values : ndarray (rows x columns) of float64
    lead : bytes or None, text that goes before the values of the rows
    lead_bounds : ndarray (rows x 2) of int64, or None: row i begins with
        lead[start:stop] of its (start, stop) and a comma; None: no lead
    line_end : str, the end of every row

    Returns
    -------
    bytes: the rows, each ended by line_end (UTF-8 where lead is).

    Raises TypeError for values of another element type and ValueError for
    lead_bounds of the wrong shape or outside lead.
    """

def pooled_networks(values: Annotated[NDArray, dict(shape=(None, None), order='C', device='cpu', writable=False)], conversation: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], unit: Annotated[NDArray, dict(shape=(None,), order='C', device='cpu', writable=False)], n_units: int, lead: Annotated[NDArray, dict(shape=(None, None), order='C', device='cpu', writable=False)], ema: bool, alpha: float, window: int, linear: bool) -> tuple:
    """
    Unit networks of coded lines under the pooled or EMA model, in one pass.

    Each line's per-connection values are the products of its code values
    (v_r * v_c, connections (0,1), (0,2), (1,2), (0,3), ...). They are pooled
    within each conversation, lines in the given order: an exponential
    moving average (ema=True, as _lumo.door.ema_block) or a window of
    `window` lines (window = 0: the whole conversation so far; linear:
    weights 1 ... W from the oldest line, as _lumo.door.lookback_block),
    and the pooled rows are summed per unit in the given order. The result
    is that of forming the lines x connections products, pooling them with
    door's kernels and summing per unit, bit for bit, without that array.

    Parameters
    ----------
    values : ndarray (lines x codes) of float64 code values
    conversation : ndarray (lines) of int64, dense conversation ids >= 0
    unit : ndarray (lines) of int64, unit ids, 0 <= id < n_units
    n_units : int >= 0, the number of rows of the result
    lead : ndarray (m x connections) of float64: rows that come before the
        first line's conversation (pooled, not summed); m may be 0
    ema, alpha, window, linear : the model

    Returns
    -------
    (networks, last, tail): networks (n_units x connections) of float64;
    last, the pooled row of the last line; tail (k x connections), the
    per-line rows of the last line's conversation that the next window
    reaches (k <= window - 1; none for EMA or window = 0).

    Raises ValueError naming the argument for ids of the wrong length or
    range, a negative n_units or window, or a lead of the wrong width, and
    TypeError for arrays of another element type.
    """
