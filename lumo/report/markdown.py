"""The Markdown report of an analysis: what was run, on what, and what came out."""
from __future__ import annotations

import datetime as _dt
import os
import re

import numpy as np
import pandas as pd

from .._util.arrays import directed_pairs
from .._version import __version__
from ..accumulation.engine import ARROW, MODELS
from ..data.groups import group_mask
from ..model.state import unit_names
from ..stats.results import (ClusteredComparison, Comparison, GroupIntervals, Omnibus,
                             PairedComparison, Pairwise, Regression, TrajectoryResult)
from ..stats.trajectory import MIN_LAG_PAIRS
from . import views
from .views import MARKDOWN, VIEWS

# p-values below this are shown as a bound: a double cannot resolve them further.
P_FLOOR = 1e-300
# How many of the values a spreadsheet would run as formulas the notes name.
FORMULAS_NAMED = 3


# An ampersand that Markdown would read as the start of a character reference
# (``&lt;``, ``&#60;``); any other one shows as itself, as in "Data & Claim".
_REFERENCE = re.compile(r"&(?=#?[0-9A-Za-z]+;)")


def md(value) -> str:
    """A value from the data as Markdown text that shows it as written: HTML escaped
    (``<``, ``>``, and ``&`` where it would start a character reference), ``|`` as
    ``\\|`` (it would end a table cell) and line breaks as spaces (they would end a
    table row, a heading or a list item)."""
    text = _REFERENCE.sub("&amp;", str(value)).replace("<", "&lt;").replace(">", "&gt;")
    return text.replace("|", "\\|").replace("\r\n", " ").replace("\n", " ").replace("\r", " ")


def _names(values) -> str:
    return ", ".join(md(v) for v in values)


def _fmt(v) -> str:
    if isinstance(v, (bool, np.bool_)):
        return "yes" if v else "no"
    if isinstance(v, (float, np.floating)):
        v = float(v)
        if not np.isfinite(v):
            return "—" if np.isnan(v) else str(v)
        a = abs(v)
        if a < 1e-12:
            return "≈ 0" if a else "0"
        if v == round(v) and a < 1e6:
            return f"{int(v):,}"
        if a < 1e-3 or a >= 1e5:
            return f"{v:.3g}"
        return f"{v:.3f}"
    if isinstance(v, (int, np.integer)):
        return f"{v:,}"
    return md(v)


def format_p(p) -> str:
    """A p-value as a number: '0.042', '3.1e-11', '< 1e-300'; '—' when undefined."""
    p = float(p)
    if np.isnan(p):
        return "—"
    if p < P_FLOOR:
        return f"< {P_FLOOR:.0e}"
    if p < 1e-3:
        return f"{p:.2g}"
    return f"{p:.3f}"


def is_p_column(name) -> bool:
    """A column of p-values: ``p_t``, ``p_perm``, ``p_t_adj``, ``lmm_p`` …"""
    text = str(name)
    return text.startswith("p_") or text.endswith("_p") or text == "p"


def table(frame: pd.DataFrame, index: bool = True) -> str:
    """A DataFrame as a Markdown table (numbers to 3 decimals or 3 significant digits;
    columns of p-values by :func:`format_p`, see :func:`is_p_column`)."""
    # An index level may have a column's name (groups in a column called "n"): both stay,
    # the level first.
    f = frame.reset_index(allow_duplicates=True) if index else frame
    head = "| " + " | ".join(md(c) for c in f.columns) + " |"
    rule = "|" + "|".join("---" for _ in f.columns) + "|"
    shown = [format_p if is_p_column(c) else _fmt for c in f.columns]
    body = ["| " + " | ".join(fmt(v) for fmt, v in zip(shown, row)) + " |"
            for row in f.itertuples(index=False)]
    return "\n".join([head, rule, *body])


