"""The Markdown report of an analysis: what was run, on what, and what came out."""
from __future__ import annotations

import datetime as _dt
import os
import warnings

import numpy as np
import pandas as pd

from .._util.arrays import directed_pairs
from .._version import __version__
from ..accumulation.engine import ARROW, MODELS
from ..data.groups import group_mask
from ..model.state import unit_names
from ..stats.headline import ALPHA, holm
from ..stats.results import (ClusteredComparison, Comparison, ConnectionTests, GroupIntervals,
                             Omnibus, PairedComparison, Pairwise, Regression, TrajectoryResult,
                             WindowSensitivity)
from ..stats.sensitivity import sensitivity_sentence
from ..stats.trajectory import MIN_LAG_PAIRS
from . import methods as _methods  # noqa: F401 — registers the methods section
from .escape import md
from . import views
from .views import MARKDOWN, VIEWS

# p-values below this are shown as a bound: a double cannot resolve them further.
P_FLOOR = 1e-300
# How many of the values a spreadsheet would run as formulas the notes name.
FORMULAS_NAMED = 3


# An ampersand that Markdown would read as the start of a character reference
# (``&lt;``, ``&#60;``); any other one shows as itself, as in "Data & Claim".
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
    seed = getattr(analysis, "seed", None)
    if seed is not None and getattr(analysis, "seed_drawn", False):
        out += [f"The permutation tests drew their seed for this run: {seed} (add --seed {seed} "
                "to repeat them exactly).", ""]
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
    result = analysis.result(GroupIntervals)
    level = ("" if result.level is None else
             f" With {md(result.level)}, n counts its values and the mean and its interval are "
             f"those of the {md(result.level)} means, each counting once; the fences describe "
             "the units.")
    return ["## Group means", "",
            "Per group and dimension: the mean, its 95 % confidence interval (t) and "
            "Tukey's fences Q1 − 1.5·IQR and Q3 + 1.5·IQR (positions on the dimension, "
            "quartiles of type 7; fence_reach = 1.5·IQR). A group of one unit has no "
            "spread: its interval and fences are undefined (—)." + level + " Descriptive: "
            "no test.", "", table(result.table), ""]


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


def direction_table(model) -> pd.DataFrame:
    """Who responds to what, over all units: per pair of codes r < c, the mean normalized
    r → c and c → r, in how many units r → c is the larger, and the Wilcoxon signed-rank
    test of r → c − c → r across units (zero differences dropped), Holm-adjusted over the
    pairs; rows named ``"r → c"``, ordered by the largest mean difference."""
    from scipy import stats as sps
    codes = [str(c) for c in model.acc.codes]
    n = len(codes)
    pairs = directed_pairs(n)
    upper = pairs[:, 0] < pairs[:, 1]
    nets = model.normalized.to_numpy()
    forward = nets[:, np.flatnonzero(upper)]
    backward = nets[:, pairs[upper, 1] + pairs[upper, 0] * n]
    diff = forward - backward
    p = np.full(diff.shape[1], np.nan)
    varied = (diff != 0).any(axis=0)
    if varied.any() and len(diff) > 1:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            p[varied] = sps.wilcoxon(diff[:, varied], axis=0, zero_method="wilcox").pvalue
    out = pd.DataFrame({"forward": forward.mean(axis=0), "backward": backward.mean(axis=0),
                        "difference": diff.mean(axis=0),
                        "units_forward_higher": (diff > 0).sum(axis=0),
                        "units": len(diff), "p_holm": holm(p)},
                       index=pd.Index([f"{codes[r]}{ARROW}{codes[c]}" for r, c in pairs[upper]],
                                      name="connection"))
    return out.reindex(out["difference"].abs().sort_values(ascending=False,
                                                           kind="stable").index)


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
    overall = direction_table(model)
    out += ["Who responds to what, over all units: per pair of codes, the mean normalized A → B "
            "and B → A, in how many units A → B is the larger, and the Wilcoxon signed-rank "
            "test of A → B − B → A across units (units taken as independent; Holm-adjusted over "
            f"the {len(overall)} pairs), the pairs of largest mean difference first:", "",
            table(overall.head(8)), ""]
    if not views.compared(analysis):
        # The overall table above is the whole story of one group.
        return out
    masks = {g: group_mask(model.units, analysis.by, g) for g in analysis.groups}
    asym = direction_asymmetries(model, masks)
    if views.compared_two(analysis):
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


