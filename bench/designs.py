#!/usr/bin/env python3
"""Study designs: the k-group statistics and cluster-level permutations against their
time targets.

    .venv/bin/python -P bench/designs.py            # every measurement
    .venv/bin/python -P bench/designs.py --quick    # fewer repetitions, no Dask cluster

Data: coded lines of 2,000 speakers (8 lines each, 10 codes) in 40 teams, the
teams given to 4 or 5 conditions. Measured (medians of the repetitions):

  * ``model.omnibus`` and ``model.pairwise`` on 2,000 units × 5 groups × 2
    dimensions, together (target ≤ 50 ms);
  * ``model.compare(..., cluster="team", permutations=2000)`` of 2 of the 4
    conditions with a means rotation of all 4 groups, refitted on every
    relabelling of the teams (target ≤ 10 s in this process), and the same on
    a LocalCluster of 2 worker processes started beforehand (target ≤ 0.6 of
    the time here), checked to give the same p-values;
  * the default permutation tests of a means rotation of the 5 groups:
    ``model.omnibus`` and ``model.pairwise`` with ``permutations`` not given
    (1,999 relabellings of the units, the rotation refitted on each; target
    ≤ 10 s together);
  * every one of the 12,870 relabellings of 8 vs 8 teams, enumerated
    (target ≤ 5 s);
  * ``model.connection_tests`` with 2,000 relabellings of 2,000 units, on
    2,016 connections (64 codes; target ≤ 10 s);
  * what the default permutation test adds to ``lumo analyze`` of the sample
    with ``--compare class 'Class A' 'Class B' --time session`` (the analysis
    with ``permutations=0`` against without; target ≤ 1 s).
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

import lumo

CODES = [f"c{i}" for i in range(10)]
UNITS = 2_000
TEAMS = 40
STATS_TARGET = 0.050
PERM_TARGET = 10.0
CLUSTER_SHARE = 0.6
PERMUTATIONS = 2_000
DEFAULT_TARGET = 10.0
EXACT_TARGET = 5.0
SAMPLE_TARGET = 1.0
CONNECTIONS_TARGET = 10.0


def make_lines(conditions: int, units: int = UNITS, lines: int = 8, seed: int = 3):
    """Coded lines of ``units`` speakers in :data:`TEAMS` teams; team t has condition
    t mod ``conditions``, which shifts the rates of the first codes."""
    rng = np.random.default_rng(seed)
    speaker = np.repeat(np.arange(units), lines)
    team = speaker % TEAMS
    cond = team % conditions
    rates = 0.25 + 0.05 * np.outer(cond, np.r_[np.ones(3), np.zeros(len(CODES) - 3)])
    values = (rng.random((len(speaker), len(CODES))) < rates).astype(np.int64)
    frame = pd.DataFrame(values, columns=CODES)
    frame.insert(0, "condition", np.array([f"k{c}" for c in range(conditions)])[cond])
    frame.insert(1, "team", team)
    frame.insert(2, "speaker", speaker)
    frame.insert(3, "talk", speaker)
    return frame


def median_time(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def quiet(fn):
    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return fn()
    return run


def measure(quick: bool = False) -> tuple:
    """Run every measurement; return (report text, figures, targets missed)."""
    fig: dict = {}
    acc5 = lumo.accumulate(make_lines(5), units=["team", "speaker"], conversation="talk",
                           codes=CODES)
    m5 = lumo.Model(acc5, dims=2)
    k_groups = quiet(lambda: (m5.omnibus("condition"), m5.pairwise("condition")))
    k_groups()
    fig["stats"] = median_time(k_groups, 5 if quick else 21)

    m5means = lumo.Model(acc5, dims=2, rotation=lumo.MeansRotation("condition"))
    default = quiet(lambda: (m5means.omnibus("condition", seed=1),
                             m5means.pairwise("condition", seed=1)))
    fig["default"] = median_time(default, 1 if quick else 3)

    lines = make_lines(2, units=320)
    lines["team"] = lines["speaker"] % 16
    lines["condition"] = np.where(lines["team"] % 2, "k1", "k0")
    acc16 = lumo.accumulate(lines, units=["team", "speaker"], conversation="talk", codes=CODES)
    m16 = lumo.Model(acc16, dims=2, rotation=lumo.MeansRotation("condition", ["k0", "k1"]))
    exact = quiet(lambda: m16.compare("condition", "k0", "k1", cluster="team",
                                      permutations=12_870))
    fig["exact_test"] = exact()["test"].iloc[0]
    fig["exact"] = median_time(exact, 1 if quick else 3)

    rng = np.random.default_rng(1)
    many = [f"c{i}" for i in range(64)]
    speaker = np.repeat(np.arange(UNITS), 12)
    wide = pd.DataFrame((rng.random((len(speaker), len(many))) < 0.2).astype(np.int64),
                        columns=many)
    wide["speaker"], wide["talk"] = speaker, speaker
    wide["group"] = np.where(speaker % 2, "b", "a")
    m64 = lumo.Model(lumo.accumulate(wide, units="speaker", conversation="talk", codes=many),
                     dims=2)
    fig["connections"] = median_time(quiet(lambda: m64.connection_tests(
        "group", "a", "b", permutations=2_000, seed=1)), 1 if quick else 3)

    from lumo.cli.analysis import run_analysis
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples",
                          "sample_discourse.csv")
    codes = ["Question", "Hypothesis", "Data", "Graph", "Evidence", "Claim", "Agreement",
             "Challenge", "Revision", "Summary"]

    def analysis(permutations):
        return quiet(lambda: run_analysis(
            sample, "", units=["class", "student"], conversation=["conversation"], codes=codes,
            window=4, model="window", alpha=0.1, weighted=False, dims=2,
            compare=["class", "Class A", "Class B"], time="session",
            permutations=permutations, seed=1))

    fig["sample_without"] = median_time(analysis(0), 3 if quick else 7)
    fig["sample_with"] = median_time(analysis(None), 3 if quick else 7)

    acc4 = lumo.accumulate(make_lines(4), units=["team", "speaker"], conversation="talk",
                           codes=CODES)
    m4 = lumo.Model(acc4, dims=2, rotation=lumo.MeansRotation("condition"))
    perm = quiet(lambda: m4.compare("condition", "k0", "k1", cluster="team",
                                    permutations=PERMUTATIONS, seed=1))
    here = perm()
    fig["perm"] = median_time(perm, 1 if quick else 3)
    if not quick:
        import distributed
        # Starting worker processes writes their environment (MALLOC_TRIM_THRESHOLD_,
        # one BLAS thread, ...) into this process's os.environ and leaves it there;
        # the processes the later sections start must not inherit it.
        environ = dict(os.environ)
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None, host="127.0.0.1")
        client = distributed.Client(cluster, set_as_default=False)
        try:
            on = quiet(lambda: m4.compare("condition", "k0", "k1", cluster="team",
                                          permutations=PERMUTATIONS, seed=1, client=client))
            there = on()                      # the workers import lumo once
            fig["same"] = bool(np.array_equal(there["p_perm"], here["p_perm"],
                                              equal_nan=True))
            fig["perm_cluster"] = median_time(on, 3)
            fig["load"] = os.getloadavg()[0]
        finally:
            client.close()
            cluster.close()
            os.environ.clear()
            os.environ.update(environ)
    return report(fig)


def report(fig: dict) -> tuple:
    rows, missed = [], []

    def row(label, seconds, target, shown):
        ok = seconds <= target
        rows.append(f"{label:<66} {seconds * 1e3:>10.1f} ms   {shown:<14} "
                    f"{'ok' if ok else 'MISS'}")
        if not ok:
            missed.append(f"{label}: {seconds * 1e3:.1f} ms, target {shown}")

    row("omnibus + pairwise, 2,000 units × 5 groups × 2 dims", fig["stats"], STATS_TARGET,
        "≤ 50 ms")
    row("2,000 cluster permutations (40 teams), refitted 4-group means rotation",
        fig["perm"], PERM_TARGET, "≤ 10 s")
    row("default permutations: omnibus + pairwise, 2,000 units × 5 groups, refitted",
        fig["default"], DEFAULT_TARGET, "≤ 10 s")
    row("every relabelling of 8 vs 8 teams (12,870), refitted", fig["exact"], EXACT_TARGET,
        "≤ 5 s")
    rows.append(f"  {fig['exact_test']}")
    row("connection tests: 2,000 relabellings × 2,016 connections × 2,000 units",
        fig["connections"], CONNECTIONS_TARGET, "≤ 10 s")
    row("lumo analyze of the sample: what the default permutation test adds",
        fig["sample_with"] - fig["sample_without"], SAMPLE_TARGET, "≤ 1 s")
    if "perm_cluster" in fig:
        limit = CLUSTER_SHARE * fig["perm"]
        row("  the same on a LocalCluster of 2 workers", fig["perm_cluster"], limit,
            f"≤ {limit * 1e3:.0f} ms")
        rows.append(f"  {'ratio cluster / here':<64} {fig['perm_cluster'] / fig['perm']:>13.2f}"
                    f"      ≤ {CLUSTER_SHARE}; p_perm identical: {fig['same']}")
        # Two workers need two free cores: the load average says whether they had them.
        rows.append(f"  load average of the machine (1 min) after the run: {fig['load']:.1f} "
                    f"on {os.cpu_count()} cores")
        if not fig["same"]:
            missed.append("cluster permutations: p_perm differs on the cluster")
    return "\n".join(rows), fig, missed


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer repetitions, no Dask cluster")
    opts = ap.parse_args(argv)
    text, _, missed = measure(opts.quick)
    print(text)
    if missed:
        print("targets missed:\n" + "\n".join("  " + m for m in missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
