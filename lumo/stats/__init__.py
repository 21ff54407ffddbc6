"""Statistics on a fitted model: group comparisons, k-group tests, mixed
models and regressions (:mod:`.inference`), permutation tests
(:mod:`.permutation`) and trajectories over time (:mod:`.trajectory`)."""
from .inference import *  # noqa: F401,F403 — the public statistics
from .inference import __all__ as _inference_all
from .trajectory import Trajectories, trajectories
from .connections import connection_tests

__all__ = [*_inference_all, "Trajectories", "trajectories", "connection_tests"]
