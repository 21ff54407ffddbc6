"""Scale-out bench: accumulation of a folder of Parquet files in memory and on a
local Dask cluster, and the permutation test on 1 and 2 workers.

    python bench/scale.py [--lines N] [--files K] [--units U] [--permutations P]

Generates N coded lines (default 10,000,000; 12 codes; U units, by default
one per 5,000 lines, at least 40; one conversation per 200 lines) in K Parquet files
(default 20) in a temporary folder, with conversations running across file
boundaries. Then:

1. accumulates them in memory (pandas) and on LocalCluster(2 processes, one
   thread each), checks the two results are equal, and reports wall time and
   peak resident memory (of this process for the in-memory run; of each worker
   process, sampled every 50 ms, for the cluster run);
2. runs P permutations (default 2,000) of two two-group comparisons under a
   rotation built from groups "early" and "late": of those two groups (each
   permutation refits the first axis) and of "early" and "middle" (each
   permutation refits every axis, an SVD), in this process and on
   LocalCluster(1) and LocalCluster(2), and checks the p-values are equal.

Prints a Markdown table. Wall times are single runs on a shared machine.
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
import threading
import time

# One BLAS thread here, as Dask's worker processes have: otherwise this
# process's permutations (an SVD each) fight over the cores with themselves,
# which on a busy machine costs them twenty-fold and flatters the cluster.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import psutil  # noqa: E402

CODES = [f"c{i:02d}" for i in range(12)]
MB = 1024 ** 2


def generate(folder: str, n_lines: int, n_files: int, n_units: int, seed: int = 1) -> str:
    """Write the coded lines in n_files Parquet files; return the glob."""
    rng = np.random.default_rng(seed)
    n_conv = max(10, n_lines // 200)
    bounds = np.linspace(0, n_lines, n_files + 1).astype(np.int64)
    for i, (lo, hi) in enumerate(zip(bounds[:-1], bounds[1:])):
        line = np.arange(lo, hi)
        # Conversations open and close as the file goes on, about 60 at a
        # time, so lines of one conversation are interleaved with others' and
        # a conversation can run over into the next file.
        conversation = np.minimum(line * n_conv // n_lines + rng.integers(0, 60, len(line)),
                                  n_conv - 1)
        student = rng.integers(0, n_units, len(line))
        cohort = student % 3
        rates = np.where(cohort[:, None] < 2, 0.2, 0.2 + 0.1 * (np.arange(12) % 3 == 0))
        codes = (rng.random((len(line), len(CODES))) < rates).astype(np.int8)
        frame = pd.DataFrame(codes, columns=CODES)
        frame.insert(0, "conversation", conversation)
        frame.insert(0, "cohort", np.array(["early", "middle", "late"])[cohort])
        frame.insert(0, "student", student)
        frame.to_parquet(os.path.join(folder, f"part-{i:03d}.parquet"), index=False)
    return os.path.join(folder, "*.parquet")


class Rows(list):
    """The result rows; each is echoed to stderr as it is measured."""

    def append(self, row):
        print(" | ".join(row), file=sys.stderr, flush=True)
        super().append(row)


class PeakRSS:
    """Sample the resident memory of some processes in a thread; keep the peaks."""

    def __init__(self, pids, interval=0.05):
        self.procs = {pid: psutil.Process(pid) for pid in pids}
        self.peak = {pid: 0 for pid in pids}
        self.interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            for pid, proc in self.procs.items():
                try:
                    self.peak[pid] = max(self.peak[pid], proc.memory_info().rss)
                except psutil.Error:
                    pass
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def rss(pid=None) -> int:
    return psutil.Process(pid or os.getpid()).memory_info().rss


def cluster(n_workers: int):
    import logging
    from distributed import Client, LocalCluster
    logging.getLogger("distributed.shuffle").setLevel(logging.ERROR)   # a notice per shuffle
    c = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                     dashboard_address=None, host="127.0.0.1", memory_limit=0)
    return c, Client(c)


def report(argv=None) -> str:
    """Run the section; return its Markdown table."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--units", type=int, default=None,
                        help="number of units (default: one per 5,000 lines, at least 40)")
    parser.add_argument("--permutations", type=int, default=2000)
    parser.add_argument("--window", type=int, default=4)
    args = parser.parse_args(argv)

    import dask
    import dask.dataframe as dd
    import lumo

    rows = Rows()
    with tempfile.TemporaryDirectory(prefix="lumo-scale-") as folder:
        t0 = time.perf_counter()
        n_units = args.units or max(40, args.lines // 5000)
        pattern = generate(folder, args.lines, args.files, n_units)
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
        print(f"generated {args.lines:,} lines in {args.files} files ({size / MB:.0f} MB "
              f"Parquet) in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
        layout = dict(units="student", conversation="conversation", codes=CODES,
                    window=args.window)

        # In memory: read everything, accumulate once.
        frame = pd.concat([pd.read_parquet(p) for p in sorted(
            os.path.join(folder, f) for f in os.listdir(folder))], ignore_index=True)
        base = rss()
        with PeakRSS([os.getpid()]) as mem:
            t0 = time.perf_counter()
            local = lumo.accumulate(frame, progress_bar=False, **layout)
            wall = time.perf_counter() - t0
        rows.append(("accumulate, in memory (pandas)", f"{wall:.2f}",
                     f"+{(mem.peak[os.getpid()] - base) / MB:.0f} beyond the input "
                     f"({frame.memory_usage(deep=True).sum() / MB:.0f})"))
        del frame

        # On LocalCluster(2): read the files on the workers, shuffle, accumulate.
        c, client = cluster(2)
        with c, client:
            pids = list(client.run(os.getpid).values())
            idle = [rss(p) for p in pids]
            with dask.config.set(scheduler=client), PeakRSS(pids) as mem:
                t0 = time.perf_counter()
                dist = lumo.accumulate(dd.read_parquet(pattern), **layout)
                wall = time.perf_counter() - t0
            peaks = ", ".join(f"{mem.peak[p] / MB:.0f} (idle {i / MB:.0f})"
                              for p, i in zip(pids, idle))
            rows.append(("accumulate, LocalCluster(2), read + shuffle", f"{wall:.2f}",
                         f"per worker peak: {peaks}"))
        same = dist.networks.equals(local.networks) and dist.units.equals(local.units)
        rows.append(("distributed result equals in-memory", "", str(same)))

        # Permutations of a comparison whose rotation is built from the two
        # compared groups (each permutation refits the first axis), and of one
        # whose rotation shares one group with it (each refits every axis).
        model = lumo.Model(local, dims=2, rotation=("cohort", "early", "late"))
        for a, b, what in (("early", "late", "the rotation's groups"),
                           ("early", "middle", "one rotation group")):
            cmp = dict(by="cohort", group_a=a, group_b=b, permutations=args.permutations,
                       seed=2026)
            t0 = time.perf_counter()
            here = model.compare(**cmp)["p_perm"].to_numpy()
            rows.append((f"{args.permutations:,} permutations of {what}, this process",
                         f"{time.perf_counter() - t0:.2f}", f"p_perm {np.round(here, 4)}"))
            for n in (1, 2):
                c, client = cluster(n)
                with c, client:
                    client.run(lambda: __import__("lumo"))       # workers warm
                    t0 = time.perf_counter()
                    there = model.compare(**cmp, client=client)["p_perm"].to_numpy()
                    wall = time.perf_counter() - t0
                rows.append((f"{args.permutations:,} permutations of {what}, "
                             f"LocalCluster({n})", f"{wall:.2f}",
                             f"p_perm equal: {np.array_equal(here, there)}"))

    lines = [f"{args.lines:,} lines, {args.files} files, {len(local.networks):,} units, "
             f"{len(CODES)} codes, window {args.window}; {os.cpu_count()} CPUs", "",
             "| step | wall (s) | memory (MB) / check |", "|---|---|---|"]
    lines += [f"| {step} | {wall} | {note} |" for step, wall, note in rows]
    return "\n".join(lines)


def main(argv=None) -> int:
    print("\n" + report(argv))
    return 0


if __name__ == "__main__":
    sys.exit(main())
