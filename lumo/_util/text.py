"""How messages and summaries name a few of many things."""
from typing import Any, Callable, Iterable

__all__ = ["listing"]


def listing(values: Iterable, shown: int = 12, show: Callable[[Any], str] = str) -> str:
    """The first ``shown`` values, each as ``show`` writes it, joined by commas, and how
    many there are in all when that is more: ``'a', 'b', … (40 in all)``."""
    values = [show(v) for v in values]
    head = ", ".join(values[:shown])
    return head if len(values) <= shown else f"{head}, … ({len(values):,} in all)"