def paragraphs(lines: list) -> list:
    """One paragraph per remark: Markdown joins consecutive lines into one."""
    return [part for line in lines if line for part in (line, "")]


def reading_lines(frame: pd.DataFrame, rows: str = "dimension", bounds: bool = True) -> list:
    """Which p-value to read in a table with ``p``, ``test`` and ``note``, and what bounds
    it: the tests named, the smallest p a permutation design can reach, the rows without
    a valid test, and how many rows were tested (Holm across them when the table has
    ``p_holm``); ``bounds`` False: the tests and the rows without one only."""
    tested = frame["tested"].to_numpy(bool)
    tests = [t for t in dict.fromkeys(frame.loc[tested, "test"]) if t]
    out = []
    if tests:
        out.append("Read **p**: the p-value of the valid test of each row, "
                   + "; ".join(f"“{md(t)}”" for t in tests) + ".")
    invalid = tested & frame["p"].isna().to_numpy()
    if invalid.any():
        why = [str(n).split("; ")[-1] for n in frame.loc[invalid, "note"] if str(n)]
        out.append(f"No valid test (p —) on {invalid.sum()} tested {rows}(s): "
                   + "; ".join(md(w) for w in dict.fromkeys(why)) + ".")
    if bounds and "p_min" in frame and tested.any():
        smallest = float(np.nanmax(frame.loc[tested, "p_min"].to_numpy(float)))
        if smallest >= ALPHA:
            out.append(f"**Resolution:** this permutation design cannot reach p below "
                       f"{smallest:.3g} whatever the data (its relabellings are too few), so no "
                       f"row can be significant at {ALPHA:g}; more clusters or units are "
                       "needed for a test.")
    if bounds and "p_holm" in frame and tested.sum() > 1:
        out.append(f"{int(tested.sum())} {rows}s were tested: p_holm is p adjusted for them "
                   "by Holm's method, for a claim about any of them.")
    return out


def level_sentence(result, unit_cols: str, counts: str) -> str:
    """At which level the units are independent."""
    if result.level is None:
        return (f"Level: each unit ({unit_cols}) is one independent observation "
                f"({counts}).")
    return (f"Level: the values of {md(result.level)} are the independent observations "
            f"({counts}); the units ({unit_cols}) within one are not independent, so every "
            f"p-value that takes units as independent (p_t, p_U, p_F, p_H, in stats.csv) "
            "overstates the evidence and is not a test here.")


@VIEWS.register(views.COMPARE, MARKDOWN)
def compare_lines(analysis) -> list:
    """The comparison section: what was tested, at which level, and what is undefined."""
    result = analysis.result(Comparison, ClusteredComparison)
    compare, model, by = result.table, analysis.model, result.by
    a, b = (md(g) for g in result.groups)
    unit_cols = " × ".join(md(c) for c in model.acc.params["units"])
    cluster = result.level
    counts = (f"{int(compare['n_a'].iloc[0]):,} units in {a}, {int(compare['n_b'].iloc[0]):,} "
              f"in {b}")
    if cluster is not None:
        counts = (f"{int(compare['clusters_a'].iloc[0]):,} {md(cluster)} values in {a}, "
                  f"{int(compare['clusters_b'].iloc[0]):,} in {b}; " + counts)
    built = built_rows(compare)
    out = [f"What was tested: per dimension, whether {a} and {b} differ in mean position "
           f"(mean_diff = mean_b − mean_a, with its 95 % interval; Cohen's d, pooled standard "
           f"deviation, with its large-sample interval). Signed figures run from {a} to {b}.",
           level_sentence(result, unit_cols, counts)]
    out += reading_lines(compare)
    if built:
        out.append(f"{_names(built)} {'is' if len(built) == 1 else 'are'} built from these "
                   "two groups: Welch's t and the rank-sum test (p_t, p_U) take the axis as "
                   "given and are not tests there; mean_diff, d and their intervals describe "
                   "the separation the rotation found and overstate it.")
    elif cluster is None:
        out.append("The dimensions are not built from these groups: Welch's t (p) and the "
                   "Wilcoxon rank-sum test (p_U, in stats.csv) are both valid.")
    if cluster is not None:
        out.append(f"With {md(cluster)}, mean_diff's interval is on the {md(cluster)} means; "
                   "the mixed model (lmm_estimate, its interval on the between-cluster df, in "
                   "stats.csv) is the effect estimate at that level.")
    for col, n in ([] if cluster is not None else result.constant_within):
        out.append(f"**Caution:** {md(by)} is constant within {md(col)} ({n} values among "
                   f"these units): the units of one {md(col)} share their group and are not "
                   f"independent, so these p-values overstate the evidence; the groups were "
                   f"formed at the level of {md(col)} (--cluster {md(col)} tests at it).")
    out += untested_lines(compare, "these two groups")
    if (compare[["n_a", "n_b"]] < 2).any().any():
        out.append("A group of one unit has no spread: t, its p-value and Cohen's d are "
                   "undefined (—).")
    shown = compare[[c for c in ("n_a", "n_b", "mean_a", "mean_b", "mean_diff", "diff_lower",
                                 "diff_upper", "cohens_d", "d_lower", "d_upper", "p", "p_holm")
                     if c in compare]]
    return [f"## {md(by)}: {a} vs {b}", ""] + paragraphs(out) + [table(shown), ""]


