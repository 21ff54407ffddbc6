#!/usr/bin/env python3
"""Side-by-side timings of every public `_lumo` function against the NumPy /
SciPy / pandas code a user would write without it.

    .venv/bin/python bench/run.py            # full run (about 2-3 minutes)
    .venv/bin/python bench/run.py --quick    # fewer repetitions, a fast pass
    .venv/bin/python bench/run.py -k door    # only functions whose name matches
    .venv/bin/python bench/run.py --cpp      # also build and run bench_lumo (C++)

The harness is three files: peers.py (the data and the peer idioms),
cases.py (the case table) and this runner (timer, report, command line).

One process. For each function and size the two sides are first run once on
the same data and their results compared (to rounding, or exactly where the
result is integral), so a fast wrong answer shows up as a MISMATCH. Then the
two are timed in interleaved repetitions (ours, peer, peer, ours, ...); each
repetition runs a side enough times to last a few milliseconds, and the
medians of the repetitions are reported.

Sections printed:
  1. the main table: function, size, our median, peer median, ours/peer;
  2. pass-over-array functions: time / time of np.copy of the input;
  3. scaling: our time at two sizes a factor 8 apart, implied exponent;
  4. per-call overhead of the smallest calls against np.add(1.0, 1.0);
  5. with --cpp: the same routines in C++ (Google Benchmark), so the cost of
     crossing the Python boundary is the difference;
  6. the lumo package: lumo.accumulate on 1,000,000 coded lines against a
     pandas/NumPy implementation of the same window model (bench/accumulate.py);
  7. with --scale: the Dask scale-out section (bench/scale.py); in a full run (or with
     --report-memory): the peak memory of lumo analyze per model (bench/report_memory.py);
  8. the whole job (bench/whole.py, also without --whole unless -k or
     --no-whole): lumo analyze end to end against reading the file with
     pandas, import lumo against import pandas, accumulate against its
     kernel, pooled and EMA against the window model, peak memory;
  9. study designs (bench/designs.py): the k-group omnibus and pairwise
     tables, and cluster-level permutations with a refitted rotation, here
     and on a LocalCluster of 2 workers, against their time targets.

A case naming a function that the installed `_lumo` lacks, or a public
function without a case, fails the run before anything is timed.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pandas as pd
import scipy

import _lumo
from cases import Case, Size, build_cases, problems

ROOT = Path(__file__).resolve().parent.parent

# --------------------------------------------------------------------------- agreement


def max_error(a: Any, b: Any) -> float:
    """Largest normwise relative difference over the leaves of a result
    (arrays, numbers, lists, dicts with the same keys); inf on a shape or
    key mismatch."""
    if isinstance(a, dict):
        if set(a) - set(b):
            return math.inf
        return max((max_error(a[k], b[k]) for k in a), default=0.0)
    if isinstance(a, list) and a and isinstance(a[0], str):
        return 0.0 if a == b else math.inf
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return math.inf
    if a.size == 0:
        return 0.0
    same_nan = np.isnan(a) == np.isnan(b)
    if not same_nan.all():
        return math.inf
    fa, fb = np.where(np.isnan(a), 0, a), np.where(np.isnan(b), 0, b)
    scale = float(np.max(np.abs(fb)))
    diff = float(np.max(np.abs(fa - fb)))
    if diff == 0.0:
        return 0.0
    return diff / scale if scale > 0 else math.inf



# --------------------------------------------------------------------------- timing


@dataclass
class Timer:
    reps: int
    rep_seconds: float

    def calibrate(self, f: Callable[[], Any]) -> int:
        """Calls per repetition so that one repetition lasts rep_seconds."""
        t0 = time.perf_counter()
        f()
        once = time.perf_counter() - t0
        if once >= self.rep_seconds:
            return 1
        k = 1
        while True:  # refine on a batch: the first call is often cold
            t0 = time.perf_counter()
            for _ in range(k):
                f()
            dt = time.perf_counter() - t0
            if dt >= self.rep_seconds / 4 or k >= 1 << 20:
                return max(1, math.ceil(k * self.rep_seconds / max(dt, 1e-9)))
            k *= 4

    @staticmethod
    def run(f: Callable[[], Any], k: int) -> float:
        t0 = time.perf_counter()
        for _ in range(k):
            f()
        return (time.perf_counter() - t0) / k

    def many(self, fns: list[Callable[[], Any] | None]) -> list[float]:
        """Medians of round-robin repetitions of several callables (the order
        rotates each round, so a drift in machine load hits all alike)."""
        live = [(i, f, self.calibrate(f)) for i, f in enumerate(fns) if f is not None]
        times: dict[int, list[float]] = {i: [] for i, _, _ in live}
        gc_was = gc.isenabled()
        gc.disable()
        try:
            for r in range(self.reps):
                shift = r % len(live)
                for i, f, k in live[shift:] + live[:shift]:
                    times[i].append(self.run(f, k))
        finally:
            if gc_was:
                gc.enable()
        return [statistics.median(times[i]) if i in times else math.nan
                for i in range(len(fns))]

    def pair(self, a: Callable[[], Any], b: Callable[[], Any] | None) -> tuple[float, float]:
        """Medians of interleaved repetitions of a and b (b may be None)."""
        ta, tb = self.many([a, b])
        return ta, tb


def fmt_time(s: float) -> str:
    if not math.isfinite(s):
        return "—"
    if s < 0:
        return "−" + fmt_time(-s)
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.2f} µs" if s < 1e-5 else f"{s * 1e6:.1f} µs"
    if s < 1.0:
        return f"{s * 1e3:.2f} ms" if s < 1e-2 else f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def fmt_err(e: float) -> str:
    if e == 0.0:
        return "exact"
    if not math.isfinite(e):
        return "MISMATCH"
    return f"{e:.0e}"


def table(headers: list[str], rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h)
              for i, h in enumerate(headers)]
    def line(cells: list[str]) -> str:
        return "  ".join(c.rjust(w) if i in right else c.ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    out = [line(headers), line(["-" * w for w in widths])]
    out += [line(r) for r in rows]
    return "\n".join(out)


# --------------------------------------------------------------------------- main


@dataclass
class Measured:
    case: Case
    size: str
    ours: float
    peer: float
    err: float
    is_large: bool


@dataclass
class Report:
    rows: list[Measured] = field(default_factory=list)
    scaling: list[list[str]] = field(default_factory=list)
    copies: list[list[str]] = field(default_factory=list)
    misses: list[str] = field(default_factory=list)
    calls_by_key: dict[str, tuple[Case, Size]] = field(default_factory=dict)


def machine_line() -> str:
    cpu = "unknown CPU"
    try:
        for ln in Path("/proc/cpuinfo").read_text().splitlines():
            if ln.startswith("model name"):
                cpu = ln.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return (f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} · {cpu} · nproc {os.cpu_count()}"
            f" · Python {platform.python_version()} · NumPy {np.__version__}"
            f" · SciPy {scipy.__version__} · pandas {pd.__version__}")


def measure_case(case: Case, timer: Timer, rep: Report) -> None:
    label = case.name.split(".")[1] + (" " + case.variant if case.variant else "")
    for size, is_large in ((case.small, False), (case.large, True)):
        args = size.data()
        ours_res = case.ours(*args)
        peer_res = case.peer(*args)
        err = max_error(ours_res, peer_res)
        if not err <= case.tol:
            rep.misses.append(f"{label} [{size.label}]: results differ (error {err:.1e}, "
                              f"tolerance {case.tol:.0e})")
        del ours_res, peer_res
        # partial objects call straight through, without a Python frame of their own
        t_ours, t_peer = timer.pair(functools.partial(case.ours, *args),
                                    functools.partial(case.peer, *args))
        rep.rows.append(Measured(case, size.label, t_ours, t_peer, err, is_large))
        rep.calls_by_key[f"{label}[{size.label}]"] = (case, size)
        if is_large and t_ours / t_peer >= case.target:
            rep.misses.append(f"{label} [{size.label}]: ours/peer {t_ours / t_peer:.2f}, "
                              f"target < {case.target:.2f}")
        if is_large and case.copy_of is not None:
            src = args[case.copy_of]
            t_copy, _ = timer.pair(functools.partial(np.copy, src), None)
            ratio = t_ours / t_copy
            rep.copies.append([label, size.label, fmt_time(t_ours), fmt_time(t_copy),
                               f"{ratio:.1f}", "ok" if ratio <= 4 else "MISS"])
            if ratio > 4:
                rep.misses.append(f"{label} [{size.label}]: {ratio:.1f}× np.copy, target ≤ 4×")
        if is_large and case.scale_lo is not None:
            lo_args = case.scale_lo.data()
            t_lo, _ = timer.pair(functools.partial(case.ours, *lo_args), None)
            expo = math.log(t_ours / t_lo) / math.log(8)
            rep.scaling.append([label, case.scale_dim, case.scale_lo.label, fmt_time(t_lo),
                                size.label, fmt_time(t_ours), f"{expo:.2f}", case.exponent])
            del lo_args
        del args


def overhead(timer: Timer, rep: Report) -> list[list[str]]:
    calls: list[tuple[str, Callable[[], Any]]] = [
        ("np.add(1.0, 1.0)", functools.partial(np.add, 1.0, 1.0)),
        ("math.comb(10, 2)", functools.partial(math.comb, 10, 2)),
        ("choose_two(10)", functools.partial(_lumo.adjacency.choose_two, 10)),
    ]
    cx, cy, t3 = np.array([1.0, 2.0, 3.0]), np.array([0.0, 1.0]), np.array([0.0, 0.5, 1.0])
    calls.append(("eval_curve(3 points)",
                  functools.partial(_lumo.trajectory.eval_curve, cx, cy, t3)))
    times = timer.many([f for _, f in calls])
    base = times[0]
    rows = []
    for (name, _), t in zip(calls, times):
        verdict = ""
        if name.startswith(("choose_two", "eval_curve")):
            verdict = "ok" if t <= base else "MISS"
            if t > base:
                rep.misses.append(f"per-call overhead of {name}: {fmt_time(t)} > np.add "
                                  f"{fmt_time(base)}")
        rows.append([name, fmt_time(t), f"{t / base:.2f}", verdict])
    return rows


def build_cpp() -> Path | None:
    """Configure and build bench/bench_lumo (Release, no Python, no tests)."""
    bdir = ROOT / "build" / "bench"
    cfg = ["cmake", "-S", str(ROOT), "-B", str(bdir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
           "-DLUMO_BUILD_BENCH=ON", "-DLUMO_BUILD_PYTHON=OFF", "-DLUMO_BUILD_TESTS=OFF"]
    env = dict(os.environ, PATH=f"{Path(sys.executable).parent}:{os.environ.get('PATH', '')}")
    try:
        subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL, env=env)
        subprocess.run(["cmake", "--build", str(bdir), "--target", "bench_lumo"], check=True,
                       stdout=subprocess.DEVNULL, env=env)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"\n(C++ benchmark not built: {e})")
        return None
    return bdir / "bench" / "bench_lumo"


def regex_exact(name: str) -> str:
    """An anchored filter matching exactly `name`; the benchmark library's
    regex takes no backslash escapes, so special characters go in brackets."""
    def lit(ch: str) -> str:
        if ch == "]":
            return "[]]"
        return f"[{ch}]" if ch in "()[{}.*+?^$|\\" else ch
    return "^" + "".join(lit(ch) for ch in name) + "$"


def cpp_time(exe: Path, name: str, min_time: float) -> float:
    """One run of one C++ benchmark: seconds per call (wall clock)."""
    out = subprocess.run([str(exe), "--benchmark_format=json",
                          f"--benchmark_filter={regex_exact(name)}",
                          f"--benchmark_min_time={min_time}"],
                         check=True, capture_output=True, text=True).stdout
    runs = json.loads(out)["benchmarks"]
    if not runs:
        return math.nan
    b = runs[0]
    return b["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]


def cpp_section(exe: Path, rep: Report, timer: Timer, rounds: int,
                min_time: float) -> list[list[str]]:
    """Each routine in C++ and the same call from Python, alternated across
    `rounds` rounds (a C++ process, then the Python timing), medians."""
    listed = subprocess.run([str(exe), "--benchmark_list_tests=true"], check=True,
                            capture_output=True, text=True).stdout.split("\n")
    rows = []
    for name in listed:
        if name not in rep.calls_by_key:
            continue
        case, size = rep.calls_by_key[name]
        args = size.data()
        call = functools.partial(case.ours, *args)
        t_cpp, t_py = [], []
        for _ in range(rounds):
            t_cpp.append(cpp_time(exe, name, min_time))
            t_py.append(timer.pair(call, None)[0])
        c, p = statistics.median(t_cpp), statistics.median(t_py)
        rows.append([name, fmt_time(c), fmt_time(p), fmt_time(p - c), f"{p / c:.2f}"])
        del args, call
    return rows


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="3 short repetitions per timing")
    ap.add_argument("-k", dest="only", help="only functions whose name contains this text")
    ap.add_argument("--cpp", action="store_true", help="also build and run the C++ benchmark")
    ap.add_argument("--markdown", type=Path, help="also write the tables to this file")
    ap.add_argument("--scale", action="store_true",
                    help="also run the scale-out section (Dask; 10,000,000 lines, minutes)")
    ap.add_argument("--report-memory", action="store_true",
                    help="also measure the peak memory of lumo analyze per model "
                         "(bench/report_memory.py; minutes)")
    ap.add_argument("--scale-lines", type=int, default=10_000_000,
                    help="lines of the scale-out section (default 10,000,000)")
    ap.add_argument("--whole", action="store_true",
                    help="run only the whole-job section (bench/whole.py)")
    ap.add_argument("--no-whole", action="store_true", help="leave the whole-job section out")
    ap.add_argument("--whole-lines", type=int, default=1_000_000,
                    help="lines of the whole-job section (default 1,000,000)")
    ap.add_argument("--pooled-lines", type=int, default=10_000_000,
                    help="lines of the pooled/EMA against window ratios and of the second "
                         "accumulate/kernel ratio (default 10,000,000)")
    opts = ap.parse_args()
    if opts.whole:
        import whole
        print(f"lumo whole job — {machine_line()}\n")
        print(whole.measure(opts.whole_lines, opts.pooled_lines,
                            repeat=1 if opts.quick else 3)[0])
        return 0

    cases = build_cases()
    invalid = problems(cases)
    if invalid:
        print("the case table and this _lumo do not match:\n" +
              "\n".join("  " + s for s in invalid), file=sys.stderr)
        return 2

    timer = Timer(reps=3, rep_seconds=0.002) if opts.quick else Timer(reps=9, rep_seconds=0.01)
    rep = Report()
    started = time.perf_counter()
    print(f"_lumo benchmark — {machine_line()}")
    print(f"{timer.reps} interleaved repetitions of ≥{timer.rep_seconds * 1e3:.0f} ms per side, "
          "medians; times are per call\n")

    for case in cases:
        if opts.only and opts.only not in case.name:
            continue
        measure_case(case, timer, rep)
        sys.stdout.write(".")
        sys.stdout.flush()
    print()

    out: list[str] = []
    rows = []
    for m in rep.rows:
        label = m.case.name.split(".")[1] + (" " + m.case.variant if m.case.variant else "")
        ratio = m.ours / m.peer
        goal = ""
        if m.is_large:
            goal = ("ok" if ratio < m.case.target else "MISS") + f" (<{m.case.target:.2f})"
        rows.append([label, m.size, fmt_time(m.ours), fmt_time(m.peer), f"{ratio:.2f}", goal,
                     fmt_err(m.err), m.case.peer_desc])
    out.append("## ours vs peer\n")
    out.append(table(["function", "size", "ours", "peer", "ours/peer", "target", "agree",
                      "peer"], rows, {2, 3, 4}))
    if rep.copies:
        out.append("\n## pass over a 4000×1000 array: time / np.copy of the input (target ≤ 4)\n")
        out.append(table(["function", "size", "ours", "np.copy", "×copy", "target"], rep.copies,
                         {2, 3, 4}))
    if rep.scaling:
        out.append("\n## scaling (ours): sizes a factor 8 apart\n")
        out.append(table(["function", "along", "size", "time", "size ×8", "time", "exponent",
                          "expected"], rep.scaling, {3, 5, 6}))
    if not opts.only or opts.only in "adjacency.choose_two" or opts.only in "trajectory.eval_curve":
        ov = overhead(Timer(reps=timer.reps, rep_seconds=timer.rep_seconds * 4), rep)
        out.append("\n## per-call overhead (target: ≤ np.add(1.0, 1.0))\n")
        out.append(table(["call", "time", "/ np.add", "target"], ov, {1, 2}))

    if opts.cpp:
        exe = build_cpp()
        if exe is not None:
            # Short runs are dominated by the first touch of fresh large blocks
            # (huge-page faults with direct compaction), which a long-lived
            # process pays once: give each C++ run half a second.
            crow = cpp_section(exe, rep, Timer(reps=3, rep_seconds=timer.rep_seconds),
                               rounds=3, min_time=0.05 if opts.quick else 0.5)
            out.append("\n## C++ (Google Benchmark, no Python boundary) vs the same call from "
                       "Python, alternated\n")
            out.append(table(["routine [size]", "C++", "Python", "boundary", "Py/C++"], crow,
                             {1, 2, 3, 4}))

    if not opts.only or opts.only in "lumo.accumulate":
        # The package's own hot path: coded lines → unit networks.
        import accumulate
        text, _ = accumulate.measure(100_000 if opts.quick else 1_000_000,
                                     repeat=2 if opts.quick else 5)
        out.append("\n## the lumo package: accumulation of coded lines\n")
        out.append(text)
    if not opts.only or opts.only in "lumo.report_html":
        import report
        out.append("\n## the lumo package: report.html (bench/report.py)\n")
        out.append(report.report(["--lines", "100000" if opts.quick else "1000000"]))
    if not opts.only or opts.only in "lumo.designs":
        import designs
        text, _, missed = designs.measure(quick=opts.quick)
        out.append("\n## the lumo package: study designs (bench/designs.py)\n")
        out.append(text)
        rep.misses += missed
    if not opts.only or opts.only in "lumo.plot.network":
        # Its own process: it counts the placer's pair checks by wrapping labels.arrange.
        out.append("\n## the lumo package: network figure labels (bench/labels.py)\n")
        done = subprocess.run([sys.executable, str(ROOT / "bench" / "labels.py"),
                               *(["--codes", "100", "300", "--rounds", "1"] if opts.quick
                                 else [])], capture_output=True, text=True)
        out.append(done.stdout)
        if done.returncode:
            rep.misses.append("network labels: 300 codes over 2 s")
    if not (opts.only or opts.no_whole):
        import whole
        out.append("\n## the whole job: lumo analyze end to end (bench/whole.py)\n")
        text = whole.measure(opts.whole_lines, opts.pooled_lines,
                             repeat=1 if opts.quick else 3)[0]
        out.append(text)
        rep.misses += ["whole job: " + " ".join(line.split()) for line in text.splitlines()
                       if "MISS" in line]
    # In every full run (minutes); --report-memory adds it to a quick or filtered one.
    if opts.report_memory or not (opts.quick or opts.only):
        import report_memory
        out.append("\n## peak memory of lumo analyze per model (bench/report_memory.py)\n")
        out.append(report_memory.run([]))
    if opts.scale:
        import scale
        out.append("\n## scale-out on Dask (bench/scale.py)\n")
        out.append(scale.report(["--lines", str(opts.scale_lines)]))

    out.append("\ntargets missed:\n" + ("\n".join("  " + s for s in rep.misses)
                                        if rep.misses else "  none"))
    out.append(f"\ntotal {time.perf_counter() - started:.0f} s")
    text = "\n".join(out)
    print(text)
    if opts.markdown:
        opts.markdown.write_text(f"_lumo benchmark — {machine_line()}\n\n```\n{text}\n```\n")
    mismatch = any(not (m.err <= m.case.tol) for m in rep.rows)
    return 1 if mismatch else 0


if __name__ == "__main__":
    sys.exit(main())

