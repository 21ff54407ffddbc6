"""Argument checks shared by every public function and the command line.

A wrong type raises ``TypeError``, a wrong value ``ValueError``; each message
starts with the argument's name and a colon (``"window: expected …"``), so the
command line can put its own option name in front of the same text.
"""
from __future__ import annotations

import numbers
from typing import Any, Optional

import numpy as np

__all__ = ["whole", "flag", "number", "fraction", "ArgumentError"]

INT32_MAX = int(np.iinfo(np.int32).max)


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


def _is_whole(value: Any) -> bool:
    return isinstance(value, (numbers.Integral, np.integer)) and not isinstance(
        value, (bool, np.bool_))


def whole(value: Any, argument: str, least: int = 0, most: Optional[int] = None) -> int:
    """``value`` as a Python int ≥ ``least`` (and ≤ ``most``); TypeError for non-integers."""
    if not _is_whole(value):
        raise ArgumentTypeError(argument, f"expected a whole number ≥ {least}, "
                                          f"got {type(value).__name__} {value!r}")
    if value < least:
        raise ArgumentError(argument, f"expected a whole number ≥ {least}, got {value}")
    if most is not None and value > most:
        raise ArgumentError(argument, f"{value} is too large (at most {most})")
    return int(value)


def flag(value: Any, argument: str) -> bool:
    """``value`` as a bool; only True and False are accepted."""
    if not isinstance(value, (bool, np.bool_)):
        raise ArgumentTypeError(argument, f"expected True or False, got {value!r}")
    return bool(value)


def number(value: Any, argument: str) -> float:
    """A real number (not a bool) as a float."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating,
                                                                     np.integer)):
        raise ArgumentTypeError(argument, f"expected a number, got {type(value).__name__} "
                                          f"{value!r}")
    return float(value)


def fraction(value: Any, argument: str, *, open_low: bool = True, open_high: bool = False
             ) -> float:
    """A number in the interval (0, 1] (the ends as asked)."""
    x = number(value, argument)
    low_ok = x > 0.0 if open_low else x >= 0.0
    high_ok = x < 1.0 if open_high else x <= 1.0
    if not (low_ok and high_ok):
        lo, hi = ("(" if open_low else "["), (")" if open_high else "]")
        raise ArgumentError(argument, f"expected a number in {lo}0, 1{hi}, got {value!r}")
    return x
