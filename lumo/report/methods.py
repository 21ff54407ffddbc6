"""The methods paragraph of an analysis: what a researcher pastes into a paper and edits.

Every number in it is read from the computed results — the accumulation,
the model, the design results and their ``test`` columns — never typed
again, so the paragraph and the tables cannot disagree. It is a section of
``report.md`` and, on its own, ``methods.md``.
"""
from __future__ import annotations

import platform

import numpy as np
import pandas as pd

from .._version import __version__
from ..accumulation.engine import MODELS
from ..stats.results import (ClusteredComparison, Comparison, GroupIntervals, Omnibus,
                             PairedComparison, Pairwise, Regression, TrajectoryResult)
from . import views
from .escape import md
from .views import MARKDOWN, VIEWS, View

__all__ = ["METHODS", "methods_paragraphs", "methods_text", "software"]

# After the command and before the data: what was done, then what came of it.
METHODS = View("methods", 5, views.always)


def _listing(items) -> str:
    items = [md(i) for i in items]
    if len(items) <= 2:
        return " and ".join(items)
    return ", ".join(items[:-1]) + " and " + items[-1]


def _share(x: float) -> str:
    return f"{100 * float(x):.1f} %"


def software() -> str:
    """lumo's version and those of the libraries the numbers depend on."""
    import scipy
    import statsmodels
    return (f"lumo {__version__} (Python {platform.python_version()}, NumPy {np.__version__}, "
            f"SciPy {scipy.__version__}, pandas {pd.__version__}, statsmodels "
            f"{statsmodels.__version__})")


def _tests_of(table) -> list:
    tested = table["tested"].to_numpy(bool)
    return [t for t in dict.fromkeys(table.loc[tested, "test"]) if t]


def _level(result) -> str:
    return "units" if result.level is None else f"values of {md(result.level)}"


def _binarized(acc) -> str:
    """Which code columns held values other than 0 and 1 (counts, ratings): the window
    models count them as present, which a reader should know."""
    data = acc.data
    if not isinstance(data, pd.DataFrame):
        return ""           # lines on a Dask cluster: not read again for this
    other = [c for c in acc.codes
             if not data[c].dropna().isin([0, 1]).all()] if len(data) else []
    if not other:
        return ""
    return (f" (the data hold values other than 0 and 1 in {_listing(other)}, so these were "
            "binarized)")


def methods_paragraphs(analysis) -> list:
    """The paragraphs of the methods text, in order (data, networks, projection, tests,
    software)."""
    acc, model = analysis.acc, analysis.model
    p = acc.params
    entry = MODELS[p["model"]]
    units = " × ".join(md(c) for c in p["units"])
    conversations = ", ".join(md(c) for c in p["conversation"])
    out = [f"The data were {acc.n_lines:,} coded lines in {analysis.n_conversations:,} "
           f"conversations ({conversations}), coded for {len(acc.codes)} codes "
           f"({_listing(acc.codes)}); a unit of analysis was a value of {units} "
           f"({len(acc.networks):,} units)."]
    counted = ("code values were taken as present (above 0) or absent" + _binarized(acc)
               if entry.whole_counts else
               "code values entered as weights (the products of the values of the two codes)")
    directed = (" Connections were directed: A → B counted the lines on which B responded to "
                "talk that held A." if acc.directed else "")
    out.append(f"Each unit's lines were accumulated into a network of connections between "
               f"codes ({acc.networks.shape[1]:,} connections) with the {p['model']} model: "
               f"{md(entry.describe(p))}; {counted}.{directed} Each network was normalized to "
               "unit length and the networks centred on their mean.")
    variance = model.variance_explained
    dims = list(model.points.columns)
    fit = model.fit
    shares = ", ".join(f"{d} {_share(variance[d])}" for d in dims)
    inside = _listing(f"{fit.loc[d, 'pearson']:.3f}" for d in dims)
    held = _listing(f"{fit.loc[d, 'pearson_loo']:.3f}" for d in dims)
    out.append(
        f"The projection: {md(model.rotation.describe())}. {len(dims)} dimensions were kept "
        f"({shares} of the variance). The units' points correlated with the centroids of "
        f"their networks at {inside} (Pearson, per dimension; held out, each unit's centroid "
        f"placed without that unit: {held})."
        + (f" {len(model.left_out):,} units with an empty network were left out."
           if len(model.left_out) else ""))
    out += _test_paragraphs(analysis)
    trajectories = analysis.result(TrajectoryResult)
    if trajectories is not None:
        traj = trajectories.table
        lag = traj.distances["lag_test"].dropna().unique() if "lag_test" in traj.distances \
            else []
        out.append(f"Trajectories over {md(traj.time)}: each group's mean point per time step"
                   + (f" (the mean of the {md(traj.cluster)} means)" if traj.cluster else "")
                   + ", polynomial curves of the degree of least leave-one-out error, and the "
                     "lag at which one group best retraces the other"
                   + (f", tested against lag 0 by {md(lag[0])}" if len(lag) else "") + ".")
    out.append(f"The analysis ran with {software()}.")
    return out