def render_report(analysis, files: list) -> str:
    """The Markdown report of an :class:`lumo.cli.analysis.Analysis` that wrote ``files``:
    what was run, then the sections of the views that apply to it
    (:data:`lumo.report.views.VIEWS`), then the files."""
    out = [f"# ZORVA analysis of {md(os.path.basename(analysis.source))}", "",
           f"Run {_dt.datetime.now().strftime('%Y-%m-%d %H:%M')} with lumo {__version__}:", "",
           "```", analysis.command, "```", ""]
    for entry in VIEWS.of(MARKDOWN, analysis):
        out += entry.render(analysis)
    out += ["## Files", ""] + [f"- `{f}`" for f in files] + formula_lines(analysis) + [""]
    return "\n".join(out)


@VIEWS.register(views.DATA, MARKDOWN)
def data_lines(analysis) -> list:
    """The data section: lines, conversations, units, codes and the accumulation."""
    acc, model = analysis.acc, analysis.model
    p = acc.params
    how = MODELS[p["model"]].describe(p)
    lines_per_unit = acc.line_counts
    out = ["## Data", "",
           f"- {acc.n_lines:,} coded lines in {analysis.n_conversations:,} conversations "
           f"({_names(p['conversation'])})",
           f"- {len(acc.networks):,} units ({_names(p['units'])}); lines per unit: "
           f"{lines_per_unit.min():,} to {lines_per_unit.max():,} "
           f"(median {lines_per_unit.median():g})",
           f"- {len(acc.codes)} codes → {acc.networks.shape[1]} connections: "
           + _names(acc.codes),
           f"- accumulation: {md(how)}, within conversations"]
    return out + empty_lines(acc, model) + [""]


@VIEWS.register(views.NESTING, MARKDOWN)
def nesting_lines(analysis) -> list:
    """The nested and duplicate codes."""
    nest = analysis.nest
    out = ["## Nested and duplicate codes", ""]
    if len(nest.pairs):
        out += [f"- {md(r.sub)} ⊂ {md(r.parent)}: {r.containment:.0%} of the lines with "
                f"{md(r.sub)} also carry {md(r.parent)}" for r in nest.pairs.itertuples()]
    else:
        out.append("- no nested code pairs")
    out += [f"- duplicates: {md(r.code_a)} = {md(r.code_b)}"
            for r in nest.duplicates.itertuples()] or ["- no duplicate codes"]
    return out + [""]


@VIEWS.register(views.PROJECTION, MARKDOWN)
def projection_lines(analysis) -> list:
    """The projection: its rotation, its fit and the strongest loadings."""
    model = analysis.model
    out = ["## Projection", "",
           f"Networks normalized to unit length and centred; {md(model.rotation.describe())}.",
           ""]
    out += fit_lines(model)
    out += ["Strongest loadings:", ""]
    for d in model.loadings.columns:
        col = model.loadings[d]
        top = col.reindex(col.abs().sort_values(ascending=False).index[:4])
        out.append(f"- {md(d)}: " + ", ".join(f"{md(name)} ({v:+.2f})"
                                             for name, v in top.items()))
    return out + [""]


@VIEWS.register(views.INTERVALS, MARKDOWN)
def interval_lines(analysis) -> list:
    """The group means with their intervals and fences."""
    return ["## Group means", "",
            "Per group and dimension: the mean, its 95 % confidence interval (t) and "
            "Tukey's fences Q1 − 1.5·IQR and Q3 + 1.5·IQR (positions on the dimension, "
            "quartiles of type 7; fence_reach = 1.5·IQR). A group of one unit has no "
            "spread: its interval and fences are undefined (—).", "",
            table(analysis.result(GroupIntervals).table), ""]


def formula_lines(analysis) -> list:
    """The note on values a spreadsheet would run as formulas (the command line finds
    them: ``formula_cells``, (column, value) pairs)."""
    found = list(getattr(analysis, "formula_cells", None) or [])
    if not found:
        return []
    shown = ", ".join(f"{md(column)} {md(repr(value))}"
                      for column, value in found[:FORMULAS_NAMED])
    return ["", f"The CSV files keep values that start with =, +, -, @ as written ({shown}); "
                "a spreadsheet would run them as formulas: import the files as text."]


