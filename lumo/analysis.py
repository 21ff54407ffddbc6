"""One analysis as the command line runs it: every result computed, nothing written.

:func:`run_analysis` reads, accumulates, fits and computes the statistics
into an :class:`Analysis`; the command line then writes it (tables, figures,
report) into one folder, whole or not at all.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import pandas as pd

from . import data as _data
from .accumulation import accumulate
from .engine import Accumulation
from .model import Model
from .nesting import Nesting, nesting
from .trajectory import Trajectories

__all__ = ["Analysis", "run_analysis"]


@dataclass(eq=False)
class Analysis:
    """Everything one analysis computed."""
    source: str
    command: str
    acc: Accumulation
    model: Model
    nest: Nesting
    n_conversations: int
    by: Optional[str] = None
    groups: tuple = ()
    compare: Optional[pd.DataFrame] = None
    intervals: Optional[pd.DataFrame] = None
    traj: Optional[Trajectories] = None
    # The column of what was said, shown with the lines in the interactive report.
    text: Optional[str] = None


def run_analysis(source: str, command: str, *, units, conversation, codes, window, model: str,
                 alpha: float, weighted: bool, dims: int, compare=None, time=None,
                 permutations: int = 0, seed=None, client: Any = None) -> Analysis:
    """Compute every result of ``lumo analyze`` (see the command's help)."""
    data = _data.read_coded(source)
    acc = accumulate(data, units=units, conversation=conversation, codes=codes, window=window,
                     model=model, alpha=alpha, weighted=weighted)
    fitted = Model(acc, dims=dims, rotation=tuple(compare) if compare else "svd")
    result = Analysis(source, command, acc, fitted, nesting(data, codes),
                      count_conversations(data, conversation))
    if compare:
        by = str(fitted.rotation.column)
        a, b = fitted.rotation.groups
        result.by, result.groups = by, (a, b)
        result.compare = fitted.compare(by, a, b, permutations=permutations, seed=seed,
                                        client=client)
        result.intervals = fitted.intervals(by)
    if time:
        result.traj = fitted.trajectories(time, result.by)
    return result


def count_conversations(data, columns) -> int:
    frame = data[list(columns)].drop_duplicates()
    n = frame.shape[0]
    return int(n.compute() if _data.is_dask(data) else n)
