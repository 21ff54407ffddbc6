"""Nested and duplicate codes, by name, for a table in memory or on Dask (lumo.nesting)."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pandas as pd

from .. import _native
from . import read as _data
from .._util.notebook import summary_html
from .._util.validation import fraction, whole

__all__ = ["nesting", "Nesting", "cooccurrence"]

# Packed words counted at once per code: bounds the temporary of a count
# (about 8 MB) whatever the number of lines and codes.
BLOCK_WORDS = 1 << 20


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
    codes_ = _data.check_columns_exist(frame.columns, codes_, "codes")
    threshold = fraction(threshold, "threshold", open_low=False)
    min_rows = whole(min_rows, "min_rows")

    def counts(part):
        return cooccurrence(part, codes_)

    # Co-occurrence counts add up over partitions; the pairs and duplicates
    # follow from the whole table's counts by the nesting rules.
    if _data.is_dask(frame):
        import dask
        parts = dask.compute(*[dask.delayed(counts)(p) for p in frame[codes_].to_delayed()])
        table = np.asarray(np.sum(parts, axis=0), dtype=np.int64)
    else:
        table = counts(frame)
    found = _native.nesting_from_cooccurrence(table, threshold=threshold, min_rows=min_rows)
    names = np.array(codes_, dtype=object)
    co = pd.DataFrame(table, index=pd.Index(codes_, name="code"),
                      columns=pd.Index(codes_, name="code"))
    pairs, dup = found["pairs"], found["duplicates"]
    return Nesting(co, pd.DataFrame({"sub": names[pairs[:, 0]], "parent": names[pairs[:, 1]],
                                     "containment": found["containment"]}),
                   pd.DataFrame({"code_a": names[dup[:, 0]], "code_b": names[dup[:, 1]]}))


def cooccurrence(frame: pd.DataFrame, codes: list) -> np.ndarray:
    """Codes × codes int64: the lines on which both codes are present (the diagonal:
    the lines with the code), every value checked as the accumulation checks it.

    Each code's presence is packed to one bit a line (64 lines a word) and
    a pair's count is the population count of the AND of their words: exact
    integers, the counts of ``_lumo.nesting.nesting_candidates``, with 1/64 of
    the memory of a float64 lines × codes matrix.
    """
    n_codes = len(codes)
    n_words = -(-len(frame) // 64)
    bits = np.zeros((n_codes, 8 * n_words), dtype=np.uint8)
    for j, col in enumerate(codes):
        packed = np.packbits(_data.code_presence(frame, [col]).reshape(-1))
        bits[j, :len(packed)] = packed
    words = bits.view(np.uint64)
    table = np.zeros((n_codes, n_codes), dtype=np.int64)
    step = max(1, BLOCK_WORDS // max(1, n_codes))
    for a in range(0, n_words, step):
        block = words[:, a:a + step]
        for i in range(n_codes):
            table[i, i:] += np.bitwise_count(block[i] & block[i:]).sum(axis=1, dtype=np.int64)
    return np.triu(table) + np.triu(table, 1).T
