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
"""
from . import plot
from ._version import __version__
from .accumulation import Accumulation, accumulate
from .data import read_coded
from .model import Model, load
from .nesting import Nesting, nesting
from .rotation import MeansRotation, RegressionRotation, SVDRotation
from .trajectory import Trajectories

__all__ = ["read_coded", "accumulate", "Accumulation", "Model", "load", "nesting", "Nesting",
           "Trajectories", "SVDRotation", "MeansRotation", "RegressionRotation", "plot",
           "__version__"]