def direction_asymmetries(model, masks: dict) -> pd.DataFrame:
    """Per pair of codes r < c and group: mean normalized r → c minus c → r.

    ``masks`` maps a group's name to its units (a boolean mask over the
    model's units). Rows are named ``"r → c"``.
    """
    codes = [str(c) for c in model.acc.codes]
    n = len(codes)
    pairs = directed_pairs(n)
    upper = pairs[:, 0] < pairs[:, 1]
    forward = np.flatnonzero(upper)
    backward = pairs[upper, 1] + pairs[upper, 0] * n          # c → r of each r → c
    nets = model.normalized.to_numpy()
    table_ = pd.DataFrame(
        {g: nets[mask].mean(axis=0)[forward] - nets[mask].mean(axis=0)[backward]
         for g, mask in masks.items()},
        index=pd.Index([f"{codes[r]}{ARROW}{codes[c]}" for r, c in pairs[upper]],
                       name="connection"))
    return table_


@VIEWS.register(views.DIRECTED, MARKDOWN)
def directed_lines(analysis) -> list:
    """The directed section: what a direction means, the strongest directed loadings,
    the largest differences of direction between the compared groups (two: the second's
    minus the first's; more: each group's minus the mean of the others')."""
    model = analysis.model
    codes = [str(c) for c in model.acc.codes]
    pairs = directed_pairs(len(codes))
    between = pairs[:, 0] != pairs[:, 1]
    out = ["## Directed connections", "",
           "A → B counts the lines on which B responds to talk that holds A: B is on the "
           "line and A on the line or earlier in its window (A → A counts the lines that "
           "carry A).", "", "Strongest directed connections per dimension (loadings, "
           "self-connections apart):", ""]
    for d in model.loadings.columns:
        col = model.loadings[d][between]
        top = col.reindex(col.abs().sort_values(ascending=False).index[:4])
        out.append(f"- {md(d)}: " + ", ".join(f"{md(name)} ({v:+.2f})"
                                             for name, v in top.items()))
    out.append("")
    if not views.compared(analysis):
        masks = {"all units": np.ones(len(model.points), dtype=bool)}
    else:
        masks = {g: group_mask(model.units, analysis.by, g) for g in analysis.groups}
    asym = direction_asymmetries(model, masks)
    if not views.compared(analysis):
        key = asym["all units"]
        out.append("Largest direction asymmetries (mean normalized A → B minus B → A):")
    elif views.compared_two(analysis):
        a, b = analysis.groups
        asym["difference"] = asym[b] - asym[a]
        key = asym["difference"]
        out.append(f"Largest differences of direction between {md(a)} and {md(b)}: per pair, "
                   f"the mean normalized A → B minus B → A in each group, and {md(b)} minus "
                   f"{md(a)}:")
    else:
        # Against the rest rather than pair by pair: k columns, not k(k − 1)/2, and each
        # says where one group stands apart.
        groups = list(analysis.groups)
        apart = pd.DataFrame({f"{g} − others": asym[g] - asym[[h for h in groups if h != g]]
                              .mean(axis=1) for g in groups})
        asym = pd.concat([asym, apart], axis=1)
        key = apart.abs().max(axis=1)
        out.append(f"Largest differences of direction among the {len(groups)} groups of "
                   f"{md(analysis.by)}: per pair, the mean normalized A → B minus B → A in each "
                   "group, and each group's value minus the mean of the other groups' values "
                   "(g − others), the pairs ordered by the largest of these in absolute "
                   "value:")
    shown = asym.reindex(key.abs().sort_values(ascending=False, kind="stable").index[:5])
    return out + ["", table(shown), ""]


