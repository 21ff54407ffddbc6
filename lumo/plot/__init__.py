"""Figures for print: points, networks (directed too) and trajectories
(:mod:`.figures`, :mod:`.directed`), with code labels placed clear of each
other (:mod:`.labels`)."""
from .figures import *  # noqa: F401,F403 — the public figures
from .figures import __all__
