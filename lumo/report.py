"""The Markdown report of an analysis: what was run, on what, and what came out."""
from __future__ import annotations

import datetime as _dt
from typing import Optional

import numpy as np
import pandas as pd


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


def write_report(path, *, command: str, source: str, acc, model, nest, n_conversations: int,
                 compare: Optional[pd.DataFrame], compare_spec, intervals, traj, files: list):
    p = acc.params
    window = ("the whole conversation so far" if p["window"] is None
              else f"{p['window']} lines (the line and the {p['window'] - 1} before it)")
    how = {"window": f"moving window of {window}",
           "pooled": f"per-line co-occurrences pooled over {window}"
                     + (", weighted linearly" if p["weighted"] else ""),
           "ema": f"per-line co-occurrences smoothed by an EMA with alpha = {p['alpha']}"}[p["model"]]
    lines_per_unit = acc.line_counts
    out = [f"# ZORVA analysis of {source}", "",
           f"Run {_dt.datetime.now().strftime('%Y-%m-%d %H:%M')} with lumo {_version()}:", "",
           "```", command, "```", "",
           "## Data", "",
           f"- {acc.n_lines:,} coded lines in {n_conversations:,} conversations "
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
    if model.rotation == "svd":
        rot = "singular value decomposition of the centred networks"
    else:
        col, a, b = model.rotation
        rot = (f"d1 runs from the mean network of {col} = {a} to that of {col} = {b}; "
               "further dimensions by SVD of the rest")
    out += ["## Projection", "", f"Networks normalized to unit length and centred; {rot}.", ""]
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
    if compare is not None:
        col, a, b = compare_spec
        out += [f"## {col}: {a} vs {b}", "",
                "Welch's t-test (t, df, p_t, Cohen's d) and the Wilcoxon rank-sum test "
                "(U, p_U, rank-biserial r)"
                + (", with a permutation test (p_perm)" if "p_perm" in compare else "") + ".", "",
                table(compare, index=False), ""]
    if intervals is not None:
        out += ["## Group means", "", "Mean, 95 % confidence interval and outlier fence "
                "(± 1.5 IQR) per group and dimension.", "", table(intervals), ""]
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
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("\n".join(out))


def _version() -> str:
    from . import __version__
    return __version__
