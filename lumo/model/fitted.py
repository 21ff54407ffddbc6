"""The ZORVA model: unit networks normalized, centred and projected.

``Model(acc, dims=2, rotation="svd")`` takes the axes from the singular value
decomposition of the centred networks; ``rotation=(column, a, b)`` (the
shorthand of ``lumo.MeansRotation(column, [a, b])``) makes the first axis the
unit vector from group ``a``'s mean network to group ``b``'s, and the further
axes the SVD of what remains once that direction is projected out, so that
dimension 1 carries the whole difference between the two group means.
"""
from __future__ import annotations

from typing import Optional

import pandas as pd

from . import store as _store
from ..accumulation.engine import Accumulation
from .._util.notebook import summary_html
from .rotation import Rotation
from .state import ModelState, fit, project

__all__ = ["Model", "load"]


class Model:
    """A fitted ZORVA projection of unit networks.

    Parameters
    ----------
    acc : Accumulation
        Unit networks from :func:`lumo.accumulate`.
    dims : int, default 2
        Number of dimensions kept.
    rotation : "svd", (column, group_a, group_b) or a rotation object, default "svd"
        ``"svd"``: the axes of largest variance. A tuple: dimension 1 is the
        direction from ``group_a``'s mean network to ``group_b``'s (a column
        of ``acc.units``), so group ``b`` lies on its positive side; the
        further dimensions are the SVD of the rest.
    keep_empty : bool, default False
        Units whose network has no connection at all are left out of the
        model, with a :class:`lumo.warnings.EmptyNetworksWarning` naming them: an
        empty network has no direction, so it would sit apart from every other
        unit and drive a dimension of its own. They stay listed in
        ``acc.empty_units`` (and :attr:`left_out`). ``True`` keeps them.

    Attributes
    ----------
    points : pandas.DataFrame
        One row per unit (the index of ``acc.networks``), columns ``d1 … dk``.
    loadings : pandas.DataFrame
        Connections × ``d1 … dk``: the orthonormal axes.
    variance_explained : pandas.Series
        Share of the total variance of the centred networks on each dimension.
    node_positions : pandas.DataFrame
        Codes × ``d1 … dk``: least-squares positions for which each unit's
        network centroid (the weight-averaged midpoints of its edges) lies
        closest to its point.
    centroids : pandas.DataFrame
        Units × ``d1 … dk``: the network centroids at those node positions.
    fit : pandas.DataFrame
        Per dimension: ``pearson`` and ``spearman``, the correlation of points
        and centroids; ``pearson_loo`` and ``spearman_loo``, the same with each
        unit's centroid at node positions fitted without that unit (an honest
        figure where the in-sample one flatters); ``exact_by_construction``,
        True when the in-sample fit passes through every point whatever the
        data (no more units than independent codes), so that only the
        held-out figures say anything.
    units : pandas.DataFrame
        ``acc.units``, carried along (the units in the model).
    left_out : pandas.DataFrame
        Unit-table rows of the units with an empty network the model left out.
    normalized : pandas.DataFrame
        The normalized networks (rows of unit length; empty networks stay 0).
    rotation : Rotation
        The rotation object the axes came from.
    state : ModelState
        Everything above in one place (what :meth:`save` writes).

    Examples
    --------
    >>> model = lumo.Model(acc, dims=2, rotation=("class", "A", "B"))   # doctest: +SKIP
    >>> model.compare("class", "A", "B")                                  # doctest: +SKIP
    """

    def __init__(self, acc: Accumulation, dims: int = 2, rotation="svd",
                 keep_empty: bool = False):
        self.state = fit(acc, dims, rotation, keep_empty)

    @classmethod
    def from_state(cls, state: ModelState) -> "Model":
        """A model around an already fitted state (as :func:`lumo.load` reads it)."""
        model = cls.__new__(cls)
        model.state = state
        return model

    # ------------------------------------------------------------ the fitted state
    acc = property(lambda self: self.state.acc, doc="The accumulation the model was fitted to.")
    dims = property(lambda self: self.state.dims, doc="Number of dimensions.")
    units = property(lambda self: self.state.acc.units, doc="The unit table.")
    normalized = property(lambda self: self.state.normalized, doc="Normalized networks.")
    loadings = property(lambda self: self.state.loadings, doc="Connections × dimensions axes.")
    points = property(lambda self: self.state.points, doc="Units × dimensions points.")
    variance_explained = property(lambda self: self.state.variance_explained,
                                  doc="Share of variance per dimension.")
    node_positions = property(lambda self: self.state.node_positions,
                              doc="Codes × dimensions node positions.")
    centroids = property(lambda self: self.state.centroids, doc="Units' network centroids.")
    fit = property(lambda self: self.state.fit, doc="Correlation of points and centroids.")
    left_out = property(lambda self: self.state.left_out,
                        doc="Units with an empty network left out of the model.")

    @property
    def rotation(self) -> Rotation:
        """The rotation object the axes came from."""
        return self.state.rotation

    # ------------------------------------------------------------ projection
    def project(self, other: Accumulation) -> pd.DataFrame:
        """Place other networks (other units, units per session …) in this space.

        Parameters
        ----------
        other : Accumulation
            Networks over the same codes (same connections, same order).

        Returns
        -------
        pandas.DataFrame
            One row per row of ``other.networks`` (same index), columns
            ``d1 … dk``; the model's own networks land exactly on its points.
        """
        return project(self.state, other)

    # ------------------------------------------------------------ statistics
    # The statistics are the layer above the model (they take its fitted state): these
    # methods reach them when called, so the model layer loads without them.
    def intervals(self, by: str, conf_level: float = 0.95, iqr_factor: float = 1.5,
                  cluster: Optional[str] = None):
        """Per group and dimension: mean, confidence interval and outlier fence.

        See :func:`lumo.stats.intervals`.
        """
        from ..stats import inference
        return inference.intervals(self.state, by, conf_level=conf_level, iqr_factor=iqr_factor,
                                   cluster=cluster)

    def compare(self, by: str, a, b, permutations: Optional[int] = None,
                seed: Optional[int] = None, client=None, pair: Optional[str] = None,
                cluster: Optional[str] = None, conf_level: float = 0.95):
        """Two-group comparison per dimension: independent units, pairs (``pair=``) or
        units nested in clusters (``cluster=``). See :func:`lumo.stats.compare`."""
        from ..stats import inference
        return inference.compare(self.state, by, a, b, permutations=permutations, seed=seed,
                                 client=client, pair=pair, cluster=cluster,
                                 conf_level=conf_level)

    def omnibus(self, by: str, groups=None, permutations: Optional[int] = None,
                seed: Optional[int] = None, cluster: Optional[str] = None, client=None):
        """One test of k groups per dimension (Welch's F, Kruskal–Wallis, permutations).
        See :func:`lumo.stats.omnibus`."""
        from ..stats import inference
        return inference.omnibus(self.state, by, groups=groups, permutations=permutations,
                              seed=seed, cluster=cluster, client=client)

    def pairwise(self, by: str, groups=None, adjust: str = "holm",
                 permutations: Optional[int] = None, seed: Optional[int] = None,
                 cluster: Optional[str] = None, client=None):
        """Every pair of groups compared, p-values adjusted. See :func:`lumo.stats.pairwise`."""
        from ..stats import inference
        return inference.pairwise(self.state, by, groups=groups, adjust=adjust,
                                  permutations=permutations, seed=seed, cluster=cluster,
                                  client=client)

    def connection_tests(self, by: str, a, b, cluster: Optional[str] = None,
                         pair: Optional[str] = None, permutations: Optional[int] = None,
                         seed: Optional[int] = None, adjust: str = "fdr_bh",
                         conf_level: float = 0.95):
        """Every connection's difference between two groups, tested at the design's level,
        with q-values. See :func:`lumo.stats.connection_tests`."""
        from ..stats import connections
        return connections.connection_tests(self.state, by, a, b, cluster=cluster, pair=pair,
                                            permutations=permutations, seed=seed,
                                            adjust=adjust, conf_level=conf_level)

    def regress(self, formula: str, groups: Optional[str] = None, conf_level: float = 0.95,
                permutations: Optional[int] = None, seed: Optional[int] = None):
        """Each dimension's points regressed on unit attributes (``"condition + pretest"``).
        See :func:`lumo.stats.regress`."""
        from ..stats import inference
        return inference.regress(self.state, formula, groups=groups, conf_level=conf_level,
                                 permutations=permutations, seed=seed)

    def trajectories(self, time: str, by: Optional[str], data=None, max_degree: int = 3,
                     max_lag=None, time_order=None, cluster: Optional[str] = None,
                     permutations: int = 199, seed: Optional[int] = None):
        """Group trajectories over time (with ``cluster``, group means over cluster means).
        See :func:`lumo.stats.trajectories`."""
        from ..stats import trajectory
        return trajectory.trajectories(self.state, time, by, data=data, max_degree=max_degree,
                                        max_lag=max_lag, time_order=time_order,
                                        cluster=cluster, permutations=permutations, seed=seed)

    # ------------------------------------------------------------ keeping
    def save(self, directory) -> None:
        """Write the model to a folder, whole or not at all. See :func:`lumo.load`.

        The folder is created, or replaced when it holds a model lumo saved;
        a folder with other files is refused.
        """
        _store.save_state(self.state, directory)

    def _repr_html_(self) -> str:
        fit = self.fit[["pearson", "spearman", "pearson_loo", "spearman_loo"]].copy()
        fit.insert(0, "variance_explained", self.variance_explained)
        return summary_html("Model", [
            ("units", f"{len(self.points):,}" + (f" ({len(self.left_out):,} with an empty "
                                                  "network left out)" if len(self.left_out)
                                                  else "")),
            ("codes", f"{len(self.acc.codes)}"), ("dimensions", self.dims),
            ("rotation", self.rotation.describe())], fit)

    def __repr__(self) -> str:
        share = ", ".join(f"{v:.1%}" for v in self.variance_explained)
        return (f"<Model {len(self.points)} units, {self.dims} dimensions ({share} of variance), "
                f"rotation={self.rotation!r}>")


def load(directory) -> Model:
    """Read a model written by :meth:`Model.save`, after verifying it.

    Nothing that can be derived is taken on trust. The manifest must match
    its own digest and the record of the model in ``networks.parquet``, and
    hold only parameters :func:`lumo.accumulate` and :class:`Model` accept;
    every file its checksum; every table the rows and column types the
    model's shape gives it (read from the Parquet footer, before the table
    is read); the units must be sorted and named alike in every table. The
    model is then fitted again from the stored networks, units and
    parameters, as ``Model(...)`` fits it, and every stored table (normalized
    networks, points, loadings, variance explained, node positions,
    centroids, fit) must agree with that fit. Anything else raises one
    ``ValueError`` naming the file; a folder saved by an earlier lumo,
    without a digest, is refused (fit the model again and save it). The
    loaded model has every table of the saved one, bit for bit, and can
    ``project``, ``compare`` and ``intervals``; ``trajectories`` needs the
    coded lines again (``data=``).

    Examples
    --------
    >>> model.save("my-model")            # doctest: +SKIP
    >>> same = lumo.load("my-model")      # doctest: +SKIP
    """
    return Model.from_state(_store.load_state(directory))