def empty_lines(acc, model) -> list:
    """What the report says about units with an empty network."""
    left = model.left_out
    if len(left):
        keys = left[acc.params["units"]]
        index = (pd.MultiIndex.from_frame(keys) if keys.shape[1] > 1
                 else pd.Index(keys.iloc[:, 0]))
        return [f"- {len(left):,} unit(s) with no connection at all (an empty network) are "
                f"left out of the model: {md(unit_names(index))}; the model has "
                f"{len(model.points):,} units"]
    if len(model.acc.empty_units):
        return [f"- {len(model.acc.empty_units):,} unit(s) with an empty network are kept in "
                "the model (keep_empty=True); each sits apart from every other unit"]
    return []


def fit_lines(model) -> list:
    """The projection's summary table and what its fit figures mean."""
    fit = model.fit
    summary = pd.DataFrame({"variance explained": model.variance_explained,
                            "fit (Pearson)": fit["pearson"],
                            "fit (Spearman)": fit["spearman"],
                            "held-out fit (Pearson)": fit["pearson_loo"],
                            "held-out fit (Spearman)": fit["spearman_loo"]})
    summary.index.name = "dimension"
    out = [table(summary), "",
           "Fit: correlation of the units' points with their network centroids at the "
           "least-squares node positions; held-out fit: the same with each unit's centroid at "
           "node positions fitted without that unit."]
    if bool(fit["exact_by_construction"].any()):
        out.append(f"With {len(model.points):,} units and {len(model.acc.codes)} codes the "
                   "node positions can place every centroid on its point whatever the data, "
                   "so the in-sample fit is 1 by construction and says nothing about "
                   "whether the network pictures and the points agree; only the held-out fit "
                   "does.")
    else:
        out.append("Near 1, the network pictures and the points can be read together; the "
                   "held-out fit is the honest figure where it is lower.")
    return out + [""]


@VIEWS.register(views.COMPARE, MARKDOWN)
def compare_lines(analysis) -> list:
    """The comparison section: what was tested, at which level, and what is undefined."""
    result = analysis.result(Comparison, ClusteredComparison)
    compare, model, by = result.table, analysis.model, result.by
    a, b = (md(g) for g in result.groups)
    unit_cols = " × ".join(md(c) for c in model.acc.params["units"])
    shown = compare.drop(columns=["tested", "note"])
    cluster = result.level
    out = ["Per dimension: Welch's t-test (t, df, p_t) with Cohen's d (pooled standard "
           "deviation), and the Wilcoxon rank-sum test (U of group a, p_U) with the "
           "rank-biserial r"
           + (", and a permutation test of the mean difference (p_perm)" if "p_perm" in compare
              else "")
           + f". Signed figures run from {a} to {b}: mean_diff = mean_b − mean_a, and t, "
           f"Cohen's d and r are positive where {b} lies higher.",
           f"Level: every test treats each unit ({unit_cols}) as an independent observation "
           f"({int(compare['n_a'].iloc[0]):,} units in {a}, {int(compare['n_b'].iloc[0]):,} "
           f"in {b})."]
    if cluster is not None:
        out[-1] = cluster_sentence(compare, by, cluster, unit_cols)
    for col, n in ([] if cluster is not None else result.constant_within):
        out.append(f"**Caution:** {md(by)} is constant within {md(col)} ({n} values among "
                   f"these units): the units of one {md(col)} share their group and are not "
                   f"independent, so these p-values overstate the evidence; the groups were "
                   f"formed at the level of {md(col)}.")
    untested = list(compare.index[~compare["tested"].to_numpy(bool)])
    if untested:
        out.append(f"Not tested: {_names(untested)}. The rotation is built on these two "
                   "groups, so their means are equal there by construction (—).")
        out.append(f"{md(compare.index[0])} itself is built from the group labels: t and U take "
                   "it as given"
                   + (", so only p_perm (which refits the rotation for every relabelling) "
                      "accounts for that choice." if "p_perm" in compare
                      else " and their p-values are too small; a permutation test "
                           "(--permutations) refits the rotation."))
    if (compare[["n_a", "n_b"]] < 2).any().any():
        out.append("A group of one unit has no spread: t, its p-value and Cohen's d are "
                   "undefined (—).")
    # One paragraph per remark: Markdown joins consecutive lines into one.
    return [f"## {md(by)}: {a} vs {b}", ""] + [part for line in out for part in (line, "")] \
        + [table(shown), ""]