def _test_paragraphs(analysis) -> list:
    out = []
    for kind, what in ((Comparison, "two groups"), (ClusteredComparison, "two groups"),
                       (PairedComparison, "the pairs"), (Omnibus, "the groups"),
                       (Pairwise, "every pair of groups"), (Regression, "the regression")):
        result = analysis.result(kind)
        if result is None:
            continue
        table = result.table
        tested = int(table["tested"].to_numpy(bool).sum())
        tests = _tests_of(table)
        by = f"{md(result.by)} ({_listing(result.groups)})" if result.by else ""
        if kind is Regression:
            head = (f"Each dimension's points were regressed on {md(result.formula)}"
                    + (f" with a random intercept per {md(result.level)} (REML)"
                       if result.level else " by least squares"))
        elif kind is Pairwise:
            head = f"Every pair of groups of {by} was compared"
        elif kind is PairedComparison:
            head = f"{by} were compared within pairs matched by {md(analysis.pair)}"
        else:
            head = f"The groups of {by} were compared"
        sentence = (f"{head}, the {_level(result)} taken as the independent observations; "
                    f"{tested} {'row was' if tested == 1 else 'rows were'} tested by "
                    + ("; ".join(md(t) for t in tests) if tests else "no valid test") + ".")
        if "p_holm" in table and tested > 1:
            sentence += (f" p-values were adjusted for the {tested} dimensions tested by "
                         "Holm's method.")
        if kind is Pairwise:
            sentence += " p-values were adjusted for the number of pairs by Holm's method."
        if "lmm_p" in table and np.isfinite(table["lmm_p"].to_numpy(float)).any():
            sentence += (f" A linear mixed model with a random intercept per {md(result.level)} "
                         "(REML) estimated the effect at that level, referred to the t (F) "
                         "distribution on the between-cluster degrees of freedom.")
        out.append(sentence)
    intervals = analysis.result(GroupIntervals)
    if intervals is not None:
        out.append("Group means are given with 95 % t intervals"
                   + (f" over the {md(intervals.level)} means" if intervals.level else "")
                   + ", and Tukey's fences (1.5 × IQR) as descriptions.")
    seed = getattr(analysis, "seed", None)
    if seed is not None and any("random" in t for r in analysis.results
                                if r.table_name for t in _tests_of(r.table)):
        out.append(f"Random permutations used the seed {seed}"
                   + (" (drawn for the run)" if getattr(analysis, "seed_drawn", False) else "")
                   + ".")
    return out


def methods_text(analysis) -> str:
    """``methods.md``: a heading and the paragraphs."""
    return "\n\n".join(["# Methods", *methods_paragraphs(analysis)]) + "\n"


@VIEWS.register(METHODS, MARKDOWN)
def methods_lines(analysis) -> list:
    """The methods section of the report (the text of ``methods.md``)."""
    out = ["## Methods", "", "A paragraph to paste into a paper and edit (also in methods.md):",
           ""]
    return out + [part for line in methods_paragraphs(analysis) for part in (line, "")]
