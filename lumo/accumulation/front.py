"""The front door of accumulation: :func:`accumulate` for a table in memory or on Dask.

The models themselves (window, pooled, EMA) and the per-table engine are in
:mod:`lumo.accumulation.engine`; the Dask front end is :mod:`lumo.accumulation.dask`.
"""
from __future__ import annotations

from typing import Optional

import numpy as np

from ..data import read as _data
from . import dask as _distributed
from .engine import (DEFAULT_MODEL, MODELS, NO_LINES, Accumulation, StepNetworks,
                     accumulate_frame, accumulate_frame_by_step, check_parameters, step_networks)

__all__ = ["accumulate", "accumulate_by_step", "accumulate_steps", "Accumulation", "MODELS"]


def accumulate(data, *, units, conversation, codes, window: Optional[int] = 4,
               model: str = DEFAULT_MODEL, alpha: float = 0.1, weighted: bool = False,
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
        How a line connects to the talk around it (see :mod:`lumo.accumulation.engine`).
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

    Warns
    -----
    lumo.warnings.ColumnNameNote
        A column named in another Unicode form than the data's (a decomposed
        "ü" for the data's composed one): names are compared in Unicode NFC,
        and the result carries the data's own name.
    lumo.warnings.PooledUnitsWarning
        In memory: the units' lines lie in conversations of several values of
        a column that is constant within conversations, as speakers numbered
        within their team do under ``units=["speaker"]`` (see
        :func:`lumo.accumulation.engine.pooled_units`); the message suggests the unit
        columns, e.g. ``units=["team", "speaker"]``.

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
    return _accumulate(data, layout, params, progress_bar)


def _accumulate(data, layout, params: dict, progress_bar, occasions: tuple = ()) -> Accumulation:
    """:func:`accumulate` of checked arguments; ``occasions``: columns the caller named as
    time steps, which the check of the units passes over."""
    if _data.is_dask(data):
        return _distributed.accumulate_dask(data, layout, params)
    if len(data) == 0:
        raise ValueError(NO_LINES)
    return accumulate_frame(data, layout, params, progress_bar, check_units=True,
                            occasions=occasions)


def accumulate_by_step(data, *, time: str, units, conversation, codes,
                       window: Optional[int] = 4, model: str = DEFAULT_MODEL, alpha: float = 0.1,
                       weighted: bool = False, directed: bool = False,
                       progress_bar: Optional[bool] = None) -> tuple:
    """:func:`accumulate`, and the networks per unit and time step when one pass gives both.

    The window and directed models count lines, so a unit's network is
    exactly the sum of its networks per time step, and one kernel pass at
    unit × step keys gives both (see :func:`lumo.accumulation.engine.accumulate_frame_by_step`).
    Otherwise (the pooled and EMA models, a Dask frame, or a time column
    that :func:`lumo.stats.trajectory.trajectories` refuses, which then says why)
    the second item is None, and the trajectories accumulate per step
    themselves.

    Returns
    -------
    (Accumulation, StepNetworks or None)
        The first item is what :func:`accumulate` returns, to the bit.
    """
    data = _data.read_coded(data)
    layout = _data.check_layout(data.columns, units, conversation, codes)
    params = check_parameters(layout, window, model, alpha, weighted, directed)
    step_layout = None
    if not _data.is_dask(data) and len(data) and MODELS[params["model"]].whole_counts:
        step_layout = time_layout(data, layout, params, time)
    if step_layout is None:
        return _accumulate(data, layout, params, progress_bar, _occasions(data, time)), None
    return accumulate_frame_by_step(data, layout, params, step_layout, progress_bar,
                                    check_units=True)


def time_layout(data, layout, params: dict, time) -> Optional[_data.Layout]:
    """The layout with ``time`` added to the unit columns, or None when accumulating
    by it fails (a unit column, a missing or repeated column, an empty value, a name
    taken): the trajectories then meet the failure themselves, and report it."""
    time = _time_column(data, time)
    if time in layout.units or list(data.columns).count(time) != 1 or data[time].hasnans:
        return None
    try:
        step_layout = _data.check_layout(data.columns, layout.units + [time],
                                         layout.conversation, layout.codes)
        check_parameters(step_layout, params["window"], params["model"], params["alpha"],
                         params["weighted"])
    except ValueError:
        return None
    return step_layout


def accumulate_steps(data, time: str, params: dict) -> StepNetworks:
    """Networks per unit and time step: :func:`accumulate` with ``time`` added to the
    unit columns of ``params`` (an accumulation's parameters), without the unit table.

    Raises what :func:`accumulate` raises for those columns.
    """
    data = _data.read_coded(data)
    time = _time_column(data, time)
    layout = _data.check_layout(data.columns, params["units"] + [time], params["conversation"],
                                params["codes"])
    step_params = check_parameters(layout, params["window"], params["model"], params["alpha"],
                                   params["weighted"])
    if _data.is_dask(data):
        networks = _distributed.accumulate_dask(data, layout, step_params).networks
        return StepNetworks(np.array(networks.to_numpy(dtype=np.float64), order="C"),
                            networks.index)
    if len(data) == 0:
        raise ValueError(NO_LINES)
    return step_networks(data, layout, step_params)


def _time_column(data, time):
    """The data's own name of the time column (the trajectories, which check that
    argument, say when it differs from ``time``); ``time`` itself when no column
    matches, for the checks that follow to refuse."""
    try:
        return _data.column_name(data.columns, time, "time", note=False)
    except (ValueError, TypeError):
        return time


def _occasions(data, time) -> tuple:
    """The time column as the check of the units passes it over: the data's name of it,
    when the data have one (nothing for a name that is no column, or no name)."""
    time = _time_column(data, time)
    try:
        return (time,) if time in set(data.columns) else ()
    except TypeError:
        return ()