def built_rows(frame: pd.DataFrame) -> list:
    """The tested rows whose axis the rotation built from the compared labels."""
    tested = frame["tested"].to_numpy(bool)
    notes = frame["note"].astype(str)
    return [d for d, t, n in zip(frame.index, tested, notes) if t and " built from " in n]


@VIEWS.register(views.OMNIBUS, MARKDOWN)
def omnibus_lines(analysis) -> list:
    """The omnibus section: one test over every group per dimension."""
    result = analysis.result(Omnibus)
    frame, by, cluster = result.table, result.by, result.level
    names = _names(result.groups)
    unit_cols = " × ".join(md(c) for c in analysis.model.acc.params["units"])
    counts = f"{int(frame['n'].iloc[0]):,} units"
    if cluster is not None:
        among = analysis.model.units[by].isin(list(result.groups))
        counts = (f"{analysis.model.units.loc[among, cluster].nunique():,} {md(cluster)} "
                  f"values; " + counts)
    out = [f"What was tested: per dimension, whether the {len(result.groups)} groups of "
           f"{md(by)} ({names}) differ in mean position: Welch's F (no equal variances "
           "assumed) and the Kruskal–Wallis rank test (H, effect size ε² = H / (n − 1)).",
           level_sentence(result, unit_cols, counts)]
    out += reading_lines(frame)
    built = built_rows(frame)
    if built:
        out.append(f"{_names(built)} {'is' if len(built) == 1 else 'are'} built from these "
                   "groups: Welch's F and the Kruskal–Wallis test (p_F, p_H) take the axes as "
                   "given and are not tests there.")
    if cluster is not None:
        out.append(f"The mixed model (lmm_chi2, its F on the between-cluster df and lmm_p, in "
                   f"stats.csv) fits a random intercept per {md(cluster)}.")
    for col, n in result.constant_within:
        out.append(f"**Caution:** {md(by)} is constant within {md(col)} ({n} values): units "
                   f"are not independent; --cluster {md(col)} tests at that level.")
    out += untested_lines(frame, "these groups")
    shown = frame[[c for c in ("k", "n", "F", "df1", "df2", "H", "epsilon_sq", "p", "p_holm")
                   if c in frame]]
    return [f"## {md(by)}: every group", ""] + paragraphs(out) + [table(shown), ""]


def untested_lines(frame, groups: str) -> list:
    untested = list(frame.index[~frame["tested"].to_numpy(bool)])
    if not untested:
        return []
    return [f"Not tested: {_names(untested)}. The rotation spans every difference of the "
            f"means of {groups} on the dimensions before, so the means are equal there by "
            "construction (—)."]


@VIEWS.register(views.PAIRWISE, MARKDOWN)
def pairwise_lines(analysis) -> list:
    """The pairwise section: every pair of groups, p-values adjusted within a dimension."""
    result = analysis.result(Pairwise)
    frame, by, cluster = result.table, result.by, result.level
    tested = frame["tested"].to_numpy(bool)
    out = ["What was tested: every pair of groups (a vs b), per dimension, as in a two-group "
           "comparison (signed figures from a to b). p is the valid test of the pair, "
           "adjusted for the number of pairs by Holm's method within each dimension."
           + (f" Level: the values of {md(cluster)} (each pair tested by relabelling them)."
              if cluster else "")]
    out += reading_lines(frame.set_index(["dimension", "group_a", "group_b"]), "row", False)
    if "p_min" in frame and tested.any():
        pairs = len(frame.drop_duplicates(["group_a", "group_b"]))
        smallest = float(np.nanmax(frame.loc[tested, "p_min"].to_numpy(float)))
        if min(1.0, smallest * pairs) >= ALPHA:
            out.append(f"**Resolution:** a pair's permutation test cannot reach p below "
                       f"{smallest:.3g}, so after Holm's adjustment over {pairs} pairs no pair "
                       f"can reach p below {ALPHA:g} whatever the data.")
    out.append("Pairs not tested (—) have equal means by construction of the rotation.")
    shown = frame[[c for c in ("dimension", "group_a", "group_b", "n_a", "n_b", "mean_diff",
                               "cohens_d", "p") if c in frame]]
    return [f"## {md(by)}: pairs", ""] + paragraphs(out) + [table(shown, index=False), ""]


