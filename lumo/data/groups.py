"""Groups of units: a unit attribute (``by``, a column of the unit table) and its values.

Every function of the package that names groups does it the same way: the
column as ``by`` and the values as they appear in that column; values given
as text (from the command line) match a column of numbers by their text form.
"""
from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from .._util.arrays import python_value
from .._util.validation import ArgumentError

__all__ = ["unit_groups", "group_value", "group_mask", "left_out_only", "ALL_UNITS"]

# The one group of every unit when no attribute is given.
ALL_UNITS = "all units"


def check_by(units: pd.DataFrame, by, argument: str = "by") -> None:
    """``by`` must be a column of the unit table (constant within every unit)."""
    if by not in units.columns:
        raise ArgumentError(argument, f"column {by!r} is not constant within every unit, or not in "
                                  "the data; unit attributes: "
                                  + ", ".join(map(repr, units.columns)))


def unit_groups(units: pd.DataFrame, by: Optional[str], complete: bool = True) -> pd.Series:
    """The group of every unit (a Series over the units); one group when ``by`` is None.

    With ``complete``, every unit must have a group: a missing value (NaN) is
    an error naming the units, since they would silently drop out of every
    group.
    """
    if by is None:
        return pd.Series(ALL_UNITS, index=units.index, name="group")
    check_by(units, by)
    groups = units[by]
    missing = groups.isna().to_numpy()
    if complete and missing.any():
        keys = units.loc[missing].drop(columns=[by]).iloc[:3, :2]
        shown = ", ".join(" / ".join(map(str, row)) for row in keys.itertuples(index=False))
        raise ArgumentError("by", f"column {by!r} is empty (NaN) for {int(missing.sum())} "
                                  f"unit(s) ({shown}{', …' if missing.sum() > 3 else ''}); "
                                  "give them a group or leave them out of the data")
    return groups


def group_value(units: pd.DataFrame, by, value, argument: str = "by",
                left_out: Optional[pd.DataFrame] = None):
    """The value of ``units[by]`` that the caller means by ``value`` (a plain Python scalar).

    ``left_out``: the unit-table rows of the units a model left out for an
    empty network (``model.left_out``); a group found only there is an error
    that says so, since its units are in the data but not in the model.
    """
    check_by(units, by, argument)
    found = matching_value(units[by], value)
    if found is not None:
        return found[0]
    if left_out is not None and by in left_out.columns and len(left_out):
        gone = matching_value(left_out[by], value)
        if gone is not None:
            n = int((left_out[by] == gone[0]).sum())
            raise ArgumentError(argument, f"group {value!r} of column {by!r} has no unit in "
                                          f"the model: its {n} unit(s) all have an empty network "
                                          "(no connection) and were left out; keep_empty=True "
                                          "keeps them")
    present = ", ".join(repr(v) for v in pd.unique(units[by])[:20])
    raise ArgumentError(argument, f"group {value!r} not found in column {by!r}; its values are "
                              f"{present}")


def matching_value(values: pd.Series, value) -> Optional[tuple]:
    """``(v,)`` for the value ``v`` of ``values`` that ``value`` means (equal to it, or,
    given as text, equal to its text form), None when there is none."""
    if (values == value).any():
        return (python_value(value),)
    if isinstance(value, str):
        hit = values[values.astype(str) == value]
        if len(hit):
            return (python_value(hit.iloc[0]),)
    return None


def left_out_only(units: pd.DataFrame, by, left_out: Optional[pd.DataFrame]) -> list:
    """The values of ``by`` that only units left out of a model (for an empty network) have."""
    if left_out is None or by not in left_out.columns or not len(left_out):
        return []
    present = set(pd.unique(units[by].dropna()))
    return [python_value(v) for v in pd.unique(left_out[by].dropna()) if v not in present]


def group_mask(units: pd.DataFrame, by, value) -> np.ndarray:
    """Boolean mask of the units in group ``value`` of ``by``."""
    return (units[by] == group_value(units, by, value)).to_numpy()
