#!/usr/bin/env python3
"""Peak memory of `lumo analyze` (its excerpt pass included) per accumulation model.

    .venv/bin/python -P bench/report_memory.py                 # 10⁶ lines × 12 codes, 200 codes
    .venv/bin/python -P bench/report_memory.py --huge          # also 10⁷ lines × 12 codes (long)
    .venv/bin/python -P bench/report_memory.py --models ema --lines 200000

Data, written once as Parquet by a helper process:

  * N lines × 12 codes (bench/accumulate.py's generator: each code present
    with probability 0.2, 10,000 units in two groups, 50,000 interleaved
    conversations);
  * 50,000 lines × 200 codes (19,900 connections; each code present with
    probability 0.03, 100 units in two groups, 250 conversations of about 200
    lines, as bench/whole.py's many-codes case).

Each run is a fresh `lumo analyze FILE … --compare group A B` for the window,
pooled, EMA and directed models (default windows), started by this process,
which never holds the tables: a child's peak resident size as the kernel
reports it (``os.wait4``'s ``ru_maxrss``, the largest of the process and the
figure-drawing child it forks) would otherwise start from this process's own.
A run is given at most ``--limit-gb`` of address space (``RLIMIT_AS``), so a
run that would take the machine down fails instead; it is shown as "failed".
"""
from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = {"window": [], "pooled": ["--model", "pooled"], "ema": ["--model", "ema"],
          "directed": ["--directed"]}

# Made in a helper process (see the module's docstring). argv: kind, lines, path.
MAKE = r"""
import sys
import numpy as np, pandas as pd
sys.path.insert(0, sys.argv[4])
kind, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "many":
    rng = np.random.default_rng(7)
    codes = [f"c{j}" for j in range(200)]
    frame = pd.DataFrame((rng.random((n, 200)) < 0.03).astype(np.uint8), columns=codes)
    frame.insert(0, "conversation", np.sort(rng.integers(0, n // 200, n)))
    frame.insert(0, "speaker", rng.integers(0, 100, n))
else:
    from accumulate import make_lines
    frame = make_lines(n, n_units=10_000)
frame.insert(0, "group", np.where(frame["speaker"].to_numpy() % 2 == 0, "A", "B"))
frame.to_parquet(path)
print(" ".join(c for c in frame.columns if c not in ("group", "speaker", "conversation")))
"""

LUMO = ("import sys; from lumo.cli.console import main; "
        "sys.argv = ['lumo', 'analyze', *sys.argv[1:]]; sys.exit(main())")


def make(folder: str, kind: str, n_lines: int) -> tuple:
    """(path, codes) of one generated table."""
    path = os.path.join(folder, f"{kind}-{n_lines}.parquet")
    done = subprocess.run([sys.executable, "-P", "-c", MAKE, kind, str(n_lines), path, HERE],
                          capture_output=True, text=True, check=True)
    return path, done.stdout.split()


def peak(path: str, codes: list, model: str, out: str, limit_gb: float) -> tuple:
    """(peak MB or None when the run failed, wall seconds) of one `lumo analyze`."""
    args = [path, "--units", "speaker", "--conversation", "conversation", "--codes", *codes,
            "--compare", "group", "A", "B", *MODELS[model], "--quiet", "--out", out]
    limit = int(limit_gb * 2**30)

    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    started = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-P", "-c", LUMO, *args], preexec_fn=bounded,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.stderr.close()
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status):
        sys.stderr.write(f"{model} on {os.path.basename(path)} failed: "
                         f"{err.decode(errors='replace')[-300:]}\n")
        return None, wall
    return usage.ru_maxrss / 1024, wall


def measure(cases: list, models: list, limit_gb: float) -> list:
    """Rows (data, model, peak MB or None, seconds)."""
    rows = []
    with tempfile.TemporaryDirectory(prefix="lumo-report-memory-") as folder:
        for label, kind, n_lines in cases:
            path, codes = make(folder, kind, n_lines)
            for model in models:
                mb, wall = peak(path, codes, model, os.path.join(folder, f"out-{model}"),
                                limit_gb)
                rows.append((label, model, mb, wall))
            os.remove(path)
    return rows


def report(rows: list) -> str:
    out = [f"{'data':<28} {'model':<9} {'peak MB':>9} {'wall':>8}"]
    for label, model, mb, wall in rows:
        shown = "failed" if mb is None else f"{mb:,.0f}"
        out.append(f"{label:<28} {model:<9} {shown:>9} {wall:7.1f}s")
    return "\n".join(out)


def run(argv=None) -> str:
    """The table for these command-line arguments."""
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=1_000_000,
                    help="lines of the 12-code table (default 1,000,000)")
    ap.add_argument("--many-lines", type=int, default=50_000,
                    help="lines of the 200-code table (default 50,000; 0: leave it out)")
    ap.add_argument("--huge", action="store_true",
                    help="also 10,000,000 lines × 12 codes (minutes per model)")
    ap.add_argument("--models", nargs="+", choices=list(MODELS), default=list(MODELS))
    ap.add_argument("--limit-gb", type=float, default=10.0,
                    help="address space allowed to one run (default 10 GB)")
    opts = ap.parse_args(argv)
    cases = [(f"{opts.lines:,} lines × 12 codes", "twelve", opts.lines)]
    if opts.many_lines:
        cases.append((f"{opts.many_lines:,} lines × 200 codes", "many", opts.many_lines))
    if opts.huge:
        cases.append(("10,000,000 lines × 12 codes", "twelve", 10_000_000))
    return report(measure(cases, opts.models, opts.limit_gb))


if __name__ == "__main__":
    print(run())
