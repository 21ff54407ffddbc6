"""Coded lines → one network per unit: the front door (:mod:`.front`), the
accumulation models and their kernels (:mod:`.engine`), the lines behind a
connection (:mod:`.excerpts`) and the same on Dask (:mod:`.dask`)."""
from .engine import Accumulation
from .front import accumulate, accumulate_by_step, accumulate_steps

__all__ = ["accumulate", "accumulate_by_step", "accumulate_steps", "Accumulation"]
