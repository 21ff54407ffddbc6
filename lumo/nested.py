"""Nested and duplicate codes, by name, for a table in memory or on Dask (lumo.nesting)."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from _lumo import nesting as _nesting

from . import _native
from . import data as _data
from .notebook import summary_html
from .validation import fraction, whole

__all__ = ["nesting", "Nesting"]


@dataclass(eq=False)
class Nesting:
    """Nested and duplicate codes (``_lumo.nesting.nesting_candidates``) by name.

    Attributes
    ----------
    cooccurrence : pandas.DataFrame
        Codes × codes: the number of lines on which both codes are present
        (the diagonal: lines with the code).
    pairs : pandas.DataFrame
        Columns ``sub, parent, containment``: the share of the sub code's
        lines that also carry the parent, at least the threshold.
    duplicates : pandas.DataFrame
        Columns ``code_a, code_b``: codes present on exactly the same lines.
    """
    cooccurrence: pd.DataFrame
    pairs: pd.DataFrame
    duplicates: pd.DataFrame

    def _repr_html_(self) -> str:
        return summary_html("Nested and duplicate codes", [
            ("codes", len(self.cooccurrence)),
            ("nested pairs", "; ".join(f"{r.sub} ⊂ {r.parent} ({r.containment:.0%})"
                                       for r in self.pairs.itertuples()) or "none"),
            ("duplicates", "; ".join(f"{r.code_a} = {r.code_b}"
                                     for r in self.duplicates.itertuples()) or "none")])


def nesting(data, codes, threshold: float = 0.95, min_rows: int = 5) -> Nesting:
    """Find nested and duplicate codes.

    Parameters
    ----------
    data : DataFrame, dask.dataframe.DataFrame or path
        Coded lines. A Dask frame is counted partition by partition; the
        lines never reach this process.
    codes : list of str
        Code columns.
    threshold : float, default 0.95
        Least share of a code's lines that must carry the other code.
    min_rows : int, default 5
        Least number of lines a sub code must be present on.

    Returns
    -------
    Nesting
    """
    frame = _data.read_coded(data)
    codes_ = _data.as_columns(codes, "codes")
    _data.check_columns_exist(frame.columns, codes_, "codes")
    threshold = fraction(threshold, "threshold", open_low=False)
    min_rows = whole(min_rows, "min_rows")

    def counts(part):
        return np.asarray(_nesting.nesting_candidates(
            _data.code_matrix(part, codes_), threshold=threshold,
            min_rows=min_rows).cooccurrence)

    # Co-occurrence counts add up over partitions; the pairs and duplicates
    # follow from the whole table's counts by the nesting rules.
    if _data.is_dask(frame):
        import dask
        parts = dask.compute(*[dask.delayed(counts)(p) for p in frame[codes_].to_delayed()])
        cooccurrence = np.asarray(np.sum(parts, axis=0), dtype=np.int64)
    else:
        cooccurrence = counts(frame).astype(np.int64, copy=False)
    found = _native.nesting_from_cooccurrence(cooccurrence, threshold=threshold,
                                              min_rows=min_rows)
    names = np.array(codes_, dtype=object)
    co = pd.DataFrame(cooccurrence, index=pd.Index(codes_, name="code"),
                      columns=pd.Index(codes_, name="code"))
    pairs, dup = found["pairs"], found["duplicates"]
    return Nesting(co, pd.DataFrame({"sub": names[pairs[:, 0]], "parent": names[pairs[:, 1]],
                                     "containment": found["containment"]}),
                   pd.DataFrame({"code_a": names[dup[:, 0]], "code_b": names[dup[:, 1]]}))
