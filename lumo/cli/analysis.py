"""One analysis as the command line runs it: every result computed, nothing written.

:func:`run_analysis` reads, accumulates, fits and computes the statistics
into an :class:`Analysis`; the command line then writes it (tables, figures,
report) into one folder, whole or not at all.
"""
from __future__ import annotations

import keyword
from dataclasses import dataclass, field
from typing import Any, Optional

import pandas as pd

from .. import _native
from ..data import read as _data
from ..accumulation.front import accumulate, accumulate_by_step
from ..accumulation.engine import Accumulation
from ..model.fitted import Model
from ..data.nested import Nesting, nesting
from ..model.rotation import MeansRotation, RegressionRotation
from ..stats.inference import comparison_groups
from ..stats.permutation import draw_seed
from ..stats.results import Plan, Result, compute_designs
from ..data.groups import check_by, group_value
from .._util.validation import (ArgumentError, ArgumentTypeError, check, check_together,
                                renamed)

__all__ = ["Analysis", "run_analysis", "stats_table"]

@dataclass(eq=False)
class Analysis:
    """Everything one analysis computed: the accumulation, the model, and the result of
    every design the run asked for (:mod:`lumo.stats.results`), in order."""
    source: str
    command: str
    acc: Accumulation
    model: Model
    nest: Nesting
    n_conversations: int
    by: Optional[str] = None
    groups: tuple = ()
    results: list = field(default_factory=list)
    cluster: Optional[str] = None
    pair: Optional[str] = None
    formula: Optional[str] = None
    # The seed of the run's permutation tests, and whether it was drawn for the run.
    seed: Optional[int] = None
    seed_drawn: bool = False
    # The column of what was said, shown with the lines in the interactive report.
    text: Optional[str] = None

    def result(self, *kinds) -> Optional[Result]:
        """The first result of one of the designs ``kinds`` (:class:`Result` subclasses),
        or None."""
        return next((r for r in self.results if isinstance(r, kinds)), None)


def run_analysis(source: str, command: str, *, units, conversation, codes, window, model: str,
                 alpha: float, weighted: bool, dims: int, directed: bool = False,
                 compare=None, time=None,
                 permutations: Optional[int] = None, seed=None, client: Any = None, groups=None,
                 cluster: Optional[str] = None, pair: Optional[str] = None, rotate_by=None,
                 covariates=None, sensitivity=None) -> Analysis:
    """Compute every result of ``lumo analyze`` (see the command's help).

    ``compare`` is ``[column]`` (every group of the column, or ``groups``) or
    ``[column, a, b]``. Two groups get the two-group comparison (paired with
    ``pair``, by cluster with ``cluster``); more get the omnibus test and
    every pair. ``rotate_by`` makes the rotation a regression on those unit
    attributes, else the groups compared make a means rotation;
    ``covariates`` adds the regression of the points on the compared column
    and the covariates (a mixed model with a random intercept per
    ``cluster``).
    """
    # Checked at the door, as the table of parameters says, before any work.
    compare, groups, rotate_by, covariates, time, cluster, pair, permutations, seed = (
        check(name, value) for name, value in (
            ("compare", compare), ("groups", groups), ("rotate_by", rotate_by),
            ("covariates", covariates), ("time", time), ("cluster", cluster), ("pair", pair),
            ("permutations", permutations), ("seed", seed)))
    check_together(dict(compare=compare, groups=groups, pair=pair, cluster=cluster, time=time,
                        permutations=permutations))
    compare, covariates = compare or [], covariates or []
    data = _data.read_coded(source)
    covariates = _data.check_columns_exist(data.columns, covariates, "covariates")
    settings = dict(units=units, conversation=conversation, codes=codes, window=window,
                    model=model, alpha=alpha, weighted=weighted, directed=directed)
    # With a time column the unit networks and those per unit and step come from one
    # pass where the model allows it; the latter wait (units × steps × connections
    # floats) for the trajectories, and go with them.
    acc, step_networks = (accumulate_by_step(data, time=time, **settings) if time
                          else (accumulate(data, **settings), None))
    # The accumulation's working memory (ids, code values, the kernels' own blocks) is
    # free now; handing it back keeps the rest of the run from sitting on it.
    _native.release_memory()
    varying = [c for c in covariates if c not in acc.units.columns]
    if varying:
        known = ", ".join(map(repr, acc.units.columns))
        raise ArgumentError("covariates", f"column {varying[0]!r} varies within units: a "
                                          f"covariate takes one value per unit; unit "
                                          f"attributes: {known}")
    if compare:
        check_compared(acc.units, compare, groups)
    try:
        rotation: Any = "svd"
        if rotate_by:
            rotation = RegressionRotation(rotate_by)
        elif compare:
            rotation = MeansRotation(compare[0], compare[1:] if len(compare) == 3 else groups)
        fitted = Model(acc, dims=dims, rotation=rotation)
    except (ArgumentError, ArgumentTypeError) as e:
        # The rotation is the user's rotate_by: its problems are that argument's.
        if rotate_by and e.argument == "rotation":
            raise renamed(e, "rotate_by") from None
        raise
    result = Analysis(source, command, acc, fitted, nesting(data, codes),
                      count_conversations(data, conversation), cluster=cluster, pair=pair)
    if seed is None and (compare or covariates or time):
        # Drawn once for the run, so that every test of it can be repeated with --seed.
        seed, result.seed_drawn = draw_seed(), True
    result.seed = seed
    plan = Plan(cluster=cluster, pair=pair, permutations=permutations, seed=seed,
                client=client, time=time, step_networks=step_networks,
                windows=window_lengths(check("sensitivity", sensitivity)), data=data,
                settings=settings, rotation=rotation)
    del step_networks
    if compare:
        plan.by = result.by = compare[0]
        plan.groups = result.groups = tuple(comparison_groups(
            fitted.state, plan.by, compare[1:] if len(compare) == 3 else groups))
    if covariates:
        terms = ([result.by] if result.by else []) + [c for c in covariates if c != result.by]
        plan.formula = result.formula = " + ".join(map(formula_term, terms))
    result.results = compute_designs(fitted, plan)
    if time:
        # The networks per unit and step went into the trajectories.
        plan.step_networks = None
        _native.release_memory()
    # Arrow's pool keeps what pandas' Arrow-backed text columns worked in (~20 MB for a
    # million lines); the rest of the run does not need it.
    _data.release_arrow_memory()
    return result


