"""The ``lumo`` command line: the parser and the run (:mod:`.command`), the
analysis it makes (:mod:`.analysis`), the figures' child process
(:mod:`.child`) and the console entry point (:mod:`.console`).

``main`` is loaded when first used: the console entry installs its
interrupt handler before the command line (and pandas) loads.
"""
import importlib
from typing import Any

__all__ = ["main"]


def __getattr__(name: str) -> Any:
    if name != "main":
        raise AttributeError(f"module 'lumo.cli' has no attribute {name!r}")
    return importlib.import_module(".command", __name__).main
