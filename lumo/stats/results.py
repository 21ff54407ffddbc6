"""The results of an analysis, one object per study design.

A design is one kind of question a run can ask of its model: two groups of
independent units (:class:`Comparison`), two groups by cluster
(:class:`ClusteredComparison`), within pairs (:class:`PairedComparison`), k
groups at once (:class:`Omnibus`) and pair by pair (:class:`Pairwise`), a
regression on unit attributes (:class:`Regression`), the group intervals
(:class:`GroupIntervals`) and trajectories over time (:class:`TrajectoryResult`).
Each is a :class:`Result` subclass, registered in :data:`DESIGNS` when it is
defined, that says when it applies to a run (:meth:`Result.applies`, from the
run's :class:`Plan`) and computes itself (:meth:`Result.compute`); its object
holds the tidy ``table``, the groups compared, the level at which the units
of its tests are independent, and its notes.

The analysis computes every design that applies, in :data:`DESIGNS` order;
``stats.csv`` takes the rows of those with a ``table_name``; report sections,
page panels and figures are views registered against these classes
(:mod:`lumo.report.views`). A new design is a subclass here (or anywhere it
is imported before the run) and the views that show it.
"""
from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import Any, ClassVar, Optional

import pandas as pd

from ..warnings import DependentUnitsWarning
from .connections import connection_tests
from .sensitivity import sensitivity
from .inference import coarser_levels
from .trajectory import Trajectories, trajectories

__all__ = ["Plan", "Result", "DESIGNS", "TwoGroups", "KGroups", "ConnectionTests", "WindowSensitivity", "Comparison", "ClusteredComparison",
           "PairedComparison", "Omnibus", "Pairwise", "Regression", "GroupIntervals",
           "TrajectoryResult", "compute_designs"]


@dataclass
class Plan:
    """What a run asks of its model: the column compared and its groups, the level of
    the units (``cluster``, ``pair``), the permutation settings, the regression formula,
    the time column and the networks per unit and step for the trajectories."""
    by: Optional[str] = None
    groups: tuple = ()
    cluster: Optional[str] = None
    pair: Optional[str] = None
    permutations: Optional[int] = None
    seed: Optional[int] = None
    client: Any = None
    formula: Optional[str] = None
    time: Optional[str] = None
    step_networks: Any = None
    # Window sensitivity: the window lengths, the coded lines and how they were accumulated.
    windows: Optional[list] = None
    data: Any = None
    settings: Optional[dict] = None
    rotation: Any = None


#: Every design, by name, in the order an analysis computes them and ``stats.csv``
#: lists their rows.
DESIGNS: dict = {}


@dataclass(eq=False)
class Result:
    """One design's result.

    ``table``: its tidy table (one row per dimension, or per dimension and
    pair or term); ``by`` and ``groups``: what it compared; ``level``: the
    unit column whose values are the independent observations of its tests
    (``cluster`` or ``pair``; None: every unit); ``constant_within``: the
    coarser unit levels within which ``by`` is constant among the groups,
    (columns, number of values) as :func:`lumo.stats.coarser_levels` gives
    them (units within one are not independent); ``notes``: what a reader
    must know of the result as a whole, one sentence each.
    """
    table: Any
    by: Optional[str] = None
    groups: tuple = ()
    level: Optional[str] = None
    constant_within: tuple = ()
    notes: tuple = field(default=())

    #: The design's name.
    name: ClassVar[str] = ""
    #: The ``table`` value of its rows in ``stats.csv``; None: not written there.
    table_name: ClassVar[Optional[str]] = None

    def __init_subclass__(cls, register: bool = True, **kwargs):
        # register=False: a design registered later, or an abstract base of designs.
        super().__init_subclass__(**kwargs)
        if cls.name and register:
            if cls.name in DESIGNS:
                raise ValueError(f"name: another design is named {cls.name!r}")
            DESIGNS[cls.name] = cls

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        """Whether a run of ``plan`` has this design."""
        raise NotImplementedError

    @classmethod
    def compute(cls, model, plan: Plan) -> "Result":
        """This design's result for the fitted ``model``."""
        raise NotImplementedError

    @property
    def independent(self) -> str:
        """The observations its tests take as independent, in words."""
        return "units" if self.level is None else f"values of {self.level}"

    def tidy(self) -> pd.DataFrame:
        """The table with every index as a column, as ``stats.csv`` holds it."""
        frame = self.table
        frame = frame.reset_index() if frame.index.name == "dimension" else frame
        return frame.copy()


def dependent_notes(model, by, groups) -> tuple:
    """The coarser unit levels within which ``by`` is constant among ``groups``."""
    return tuple(coarser_levels(model, by, among=list(groups)))


class TwoGroups(Result):
    """Two groups compared by :func:`lumo.stats.compare`: the base of the three designs
    below, which differ in the level of their units (``level_from``: the plan's field
    naming it; None: the units themselves)."""
    level_from: ClassVar[Optional[str]] = None

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        given = [f for f in ("pair", "cluster") if getattr(plan, f) is not None]
        # Pairs nested in clusters are a paired design, flipped by cluster.
        return len(plan.groups) == 2 and given[:1] == ([cls.level_from] if cls.level_from
                                                       else [])

    @classmethod
    def level_of(cls, plan: Plan) -> Optional[str]:
        """The column whose values are the independent observations."""
        return getattr(plan, cls.level_from) if cls.level_from else None

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        a, b = plan.groups
        level = cls.level_of(plan)
        table = model.compare(plan.by, a, b, permutations=plan.permutations, seed=plan.seed,
                              client=plan.client, pair=plan.pair, cluster=plan.cluster)
        return cls(table, plan.by, plan.groups, level, dependent_notes(model, plan.by, [a, b]))


