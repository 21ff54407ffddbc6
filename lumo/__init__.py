"""lumo — ZORVA network models of coded discourse.

From a coded-discourse table to unit networks, a projected model, group
statistics, trajectories and pictures, on top of the exact numerics of
``_lumo`` (liblumo).

>>> import lumo
>>> data = lumo.read_coded("examples/sample_discourse.csv")                  # doctest: +SKIP
>>> acc = lumo.accumulate(data, units=["class", "student"],
...                       conversation="conversation", codes=CODES)           # doctest: +SKIP
>>> model = lumo.Model(acc, dims=2, rotation=("class", "Class A", "Class B")) # doctest: +SKIP
>>> model.compare("class", "Class A", "Class B")                              # doctest: +SKIP

The names below are loaded when first used, so ``import lumo`` (and the
command line's start) stays quick.
"""
from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

# Public name → the module that defines it.
_EXPORTS = {
    "read_coded": "data.read", "accumulate": "accumulation.front",
    "Accumulation": "accumulation.engine", "Model": "model.fitted", "load": "model.fitted",
    "nesting": "data.nested", "Nesting": "data.nested", "Trajectories": "stats.trajectory",
    "SVDRotation": "model.rotation", "MeansRotation": "model.rotation",
    "RegressionRotation": "model.rotation", "sensitivity": "stats.sensitivity",
    "plot": None, "__version__": "_version",
}

__all__ = list(_EXPORTS)

if TYPE_CHECKING:
    from . import plot
    from ._version import __version__
    from .accumulation.front import accumulate
    from .data.read import read_coded
    from .accumulation.engine import Accumulation
    from .model.fitted import Model, load
    from .data.nested import Nesting, nesting
    from .model.rotation import MeansRotation, RegressionRotation, SVDRotation
    from .stats.trajectory import Trajectories
    from .stats.sensitivity import sensitivity


# Subpackages reachable as attributes once ``import lumo`` ran (``lumo.stats.compare``).
_SUBPACKAGES = {"accumulation", "cli", "data", "io", "model", "report", "stats", "warnings"}


def __getattr__(name: str) -> Any:
    if name in _SUBPACKAGES:
        sub = importlib.import_module(f".{name}", __name__)
        globals()[name] = sub
        return sub
    if name not in _EXPORTS:
        raise AttributeError(f"module 'lumo' has no attribute {name!r}")
    module = _EXPORTS[name]
    if module is None:
        value: Any = importlib.import_module(f".{name}", __name__)
    else:
        value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(__all__))