@VIEWS.register(views.PAIRED, MARKDOWN)
def paired_lines(analysis) -> list:
    """The paired comparison section."""
    result = analysis.result(PairedComparison)
    frame, by = result.table, md(result.by)
    pair = md(analysis.pair)
    a, b = (md(g) for g in result.groups)
    unit_cols = " × ".join(md(c) for c in analysis.model.acc.params["units"])
    counts = f"{int(frame['n_pairs'].iloc[0]):,} pairs"
    out = [f"What was tested: per dimension, whether {by} = {b} lies elsewhere than {by} = "
           f"{a} within pairs matched by {pair} (the mean of the differences {b} − {a}, with "
           "its 95 % interval; d_z = mean difference / its standard deviation, with its "
           "large-sample interval); units without a partner are left out.",
           f"Level: each {pair} is one independent observation ({counts})."
           if result.level == analysis.pair else
           level_sentence(result, unit_cols, counts)
           + " Whole clusters of pairs are flipped together."]
    out += reading_lines(frame)
    built = built_rows(frame)
    if built:
        out.append(f"{_names(built)} {'is' if len(built) == 1 else 'are'} built from these "
                   "two groups: the paired t and signed-rank tests (p_t, p_W) take the axis "
                   "as given and are not tests there.")
    out += untested_lines(frame, "these two groups")
    shown = frame[[c for c in ("n_pairs", "mean_a", "mean_b", "mean_diff", "diff_lower",
                               "diff_upper", "d_z", "d_lower", "d_upper", "p", "p_holm")
                   if c in frame]]
    return [f"## {by}: {a} vs {b}, paired by {pair}", ""] + paragraphs(out) + [table(shown), ""]


@VIEWS.register(views.CONNECTIONS, MARKDOWN)
def connection_lines(analysis) -> list:
    """Which connections differ between the two groups, with their q-values."""
    result = analysis.result(ConnectionTests)
    frame = result.table
    a, b = (md(g) for g in result.groups)
    tested = frame["tested"].to_numpy(bool)
    found = frame[tested & (frame["q"] < ALPHA).to_numpy()].sort_values("q", kind="stable")
    tests = [t for t in dict.fromkeys(frame.loc[tested, "test"]) if t]
    out = [f"Every connection's difference of the mean normalized weights, {b} − {a}, with "
           f"its 95 % interval, tested by {'; '.join(md(t) for t in tests) or 'no test'} "
           f"(all {int(tested.sum()):,} connections scored on the same relabellings; every "
           "row is in tables/connections.csv). "
           + (f"{len(found):,} connection(s) differ at q below {ALPHA:g}"
              + (" (the 12 of smallest q below)" if len(found) > 12 else "") + ":"
              if len(found) else f"No connection differs at q below {ALPHA:g}.")]
    shown = [] if not len(found) else [table(found.head(12)[["mean_a", "mean_b", "difference",
                                                             "diff_lower", "diff_upper", "p",
                                                             "q"]]), ""]
    return [f"## {md(result.by)}: connections that differ", ""] \
        + [part for line in out for part in (line, "")] + shown


@VIEWS.register(views.SENSITIVITY, MARKDOWN)
def sensitivity_lines(analysis) -> list:
    """Window sensitivity: the model and the comparison at other window lengths."""
    frame = analysis.result(WindowSensitivity).table
    compared = "p" in frame
    out = ["The model refitted at each window length (the run's own window the reference), "
           + ("the comparison run again with the same seed; " if compared else "")
           + "points_agreement and nodes_agreement are the Procrustes correlations of the "
             "units' points and the node positions with the reference window's, "
             "loadings_correlation the |correlation| of the loadings (all of it in "
             "tables/sensitivity.csv)."]
    if compared:
        out.append(sensitivity_sentence(frame))
    shown = frame[frame["dimension"] == "d1"].drop(columns=["test", "dimension"],
                                                    errors="ignore")
    return ["## Window sensitivity (d1)", ""] + [part for line in out for part in (line, "")] \
        + [table(shown, index=False), ""]


