"""The front door of accumulation: :func:`accumulate` for a table in memory or on Dask.

The models themselves (window, pooled, EMA) and the per-table engine are in
:mod:`lumo.engine`; the Dask front end is :mod:`lumo.distributed`.
"""
from __future__ import annotations

from typing import Optional

from . import data as _data
from . import distributed as _distributed
from .engine import MODELS, NO_LINES, Accumulation, accumulate_frame, check_parameters

__all__ = ["accumulate", "Accumulation", "MODELS"]


def accumulate(data, *, units, conversation, codes, window: Optional[int] = 4,
               model: str = "window", alpha: float = 0.1, weighted: bool = False,
               directed: bool = False, progress_bar: Optional[bool] = None) -> Accumulation:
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
    model : {"window", "pooled", "ema", "directed"}, default "window"
        How a line connects to the talk around it (see :mod:`lumo.engine`).
    alpha : float, default 0.1
        Smoothing factor of the ``"ema"`` model, in (0, 1].
    weighted : bool, default False
        ``"pooled"`` only: weight later lines of the window more (linearly).
    directed : bool, default False
        Directed networks (the ``"directed"`` model): a line's codes are
        responses to the codes on the line and in its window (its ground),
        and the line adds 1 to r → c for every ground code r and response c.
        Columns are all n × n ordered pairs ``"r → c"`` (column r + c·n),
        self-connections ``"r → r"`` included. Only with the window model:
        ``"pooled"`` and ``"ema"`` refuse it.
    progress_bar : bool or None
        Show a progress bar on stderr; ``None`` shows one only when the work
        takes more than about a second.

    Returns
    -------
    Accumulation

    Raises
    ------
    TypeError
        A parameter of the wrong type (``window="abc"``, ``weighted=1``).
    ValueError
        A missing column, a non-numeric, negative or NaN code value, a code
        named twice, fewer than 2 codes, no lines, an empty unit or
        conversation value, or a bad parameter value; the message names it.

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
    layout = _data.check_layout(data.columns, units, conversation, codes)
    params = check_parameters(layout, window, model, alpha, weighted, directed)
    if _data.is_dask(data):
        return _distributed.accumulate_dask(data, layout, params)
    if len(data) == 0:
        raise ValueError(NO_LINES)
    return accumulate_frame(data, layout, params, progress_bar)
