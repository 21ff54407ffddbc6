"""Argument checks shared by every public function and the command line.

A wrong type raises ``TypeError``, a wrong value ``ValueError``; each message
starts with the argument's name and a colon (``"window: expected …"``), so the
command line can put its own option name in front of the same text. The words
after the colon are those of the constraints of :mod:`lumo._util.params`: an
analysis parameter is checked against its entry there (:func:`check`), and the
small checks below (:func:`whole`, :func:`fraction`, …) are those constraints
for arguments of their own.
"""
from __future__ import annotations

from typing import Any, Iterable, Mapping, Optional

from .params import FLAG, INT32_MAX, PARAMETERS, RELATIONS, Interval

__all__ = ["check", "check_together", "whole", "flag", "number", "fraction", "renamed",
           "ArgumentError", "ArgumentTypeError", "INT32_MAX"]


class ArgumentError(ValueError):
    """A ValueError that names the argument it is about (``argument``)."""

    def __init__(self, argument: str, message: str):
        super().__init__(f"{argument}: {message}")
        self.argument = argument


class ArgumentTypeError(TypeError):
    """A TypeError that names the argument it is about (``argument``)."""

    def __init__(self, argument: str, message: str):
        super().__init__(f"{argument}: {message}")
        self.argument = argument


def renamed(error: Exception, argument: str) -> Exception:
    """``error`` (a message ``"name: …"``) about ``argument`` instead: an argument that a
    function was given in another's place (the rotation made of ``rotate_by``)."""
    rest = str(error).partition(": ")[2] or str(error)
    return (ArgumentTypeError if isinstance(error, TypeError) else ArgumentError)(argument, rest)


def _checked(constraint: Any, value: Any, argument: str) -> Any:
    try:
        return constraint.check(value)
    except TypeError as e:
        raise ArgumentTypeError(argument, str(e)) from None
    except ValueError as e:
        raise ArgumentError(argument, str(e)) from None


def check(name: str, value: Any, argument: Optional[str] = None,
          choices: Optional[Iterable] = None) -> Any:
    """``value`` of the analysis parameter ``name`` as its entry in
    :data:`lumo._util.params.PARAMETERS` takes it (an int, a float, a bool, a list
    of names, None where None is taken); the message names ``argument`` (default
    ``name``). ``choices``: the values of a parameter whose choices are a registry
    of a layer above (``model``: the accumulation models).

    >>> check("window", 3), check("window", None), check("covariates", "pretest")
    (3, None, ['pretest'])
    >>> check("window", 0)
    Traceback (most recent call last):
    ...
    lumo._util.validation.ArgumentError: window: expected a whole number ≥ 1 or None, got 0
    """
    param = PARAMETERS[name]
    if choices is not None:
        param = param.with_choices(choices)
    return _checked(param, value, argument or name)


def check_together(values: Mapping[str, Any]) -> None:
    """The parameters ``values`` gives (name → value) as :data:`lumo._util.params.RELATIONS`
    allows them together; ArgumentError naming the first one that is not."""
    for relation in RELATIONS:
        if not relation.cli_only and relation.broken(values):
            raise ArgumentError(relation.param, relation.message(values, cli=False))


def whole(value: Any, argument: str, least: int = 0, most: Optional[int] = None) -> int:
    """``value`` as a Python int ≥ ``least`` (and ≤ ``most``); TypeError for non-integers."""
    return _checked(Interval(int, least, most=most), value, argument)


def flag(value: Any, argument: str) -> bool:
    """``value`` as a bool; only True and False are accepted."""
    return _checked(FLAG, value, argument)


def number(value: Any, argument: str) -> float:
    """A real number (not a bool) as a float."""
    return _checked(Interval(float), value, argument)


def fraction(value: Any, argument: str, *, open_low: bool = True, open_high: bool = False
             ) -> float:
    """A number in the interval (0, 1] (the ends as asked)."""
    closed = {(False, False): "both", (False, True): "left", (True, False): "right",
              (True, True): "neither"}[open_low, open_high]
    return _checked(Interval(float, 0, 1, closed=closed), value, argument)
