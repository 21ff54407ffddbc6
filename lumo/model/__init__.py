"""Networks → a projected model: normalization, centring and axes
(:mod:`.projection`), rotations (:mod:`.rotation`), the fitted state
(:mod:`.state`), keeping it in a folder (:mod:`.store`) and the ``Model``
class (:mod:`.fitted`)."""
from .fitted import Model, load
from .rotation import MeansRotation, RegressionRotation, Rotation, SVDRotation

__all__ = ["Model", "load", "Rotation", "SVDRotation", "MeansRotation", "RegressionRotation"]
