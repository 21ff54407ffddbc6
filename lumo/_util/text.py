"""How messages and summaries name a few of many things."""
from typing import Any, Callable, Iterable

__all__ = ["listing", "unit_name"]


def listing(values: Iterable, shown: int = 12, show: Callable[[Any], str] = str) -> str:
    """The first ``shown`` values, each as ``show`` writes it, joined by commas, and how
    many there are in all when that is more: ``'a', 'b', … (40 in all)``."""
    values = [show(v) for v in values]
    head = ", ".join(values[:shown])
    return head if len(values) <= shown else f"{head}, … ({len(values):,} in all)"


def unit_name(key) -> str:
    """A unit's key as messages and the page name it: the values of a compound key
    joined by " × " (``("Class A", "S03")`` → ``Class A × S03``)."""
    return " × ".join(map(str, key)) if isinstance(key, tuple) else str(key)