def cluster_sentence(frame, by, cluster, unit_cols) -> str:
    """What a test with clusters tested, and at which level."""
    by, cluster = md(by), md(cluster)
    text = (f"Level: {by} was given per {cluster}, so the units ({unit_cols}) of one "
            f"{cluster} are not independent. Welch's t and the rank tests above still "
            f"treat units as independent (their p-values overstate the evidence); ")
    if "p_perm" in frame:
        text += (f"p_perm relabels whole {cluster} values, keeping the units of each "
                 "together; ")
    read = "p_perm and lmm_p" if "p_perm" in frame else "lmm_p (or add --permutations)"
    return text + (f"the mixed model (lmm_*) fits the points on {by} with a random intercept "
                   f"per {cluster} (REML, Wald test). Read {read}.")


@VIEWS.register(views.OMNIBUS, MARKDOWN)
def omnibus_lines(analysis) -> list:
    """The omnibus section: one test over every group per dimension."""
    result = analysis.result(Omnibus)
    frame, by, cluster = result.table, result.by, result.level
    names = _names(result.groups)
    unit_cols = " × ".join(md(c) for c in analysis.model.acc.params["units"])
    out = [f"Do the {len(result.groups)} groups of {md(by)} ({names}) differ on a dimension? "
           "Welch's analysis of variance (F on df1, df2 degrees of freedom, p_F; no equal "
           "variances assumed) and the Kruskal–Wallis rank test (H, p_H, effect size "
           "ε² = H / (n − 1))"
           + (", and a permutation test of Welch's F (p_perm)" if "p_perm" in frame else "")
           + f". Level: each unit ({unit_cols}) is one observation ({int(frame['n'].iloc[0]):,} "
           "units)."]
    if cluster is not None:
        out[-1] = out[-1].rsplit(" Level:", 1)[0] + " " + cluster_sentence(
            frame, by, cluster, unit_cols).replace("Welch's t", "Welch's F") \
            .replace("(lmm_*)", "(lmm_chi2 on lmm_df, a Wald test of every group term)")
    out += untested_lines(frame)
    return [f"## {md(by)}: every group", ""] + [part for line in out for part in (line, "")] \
        + [table(frame.drop(columns=["tested", "note"])), ""]


def untested_lines(frame) -> list:
    untested = list(frame.index[~frame["tested"].to_numpy(bool)])
    if not untested:
        return []
    return [f"Not tested: {_names(untested)}. The rotation spans every difference of these "
            "group means on the dimensions before, so the means are equal there by "
            "construction (—); the dimensions before are built from the group labels, so only "
            "a permutation test (which refits the rotation) accounts for that choice."]


@VIEWS.register(views.PAIRWISE, MARKDOWN)
def pairwise_lines(analysis) -> list:
    """The pairwise section: every pair of groups, p-values adjusted within a dimension."""
    result = analysis.result(Pairwise)
    frame, by, cluster = result.table, result.by, analysis.cluster
    out = ["Every pair of groups (a vs b), per dimension: Welch's t and the Wilcoxon "
           "rank-sum test as in a two-group comparison (signed figures from a to b); p_t_adj "
           "and p_U_adj are adjusted for the number of pairs by Holm's method within each "
           "dimension. Units are the independent observations"
           + (f" (not the {md(cluster)} values: read the omnibus p_perm and mixed model "
              "first)" if cluster else "") + ". Pairs not tested (—) have equal "
           "means by construction of the rotation."]
    shown = frame.drop(columns=["tested", "note", "U", "df"])
    return [f"## {md(by)}: pairs", ""] + [part for line in out for part in (line, "")] \
        + [table(shown, index=False), ""]


