"""The interactive report's cost: report.html's size and the time the CLI spends writing it.

On the sample file, and on a generated table of many lines and units (each
line a random speaker of a random conversation, ten codes present with
probability 0.2). Run alone: ``python bench/report.py [--lines N --units U]``.
"""
from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np
import pandas as pd

import lumo
from lumo.analysis import run_analysis
from lumo.report_html import render_html

ROOT = pathlib.Path(__file__).resolve().parents[1]
CODES = ["Question", "Hypothesis", "Data", "Graph", "Evidence", "Claim", "Agreement",
         "Challenge", "Revision", "Summary"]


def generated(n_lines: int, n_units: int, seed: int = 1) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    unit = rng.integers(0, n_units, n_lines)
    frame = pd.DataFrame({"group": np.where(unit % 2, "B", "A"),
                          "student": [f"s{u:05d}" for u in unit],
                          "conversation": (np.arange(n_lines) // 400).astype(np.int64)})
    frame["student"] = frame["group"] + "-" + frame["student"]
    for code in CODES:
        frame[code] = (rng.random(n_lines) < 0.2).astype(np.int8)
    return frame


def measure(data, units, compare) -> tuple:
    """(bytes of report.html, seconds to render it) for one analysis."""
    result = run_analysis(data, "lumo analyze …", units=units, conversation=["conversation"],
                          codes=CODES, window=4, model="window", alpha=0.1, weighted=False,
                          dims=2, compare=compare)
    started = time.perf_counter()
    page = render_html(result)
    return len(page.encode("utf-8")), time.perf_counter() - started


def report(argv=None) -> str:
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--units", type=int, default=2_000)
    opts = ap.parse_args(argv)
    rows = []
    sample = lumo.read_coded(ROOT / "examples" / "sample_discourse.csv")
    size, seconds = measure(sample, ["class", "student"], ("class", "Class A", "Class B"))
    rows.append(("sample (4,800 lines, 16 units)", size, seconds, 10e6, 2.0))
    big = generated(opts.lines, opts.units)
    size, seconds = measure(big, ["group", "student"], ("group", "A", "B"))
    rows.append((f"generated ({opts.lines:,} lines, {opts.units:,} units)", size, seconds,
                 30e6, 2.0))
    out = ["| data | report.html | time to write it | target |", "|---|---|---|---|"]
    for name, size, seconds, most, slowest in rows:
        ok = "ok" if size <= most and seconds <= slowest else "MISS"
        out.append(f"| {name} | {size / 1e6:.1f} MB | {seconds:.2f} s | "
                   f"≤ {most / 1e6:.0f} MB, ≤ {slowest:g} s: {ok} |")
    return "\n".join(out)


if __name__ == "__main__":
    print(report(sys.argv[1:]))