def window_lengths(values) -> Optional[list]:
    """``--sensitivity``'s words as window lengths: whole numbers ≥ 1, 'all' for None."""
    if not values:
        return None
    out: list = []
    for v in values:
        if isinstance(v, str) and v.strip().lower() in ("all", "whole"):
            out.append(None)
            continue
        try:
            out.append(check("window", int(v) if isinstance(v, str) else v, "sensitivity"))
        except ValueError:
            raise ArgumentError("sensitivity", f"expected window lengths such as 1 2 4 8 "
                                               f"all, got {v!r}") from None
    return list(dict.fromkeys(out))


def check_compared(units: pd.DataFrame, compare: list, groups) -> None:
    """The compared column and the groups named (``compare[1:]`` or ``groups``), against
    the unit table, before the model is fitted: the rotation made of them would name
    itself in a message, not the argument that holds the problem."""
    by = compare[0]
    check_by(units, by, "compare")
    named, argument = (compare[1:], "compare") if len(compare) == 3 else (groups, "groups")
    if named is None:
        return
    values = [group_value(units, by, g, argument) for g in named]
    doubled = [v for i, v in enumerate(values) if v in values[:i]]
    if len(values) == 2 and doubled:
        raise ArgumentError(argument, f"the two groups are the same ({doubled[0]!r})")
    if doubled:
        raise ArgumentError(argument, f"group {doubled[0]!r} is named twice")
    if len(values) < 2:
        raise ArgumentError(argument, f"at least two groups of {by!r} are needed, got "
                                      f"{len(values)}")


def formula_term(column: str) -> str:
    """A column name as a term of a formula: as it is when the formula reads it as a name,
    else quoted (``Q("class")``; a keyword, a space, a leading digit)."""
    return column if column.isidentifier() and not keyword.iskeyword(column) else \
        f"Q({column!r})"


def stats_table(result: Analysis) -> Optional[pd.DataFrame]:
    """The rows of every statistics table of an analysis, with a ``table`` column naming
    each row's table (its design's ``table_name``), in the order the designs were
    computed; None when there is none."""
    frames = []
    for design in result.results:
        if design.table_name is None:
            continue
        frame = design.tidy()
        frame.insert(0, "table", design.table_name)
        frames.append(frame)
    return pd.concat(frames, ignore_index=True, sort=False) if frames else None


def count_conversations(data, columns) -> int:
    frame = data[list(columns)].drop_duplicates()
    n = frame.shape[0]
    return int(n.compute() if _data.is_dask(data) else n)