@VIEWS.register(views.PAIRED, MARKDOWN)
def paired_lines(analysis) -> list:
    """The paired comparison section."""
    result = analysis.result(PairedComparison)
    frame, by, pair = result.table, md(result.by), md(result.level)
    a, b = (md(g) for g in result.groups)
    out = [f"{by} = {a} and {by} = {b} are compared within pairs matched by {pair}: the "
           f"paired t-test on the differences {b} − {a} (t, df, p_t; d_z = mean difference / "
           "its standard deviation) and the Wilcoxon signed-rank test (W = sum of the ranks "
           "of the positive differences, p_W; r = matched-pairs rank-biserial). Level: each "
           f"{pair} is one observation ({int(frame['n_pairs'].iloc[0]):,} pairs); units "
           "without a partner are left out."]
    out += untested_lines(frame)
    return [f"## {by}: {a} vs {b}, paired by {pair}", ""] \
        + [part for line in out for part in (line, "")] \
        + [table(frame.drop(columns=["tested", "note"])), ""]


@VIEWS.register(views.REGRESSION, MARKDOWN)
def regress_lines(analysis) -> list:
    """The regression section."""
    result = analysis.result(Regression)
    frame = result.table
    how = (f"a linear mixed model with a random intercept per {md(result.level)} (REML; "
           "statistic z)" if result.level else "ordinary least squares (statistic t)")
    n, left = int(frame["n"].iloc[0]), int(frame["n_left_out"].iloc[0])
    out = [f"Each dimension's points regressed on {md(result.formula)} by {how}, with 95 % "
           "confidence intervals; text columns are compared with their first level. Level: "
           f"each unit is one observation ({n:,} units"
           + (f"; {left:,} left out for a missing attribute" if left else "") + ")."]
    return ["## Regression", ""] + [part for line in out for part in (line, "")] \
        + [table(frame.drop(columns=["n", "n_left_out"]), index=False), ""]


@VIEWS.register(views.TRAJECTORIES, MARKDOWN)
def trajectory_section(analysis) -> list:
    """The trajectory section of an analysis."""
    return trajectory_lines(analysis.result(TrajectoryResult).table)


def trajectory_lines(traj) -> list:
    """The trajectory section: the order of the steps, the means, the curves and the lags."""
    steps = _names(traj.steps[:12]) + (", …" if len(traj.steps) > 12 else "")
    out = [f"## Trajectories over {md(traj.time)}", "",
           f"Time steps in {traj.order}: {steps}.", ""]
    if getattr(traj, "cluster", None):
        cluster = md(traj.cluster)
        out += [f"Group means per step are means of {cluster} means: each {cluster}'s "
                f"mean point at the step first (over its units with lines there), then the mean "
                f"of those, so every {cluster} counts once (n: units, clusters: "
                f"{cluster} values).", ""]
    out += [table(traj.means.drop(columns=["t"])), ""]
    if len(traj.fits):
        out += ["Fitted curves (degree chosen by leave-one-out error):", "",
                table(traj.fits, index=False), ""]
    if len(traj.distances):
        out.append(f"Lags: a group's mean at step s is paired with the other's at step s − lag; "
                   f"a lag is reported only when it rests on at least {MIN_LAG_PAIRS} such pairs "
                   "and on half the time steps or more.")
    for r in traj.distances.itertuples():
        group_a, group_b = md(r.group_a), md(r.group_b)
        if np.isnan(r.best_lag):
            out.append(f"- {group_a} vs {group_b}: mean distance between the curves "
                       f"{r.distance:.3f}; lag: {md(r.lag_note)}")
            continue
        lag = int(r.best_lag)
        if lag > 0:
            lead = f"{group_a} follows {group_b} by {lag} step(s)"
        elif lag < 0:
            lead = f"{group_b} follows {group_a} by {-lag} step(s)"
        else:
            lead = f"{group_a} and {group_b} move in step"
        out.append(f"- {group_a} vs {group_b}: mean distance between the curves "
                   f"{r.distance:.3f}; best lag: {lead}, resting on {r.lag_pairs} pairs of "
                   f"steps (mean distance {r.lag_distance:.3f} between the lagged curves)")
    return out + [""]
