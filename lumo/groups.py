"""Groups of units: a unit attribute (``by``, a column of the unit table) and its values.

Every function of the package that names groups does it the same way: the
column as ``by`` and the values as they appear in that column; values given
as text (from the command line) match a column of numbers by their text form.
"""
from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from ._arrays import python_value
from .validation import ArgumentError

__all__ = ["unit_groups", "group_value", "group_mask", "ALL_UNITS"]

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


def group_value(units: pd.DataFrame, by, value, argument: str = "by"):
    """The value of ``units[by]`` that the caller means by ``value`` (a plain Python scalar)."""
    check_by(units, by, argument)
    values = units[by]
    if (values == value).any():
        return python_value(value)
    if isinstance(value, str):
        hit = values[values.astype(str) == value]
        if len(hit):
            return python_value(hit.iloc[0])
    present = ", ".join(repr(v) for v in pd.unique(values)[:20])
    raise ArgumentError(argument, f"group {value!r} not found in column {by!r}; its values are "
                              f"{present}")


def group_mask(units: pd.DataFrame, by, value) -> np.ndarray:
    """Boolean mask of the units in group ``value`` of ``by``."""
    return (units[by] == group_value(units, by, value)).to_numpy()