class Comparison(TwoGroups):
    """Two groups of independent units."""
    name = "compare"
    table_name = "compare"


class ClusteredComparison(TwoGroups):
    """Two groups given per cluster (``cluster=``)."""
    name = "clustered"
    table_name = "compare"
    level_from = "cluster"


class PairedComparison(TwoGroups):
    """Two groups within matched pairs (``pair=``: :func:`lumo.stats.compare_pairs`)."""
    name = "paired"
    table_name = "compare"
    level_from = "pair"

    @classmethod
    def level_of(cls, plan: Plan) -> Optional[str]:
        # Pairs nested in clusters: the clusters are the independent observations.
        return plan.cluster or plan.pair


class ConnectionTests(Result):
    """Which connections differ between the two compared groups
    (:func:`lumo.stats.connection_tests`), at the level of the two-group design."""
    name = "connections"

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        return len(plan.groups) == 2

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        a, b = plan.groups
        table = connection_tests(model, str(plan.by), a, b, cluster=plan.cluster, pair=plan.pair,
                                 permutations=plan.permutations, seed=plan.seed)
        return cls(table, plan.by, plan.groups, plan.cluster or plan.pair)


class WindowSensitivity(Result):
    """The model refitted and the two-group comparison run again at other window lengths
    (:func:`lumo.stats.sensitivity.sensitivity`)."""
    name = "sensitivity"

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        return bool(plan.windows)

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        settings = dict(plan.settings or {})
        reference = settings.pop("window", 4)
        two = len(plan.groups) == 2
        table = sensitivity(plan.data, windows=list(plan.windows or ()), reference=reference,
                            dims=model.dims, rotation=plan.rotation or "svd",
                            by=plan.by if two else None,
                            a=plan.groups[0] if two else None,
                            b=plan.groups[1] if two else None, cluster=plan.cluster,
                            pair=plan.pair, permutations=plan.permutations, seed=plan.seed,
                            **settings)
        return cls(table, plan.by, plan.groups, plan.cluster or plan.pair)


class KGroups(Result):
    """More than two groups: the base of the omnibus test and the pairs."""

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        return len(plan.groups) > 2


class Omnibus(KGroups):
    """One test over all the groups: :func:`lumo.stats.omnibus`."""
    name = "omnibus"
    table_name = "omnibus"

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        table = model.omnibus(plan.by, list(plan.groups), permutations=plan.permutations,
                              seed=plan.seed, cluster=plan.cluster, client=plan.client)
        notes = () if plan.cluster else dependent_notes(model, plan.by, plan.groups)
        return cls(table, plan.by, plan.groups, plan.cluster, notes)


class Pairwise(KGroups):
    """Every pair of the groups: :func:`lumo.stats.pairwise`. Its tests take units as
    independent, with clusters too."""
    name = "pairwise"
    table_name = "pairwise"

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        with warnings.catch_warnings():
            # Said once a run: without clusters the omnibus test has just said it of
            # the same groups and units; with them the report says the pairs treat
            # units as independent and points to the cluster-level omnibus tests.
            warnings.simplefilter("ignore", DependentUnitsWarning)
            table = model.pairwise(plan.by, list(plan.groups), permutations=plan.permutations,
                                   seed=plan.seed, cluster=plan.cluster, client=plan.client)
        return cls(table, plan.by, plan.groups, plan.cluster,
                   () if plan.cluster else dependent_notes(model, plan.by, plan.groups))


class GroupIntervals(Result):
    """Per group and dimension: the mean, its interval and Tukey's fences
    (:func:`lumo.stats.intervals`). Descriptive: no test."""
    name = "intervals"

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        return plan.by is not None and len(plan.groups) >= 2

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        return cls(model.intervals(plan.by, cluster=plan.cluster), plan.by, plan.groups,
                   plan.cluster)


@dataclass(eq=False)
class Regression(Result):
    """The points regressed on unit attributes: :func:`lumo.stats.regress` (a mixed model
    with a random intercept per cluster when there are clusters); ``formula`` its
    right-hand side."""
    formula: Optional[str] = None

    name = "regress"
    table_name = "regress"

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        return plan.formula is not None

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        table = model.regress(plan.formula, groups=plan.cluster,
                              permutations=plan.permutations, seed=plan.seed)
        return cls(table, plan.by, plan.groups, plan.cluster, formula=plan.formula)


class TrajectoryResult(Result):
    """Group trajectories over a time column (:func:`lumo.stats.trajectories`); ``table``
    is the :class:`lumo.stats.trajectory.Trajectories` object itself."""
    name = "trajectories"

    @classmethod
    def applies(cls, plan: Plan) -> bool:
        return plan.time is not None

    @classmethod
    def compute(cls, model, plan: Plan) -> Result:
        traj: Trajectories = trajectories(model.state, str(plan.time), plan.by,
                                          cluster=plan.cluster,
                                          step_networks=plan.step_networks, seed=plan.seed)
        return cls(traj, plan.by, plan.groups, plan.cluster)

    def tidy(self) -> pd.DataFrame:
        return self.table.means.reset_index()


def compute_designs(model, plan: Plan) -> list:
    """The result of every design that applies to ``plan``, in :data:`DESIGNS` order."""
    return [design.compute(model, plan) for design in DESIGNS.values() if design.applies(plan)]
