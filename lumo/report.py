"""The Markdown report of an analysis: what was run, on what, and what came out."""
from __future__ import annotations

import datetime as _dt
import os

import numpy as np
import pandas as pd

from ._version import __version__
from .engine import MODELS


def _fmt(v) -> str:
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
    return str(v)


def table(frame: pd.DataFrame, index: bool = True) -> str:
    """A DataFrame as a Markdown table (numbers to 3 decimals or 3 significant digits)."""
    f = frame.reset_index() if index else frame
    head = "| " + " | ".join(str(c) for c in f.columns) + " |"
    rule = "|" + "|".join("---" for _ in f.columns) + "|"
    body = ["| " + " | ".join(_fmt(v) for v in row) + " |" for row in f.itertuples(index=False)]
    return "\n".join([head, rule, *body])


def render_report(analysis, files: list) -> str:
    """The Markdown report of an :class:`lumo.analysis.Analysis` that wrote ``files``."""
    acc, model, nest = analysis.acc, analysis.model, analysis.nest
    p = acc.params
    how = MODELS[p["model"]].describe(p)
    lines_per_unit = acc.line_counts
    out = [f"# ZORVA analysis of {os.path.basename(analysis.source)}", "",
           f"Run {_dt.datetime.now().strftime('%Y-%m-%d %H:%M')} with lumo {__version__}:", "",
           "```", analysis.command, "```", "",
           "## Data", "",
           f"- {acc.n_lines:,} coded lines in {analysis.n_conversations:,} conversations "
           f"({', '.join(p['conversation'])})",
           f"- {len(acc.networks):,} units ({', '.join(p['units'])}); lines per unit: "
           f"{lines_per_unit.min():,} to {lines_per_unit.max():,} "
           f"(median {lines_per_unit.median():g})",
           f"- {len(acc.codes)} codes → {acc.networks.shape[1]} connections: "
           + ", ".join(acc.codes),
           f"- accumulation: {how}, within conversations", ""]
    out += ["## Nested and duplicate codes", ""]
    if len(nest.pairs):
        out += [f"- {r.sub} ⊂ {r.parent}: {r.containment:.0%} of the lines with {r.sub} "
                f"also carry {r.parent}" for r in nest.pairs.itertuples()]
    else:
        out.append("- no nested code pairs")
    out += [f"- duplicates: {r.code_a} = {r.code_b}" for r in nest.duplicates.itertuples()] \
        or ["- no duplicate codes"]
    out.append("")
    out += ["## Projection", "",
            f"Networks normalized to unit length and centred; {model.rotation.describe()}.", ""]
    summary = pd.DataFrame({"variance explained": model.variance_explained,
                            "fit (Pearson)": model.fit["pearson"],
                            "fit (Spearman)": model.fit["spearman"]})
    summary.index.name = "dimension"
    out += [table(summary), "",
            "Fit: correlation of the units' points with their network centroids at the node "
            "positions (1 = the network pictures and the points agree).", ""]
    out += ["Strongest loadings:", ""]
    for d in model.loadings.columns:
        col = model.loadings[d]
        top = col.reindex(col.abs().sort_values(ascending=False).index[:4])
        out.append(f"- {d}: " + ", ".join(f"{name} ({v:+.2f})" for name, v in top.items()))
    out.append("")
    compare = analysis.compare
    if compare is not None:
        a, b = analysis.groups
        out += [f"## {analysis.by}: {a} vs {b}", "",
                "Welch's t-test (t, df, p_t, Cohen's d) and the Wilcoxon rank-sum test "
                "(U, p_U, rank-biserial r)"
                + (", with a permutation test (p_perm)" if "p_perm" in compare else "") + ".", "",
                table(compare), ""]
    if analysis.intervals is not None:
        out += ["## Group means", "", "Mean, 95 % confidence interval and outlier fence "
                "(± 1.5 IQR) per group and dimension.", "", table(analysis.intervals), ""]
    traj = analysis.traj
    if traj is not None:
        out += [f"## Trajectories over {traj.time}", "",
                table(traj.means.drop(columns=["t"])), ""]
        if len(traj.fits):
            out += ["Fitted curves (degree chosen by leave-one-out error):", "",
                    table(traj.fits, index=False), ""]
        for r in traj.distances.itertuples():
            if r.best_lag > 0:
                lead = f"{r.group_a} follows {r.group_b} by {r.best_lag} step(s)"
            elif r.best_lag < 0:
                lead = f"{r.group_b} follows {r.group_a} by {-r.best_lag} step(s)"
            else:
                lead = f"{r.group_a} and {r.group_b} move in step"
            out.append(f"- {r.group_a} vs {r.group_b}: mean distance between the curves "
                       f"{r.distance:.3f}; best lag: {lead} (distance {r.lag_distance:.3f} "
                       f"at that lag)")
        out.append("")
    out += ["## Files", ""] + [f"- `{f}`" for f in files] + [""]
    return "\n".join(out)
