"""The warnings lumo gives, one class each, so that a program can filter them
(``warnings.simplefilter("ignore", lumo.warnings.SmallGroupWarning)``).

Notes (``*Note``) say how something was done where it was not the default; warnings
(``*Warning``) say that a result rests on less than it seems to.
"""

__all__ = ["ReadNote",
           "ColumnNameNote",
           "PooledUnitsWarning",
           "EmptyNetworksWarning",
           "SmallGroupWarning",
           "DependentUnitsWarning",
           "UnpairedUnitsWarning"]


class ReadNote(UserWarning):
    """How a CSV file was read when it was not the default (its separator, its encoding)."""


class ColumnNameNote(UserWarning):
    """A column named in another Unicode form than the data's name of it (its "ü" as "u"
    and a combining diaeresis, U+0308, where the data have the one character U+00FC):
    the data's column was used."""


class PooledUnitsWarning(UserWarning):
    """Units whose lines lie in conversations of several groups (teams, say) that the unit
    columns do not tell apart: speakers numbered S1, S2, … within each team are then one
    unit per number, whatever their team (see :func:`pooled_units`)."""


class EmptyNetworksWarning(UserWarning):
    """Units with no connection at all were left out of a model."""


class SmallGroupWarning(UserWarning):
    """A group has a single unit: its spread, and what rests on it, is undefined."""


class DependentUnitsWarning(UserWarning):
    """The compared attribute is constant within a coarser unit column: the units
    the tests take as independent are not."""


class UnpairedUnitsWarning(UserWarning):
    """Units of a paired comparison without a partner in the other group were left out."""
