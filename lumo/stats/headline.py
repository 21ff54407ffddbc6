"""The headline test of every row of a statistics table: ``p``, ``test`` and ``note``.

A table has several p-values per row (Welch's t, a rank test, a permutation
test, a mixed model); which of them is a valid test depends on the design.
Two facts decide it:

- the axis was built from the labels being tested (a means rotation of the
  compared groups, a regression rotation on the tested column): every
  statistic that takes the axis as given is too large, and only a
  permutation test that refits the rotation for every relabelling holds its
  level;
- the units are not independent (a condition given per team): only a test
  at the level of the clusters holds its level, here the permutation test
  that relabels whole clusters.

Otherwise the parametric test is valid. ``p`` holds the valid one, ``test``
names it, and where none is valid (no permutations were run, a group has a
single cluster) ``p`` is NaN and ``note`` says why.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd

from .permutation import BUDGET

__all__ = ["Permuted", "budget", "set_headline", "add_holm", "holm", "welch_interval",
           "paired_half_width", "d_interval",
           "HEADLINE_COLUMNS", "ALPHA"]

#: The columns every statistics table ends with, before ``tested`` and ``note``.
HEADLINE_COLUMNS = ["p", "test"]

#: The level the report reads p-values at (resolution and multiplicity are said against it).
ALPHA = 0.05


@dataclass
class Permuted:
    """A permutation test that ran: per dimension ``p``; ``total`` labellings it rests
    on (the observed one among them), whether they were every distinct one
    (``exact``), the smallest p it could reach, the seed of a random sample, how many
    blocks were relabelled and what they are (``blocks``, ``of``: "units", "team
    values", "pairs"), whether the rotation was refitted and what was done to the
    blocks (``how``: "relabellings" or "sign flips")."""
    p: np.ndarray
    total: int
    exact: bool
    smallest: float
    seed: Optional[int]
    blocks: int
    of: str
    refitted: bool
    how: str = "relabellings"

    @property
    def test(self) -> str:
        """The test in words, e.g. "permutation, rotation refitted, exact: 70
        relabellings of 8 team values"."""
        head = "permutation" + (", rotation refitted" if self.refitted else "")
        if self.exact:
            body = f"exact: {self.total:,} {self.how} of {self.blocks:,} {self.of}"
        else:
            body = (f"{self.total - 1:,} random {self.how} of {self.blocks:,} {self.of}, "
                    f"seed {self.seed}")
        return f"{head}, {body}; smallest possible p = {self.smallest:.3g}"


def budget(permutations: Optional[int], needed: bool) -> int:
    """The relabellings to run: as asked, or (None) :data:`BUDGET` where the design needs
    a permutation test and none where it does not."""
    if permutations is None:
        return BUDGET if needed else 0
    return permutations


def set_headline(out: pd.DataFrame, parametric: Optional[str], name: str,
                 permuted: Optional[Permuted], needs_permutation: bool, why: str) -> None:
    """Add ``p`` and ``test`` to a table with ``tested`` and ``note`` columns (before
    them), row by row.

    ``parametric``: the column of the parametric p-value and ``name`` its test,
    valid where no permutation test is needed. ``needs_permutation``: the
    design needs one (``why`` says why, for the note of a row that has none).
    Rows not tested keep p NaN and no test.
    """
    tested = out["tested"].to_numpy(bool)
    notes = out["note"].to_numpy(object).copy()
    if needs_permutation and permuted is not None:
        p = np.asarray(permuted.p, float).copy()
        test = permuted.test
    elif needs_permutation:
        p = np.full(len(out), np.nan)
        test = ""
        for i in np.flatnonzero(tested):
            notes[i] = _joined(notes[i], f"no valid p: {why}, and no permutation test was run "
                                         "(permutations=0)")
    else:
        p = out[parametric].to_numpy(float).copy()
        test = name
    p[~tested] = np.nan
    for i in np.flatnonzero(tested & np.isnan(p)):
        if test and "no valid p" not in str(notes[i]):
            # The test ran but its statistic is undefined on this row.
            notes[i] = _joined(notes[i], "no valid p: the statistic is undefined here (a "
                                         "group of one unit, or without spread)")
    at = out.columns.get_loc("tested")
    out.insert(at, "p", p)
    out.insert(at + 1, "test", [test if t else "" for t in tested])
    out["note"] = notes


def add_holm(out: pd.DataFrame) -> None:
    """``p_holm`` after ``p``: Holm's adjustment of ``p`` over the tested rows (the
    dimensions of one table)."""
    out.insert(out.columns.get_loc("p") + 1, "p_holm", holm(out["p"].to_numpy(float)))


def holm(pvalues) -> np.ndarray:
    """Holm's step-down adjustment of a family of p-values; NaN stays NaN and is not counted."""
    p = np.asarray(pvalues, dtype=float)
    out = np.full(p.shape, np.nan)
    ok = ~np.isnan(p)
    q = p[ok]
    m = len(q)
    order = np.argsort(q, kind="stable")
    adjusted = np.minimum(1.0, np.maximum.accumulate((m - np.arange(m)) * q[order]))
    back = np.empty(m)
    back[order] = adjusted
    out[ok] = back
    return out


def _joined(old: str, new: str) -> str:
    return f"{old}; {new}" if old else new


def welch_interval(xa: np.ndarray, xb: np.ndarray, conf_level: float) -> tuple:
    """The Welch t interval of mean(xb) − mean(xa), per column (NaN where a group has
    fewer than two rows or neither group varies)."""
    from scipy import stats as sps
    na, nb = len(xa), len(xb)
    if na < 2 or nb < 2:
        nan = np.full(xa.shape[1], np.nan)
        return nan, nan.copy()
    va, vb = xa.var(axis=0, ddof=1) / na, xb.var(axis=0, ddof=1) / nb
    se = np.sqrt(va + vb)
    with np.errstate(divide="ignore", invalid="ignore"):
        df = (va + vb) ** 2 / (va ** 2 / (na - 1) + vb ** 2 / (nb - 1))
        half = sps.t.ppf(0.5 + conf_level / 2, df) * se
    diff = xb.mean(axis=0) - xa.mean(axis=0)
    half = np.where(se > 0, half, np.nan)
    return diff - half, diff + half


def paired_half_width(diffs: np.ndarray, conf_level: float) -> np.ndarray:
    """Half the width of the paired t interval of the mean of ``diffs`` (pairs × columns),
    per column; NaN with fewer than two pairs or no spread."""
    from scipy import stats as sps
    n = len(diffs)
    if n < 2:
        return np.full(diffs.shape[1], np.nan)
    sd = diffs.std(axis=0, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        half = sps.t.ppf(0.5 + conf_level / 2, n - 1) * sd / np.sqrt(n)
    return np.where(np.isfinite(half) & (sd > 0), half, np.nan)


def d_interval(d: np.ndarray, n_a: int, n_b: Optional[int], conf_level: float) -> tuple:
    """The large-sample interval of Cohen's d (two groups of n_a and n_b) or of d_z
    (``n_b`` None: n_a pairs), from the normal approximation of its standard error
    (Hedges & Olkin): √(1/n_a + 1/n_b + d²/(2(n_a + n_b))), √(1/n + d_z²/(2n))."""
    from scipy import stats as sps
    d = np.asarray(d, float)
    with np.errstate(divide="ignore", invalid="ignore"):
        if n_b is None:
            se = np.sqrt(1.0 / n_a + d * d / (2.0 * n_a))
        else:
            se = np.sqrt(1.0 / n_a + 1.0 / n_b + d * d / (2.0 * (n_a + n_b)))
    z = sps.norm.ppf(0.5 + conf_level / 2)
    return d - z * se, d + z * se
