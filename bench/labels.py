"""Network figure bench: plot.network with its code labels at 50 to 500 codes.

    python bench/labels.py [--codes 50 100 200 300 500] [--dpi 100] [--rounds 3]

Builds a two-group model per size from synthetic coded lines (two codes a line,
each group preferring its own codes; 40 lines a code, at least 5,000; 16 units)
and times the difference network as a figure for files (``pyplot=False``),
with every connection drawn (``min_share=0``: every code to name, more than a
page-wide figure holds from about 100 codes) and at the default threshold.
Reports the best of ``--rounds`` wall times, the labels drawn and the pair
checks the placer made. Target: at most 2 s at 300 codes.
"""
from __future__ import annotations

import argparse
import time

import matplotlib
import numpy as np
import pandas as pd

import lumo
from lumo.plot import labels as labels
TARGET_S = 2.0          # at 300 codes, the whole plot.network call


def model_of(n_codes: int, seed: int = 3) -> "lumo.Model":
    rng = np.random.default_rng(seed)
    n_lines = max(5000, 40 * n_codes)
    codes = [f"Code {i:02d}" for i in range(n_codes)]
    unit = rng.integers(0, 16, n_lines)
    group = unit % 2
    prefs = rng.dirichlet(np.full(n_codes, 0.3), size=2)
    values = np.zeros((n_lines, n_codes), dtype=np.int8)
    for i in range(n_lines):
        values[i, rng.choice(n_codes, size=2, replace=False, p=prefs[group[i]])] = 1
    frame = pd.DataFrame(values, columns=codes)
    frame.insert(0, "conv", np.arange(n_lines) // 40)
    frame.insert(0, "unit", [f"u{u:02d}" for u in unit])
    frame.insert(0, "cond", [f"g{g}" for g in group])
    acc = lumo.accumulate(frame, units=["cond", "unit"], conversation="conv", codes=codes)
    return lumo.Model(acc, rotation=("cond", "g0", "g1"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--codes", type=int, nargs="+", default=[50, 100, 200, 300, 500])
    parser.add_argument("--dpi", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    matplotlib.use("Agg")
    # The placer's count of pair checks, read as each figure is drawn.
    checks: list = []
    arrange = labels.arrange

    def counted(*a, **k):
        done = arrange(*a, **k)
        checks.append(done.checks)
        return done

    labels.arrange = counted
    lumo.plot.network(model_of(12), pyplot=False)          # matplotlib loaded once, first
    print(f"| codes | threshold | plot.network (best of {args.rounds}) | labels drawn "
          "| pair checks |")
    print("|---:|---|---:|---:|---:|")
    slow = False
    for n in args.codes:
        model = model_of(n)
        for share, name in ((0.0, "none (all drawn)"), (None, "default")):
            best = np.inf
            for _ in range(args.rounds):
                checks.clear()
                with matplotlib.rc_context({"figure.dpi": args.dpi}):
                    start = time.perf_counter()
                    ax = lumo.plot.network(model, by="cond", difference=("g0", "g1"),
                                           min_share=share, pyplot=False)
                    best = min(best, time.perf_counter() - start)
                drawn = sum(text.get_text().startswith("Code") for text in ax.texts)
            slow |= n == 300 and best > TARGET_S
            print(f"| {n} | {name} | {best:.2f} s | {drawn} | {sum(checks):,} |")
    if slow:
        print(f"\n300 codes took more than the target {TARGET_S:.0f} s")
    return int(slow)


if __name__ == "__main__":
    raise SystemExit(main())