@VIEWS.register(views.REGRESSION, MARKDOWN)
def regress_lines(analysis) -> list:
    """The regression section."""
    result = analysis.result(Regression)
    frame = result.table
    how = (f"a linear mixed model with a random intercept per {md(result.level)} (REML; "
           "statistic z, referred to t on the between-cluster degrees of freedom)"
           if result.level else "ordinary least squares (statistic t)")
    n, left = int(frame["n"].iloc[0]), int(frame["n_left_out"].iloc[0])
    out = [f"What was tested: each dimension's points regressed on {md(result.formula)} by "
           f"{how}, with 95 % confidence intervals; text columns are compared with their first "
           f"level. Level: " + (f"the values of {md(result.level)}" if result.level else
                               "each unit is one observation")
           + f" ({n:,} units" + (f"; {left:,} left out for a missing attribute" if left else "")
           + ")."]
    out += reading_lines(frame.set_index(["dimension", "term"]), "row", False)
    if frame["note"].astype(str).str.contains("built from").any():
        out.append("A term of a column the rotation is built from takes the axes as given in "
                   "p_t; its valid test is Freedman–Lane's permutation, which refits the "
                   "rotation" + (" (without clusters only: with them such rows are "
                                 "descriptive)" if result.level else "") + ".")
    shown = frame[[c for c in ("dimension", "term", "estimate", "std_error", "ci_lower",
                               "ci_upper", "p") if c in frame]]
    return ["## Regression", ""] + paragraphs(out) + [table(shown, index=False), ""]


@VIEWS.register(views.TRAJECTORIES, MARKDOWN)
def trajectory_section(analysis) -> list:
    """The trajectory section of an analysis."""
    return trajectory_lines(analysis.result(TrajectoryResult).table)


def trajectory_lines(traj) -> list:
    """The trajectory section: the order of the steps, the means, the curves and the lags
    (a lead or lag stated only where its permutation test found one)."""
    alpha, edge_note = traj.LAG_ALPHA, traj.EDGE_NOTE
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
        out += ["Fitted curves: the degree of least leave-one-out error where degrees were "
                "compared (degree_by says how each degree came about; with two steps or one "
                "no fit is compared, and cv_error and aic are empty):", "",
                table(traj.fits, index=False), ""]
    if len(traj.distances):
        tests = [t for t in traj.distances["lag_test"] if t != "none"]
        tested = (f"A lead or lag is stated only when the best lag improves on lag 0 (a "
                  f"smaller mean distance) more than chance: p < {alpha:g} by "
                  f"{md(tests[0])} (each unit's points given its own steps in random order, "
                  "the group means and the sweep computed again)." if tests else
                  "No lag was tested, so no lead or lag is stated.")
        out.append(f"Lags: a group's mean at step s is paired with the other's at step s − lag; "
                   f"a lag (0 included) is a candidate when it rests on at least "
                   f"{MIN_LAG_PAIRS} such pairs and on half the time steps or more, and the best "
                   f"lag is the candidate of smallest mean distance. {tested}")
    for r in traj.distances.itertuples():
        group_a, group_b = md(r.group_a), md(r.group_b)
        lag = 0 if np.isnan(r.best_lag) else int(r.best_lag)
        if not (lag and r.lag_p < alpha):
            out.append(f"- {group_a} vs {group_b}: mean distance between the curves "
                       f"{r.distance:.3f}; lag: {md(r.lag_note)}")
            continue
        lead = (f"{group_a} follows {group_b} by {lag} step(s)" if lag > 0
                else f"{group_b} follows {group_a} by {-lag} step(s)")
        edge = f"; {edge_note}" if edge_note in r.lag_note else ""
        out.append(f"- {group_a} vs {group_b}: mean distance between the curves "
                   f"{r.distance:.3f}; best lag: {lead}, resting on {r.lag_pairs} pairs of "
                   f"steps (mean distance {r.lag_distance:.3f} between the lagged curves; "
                   f"p = {format_p(r.lag_p)}){edge}")
    return out + [""]
