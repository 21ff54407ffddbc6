#!/usr/bin/env python3
"""The whole job: `lumo analyze` end to end, as whole processes, against the floor
of reading the same file with pandas; and the package's own ratios.

    .venv/bin/python -P bench/whole.py                      # 1,000,000 and 10,000,000 lines
    .venv/bin/python -P bench/whole.py --lines 200000 --pooled-lines 1000000

Data (bench/accumulate.py's generator): N lines × 12 codes (each present with
probability 0.2), 10,000 units in two groups, 50,000 interleaved
conversations, a time step 1–5 per line; written once as Parquet and CSV.
Each process is started fresh and measured by the kernel (os.wait4): wall
time and peak resident memory. Reported (medians of --repeat runs):

  * lumo analyze (--compare group A B --time session, figures and report)
    / the floor: a Python process that imports pandas and reads the file
    (Parquet; CSV with pandas' pyarrow engine); wall and peak memory;
  * import lumo / import pandas (and, for information, import lumo followed by
    lumo.accumulate and lumo.Model, which load the core modules);
  * lumo.accumulate / its native kernel on the same arrays (in one process), at
    --lines and at --pooled-lines lines;
  * pooled and EMA / window model on --pooled-lines lines (in one process);
  * directed accumulation / the undirected kernel on the same arrays (these
    in-process ratios: the calls alternate, round by round, at least 5
    rounds, and each ratio is the median of the rounds' ratios);
  * memory beyond the input of pooled and EMA (--pooled-lines lines) and of
    the directed accumulation (--lines lines), each in a fresh process;
  * the share of each step of lumo analyze (one instrumented run).
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from accumulate import CODES, make_lines  # noqa: E402

ANALYZE = ["--units", "speaker", "--conversation", "conversation", "--codes", *CODES,
           "--compare", "group", "A", "B", "--time", "session", "--quiet"]


def make_files(folder: str, n_lines: int) -> dict:
    frame = make_lines(n_lines, n_units=10_000)
    rng = np.random.default_rng(7)
    frame.insert(0, "group", np.where(frame["speaker"].to_numpy() % 2 == 0, "A", "B"))
    frame.insert(3, "session", rng.integers(1, 6, n_lines))
    paths = {"parquet": os.path.join(folder, "lines.parquet"),
             "csv": os.path.join(folder, "lines.csv")}
    frame.to_parquet(paths["parquet"])
    frame.to_csv(paths["csv"], index=False)
    return paths


# The measured processes are started by a small interpreter of their own. A
# process spawned from this one begins as a copy of it (vfork), and the kernel
# counts the memory this one ever held in the child's peak (ru_maxrss): the
# generated tables, 200 MB and more, would be every child's least peak.
LAUNCHER = r"""
import json, os, subprocess, sys, threading, time


def tree(pid):
    # pid and its descendants (those alive now).
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def tree_pss_mb(pid):
    # Proportional set size (MB) of pid and its descendants: shared pages are
    # split between the processes that share them, so a forked child counts only
    # what it does not share.
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total / 1024


for request in sys.stdin:
    code, args, sample = json.loads(request)
    t0 = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-P", "-c", code, *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    tree_peak = [0.0]
    done = threading.Event()

    def sample_tree():
        while not done.is_set():
            tree_peak[0] = max(tree_peak[0], tree_pss_mb(proc.pid))
            done.wait(0.01)

    sampler = threading.Thread(target=sample_tree, daemon=True)
    if sample:
        sampler.start()
    err = proc.stderr.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    done.set()
    if sample:
        sampler.join()
    proc.stderr.close()
    answer = [wall, max(usage.ru_maxrss / 1024, tree_peak[0]),
              os.waitstatus_to_exitcode(status), err[-2000:]]
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
"""

_launcher: list = []


def run_process(code: str, args=(), sample: bool = False) -> tuple:
    """(wall seconds, peak MB) of a fresh `python -P -c code args…`.

    The peak is the kernel's peak resident size of the process (and of any
    child it waited for). With ``sample`` it is the larger of that and the
    peak of the process tree's summed proportional set size, sampled every
    10 ms: a process that forks a helper uses the memory of both at once,
    which the kernel's figure (the largest of them) does not show. Sampling
    takes a core's time from the process on a two-core machine, so a sampled
    run's wall time is not the one to quote.
    """
    if not _launcher:
        _launcher.append(subprocess.Popen([sys.executable, "-P", "-c", LAUNCHER], text=True,
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    launcher = _launcher[0]
    launcher.stdin.write(json.dumps([code, [str(a) for a in args], sample]) + "\n")
    launcher.stdin.flush()
    wall, peak, returncode, err = json.loads(launcher.stdout.readline())
    if returncode:
        raise RuntimeError(f"process failed ({returncode}): {err}")
    return wall, peak


def median_process(code: str, args=(), repeat: int = 3, tree: bool = False) -> tuple:
    """(median wall, median peak MB) of ``repeat`` runs; with ``tree``, the peak from
    ``repeat`` more runs whose process tree is sampled (see :func:`run_process`)."""
    runs = [run_process(code, args) for _ in range(repeat)]
    wall = statistics.median(r[0] for r in runs)
    if tree:
        runs = [run_process(code, args, sample=True) for _ in range(repeat)]
    return wall, statistics.median(r[1] for r in runs)


FLOOR = {"parquet": "import sys, pandas as pd; pd.read_parquet(sys.argv[1])",
         "csv": "import sys, pandas as pd; pd.read_csv(sys.argv[1], engine='pyarrow')"}
LUMO = ("import sys; from lumo.cli.console import main; "
        "sys.argv = ['lumo', 'analyze', *sys.argv[1:]]; sys.exit(main())")

# One instrumented run: the time spent in each step of lumo analyze.
STEPS = r"""
import os, sys, time, json
t_start = time.perf_counter()
from lumo.cli.console import prepare_process     # as the command sets it up
prepare_process()
from lumo.cli import command as cli
from lumo.cli import analysis as analysis
from lumo.model import fitted as model_mod
import pandas as pd
spent = {}
def timed(owner, name, label):
    fn = getattr(owner, name)
    def wrapper(*a, **k):
        t0 = time.perf_counter()
        try:
            return fn(*a, **k)
        finally:
            spent[label] = spent.get(label, 0.0) + time.perf_counter() - t0
    setattr(owner, name, wrapper)
timed(cli._data, "read_coded", "read the file")
timed(analysis, "accumulate", "accumulate")
timed(analysis, "accumulate_by_step", "accumulate (units and units × time step, one pass)")
timed(analysis, "Model", "model (normalize, axes, fit)")
timed(analysis, "nesting", "nesting")
timed(analysis, "count_conversations", "count conversations")
timed(model_mod.Model, "compare", "compare")
timed(model_mod.Model, "intervals", "intervals")
timed(model_mod.Model, "trajectories", "trajectories")
timed(analysis, "trajectories", "trajectories")
timed(cli, "write_csv", "CSV files")
timed(pd.DataFrame, "to_csv", "CSV files")
timed(cli, "save_figures", "figures (drawn, PNGs written)")
timed(cli, "render_report", "report (Markdown)")
timed(cli, "write_html", "report.html")
t_import = time.perf_counter() - t_start
sys.argv = ["lumo", "analyze", *sys.argv[1:]]
t0 = time.perf_counter()
try:
    cli.main()
finally:
    total = time.perf_counter() - t0
    spent["import lumo.cli.command (pandas, the package)"] = t_import
    print(json.dumps({"total": total + t_import, "steps": spent}))
"""


def steps(path: str, out: str) -> dict:
    proc = subprocess.run([sys.executable, "-P", "-c", STEPS, path, *ANALYZE, "--out", out],
                          capture_output=True, text=True, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


IN_PROCESS = r"""
import sys, time, statistics, json
import numpy as np, pandas as pd
import lumo
from lumo import _native
from lumo.data import read as D
frame = pd.read_parquet(sys.argv[1]); n_pooled = int(sys.argv[2]); repeat = int(sys.argv[3])
codes = [c for c in frame.columns if c.startswith("c") and c[1:].isdigit()]
def rounds(calls):
    # The calls interleaved, a round at a time: a drift of the machine's speed reaches
    # every one of them alike. Each call's time in every round.
    times = {name: [] for name in calls}
    for _ in range(repeat):
        for name, fn in calls.items():
            t0 = time.perf_counter(); fn(); times[name].append(time.perf_counter() - t0)
    return times
acc = lambda f, **k: lumo.accumulate(f, units="speaker", conversation="conversation",
                                     codes=codes, progress_bar=False, **k)
presence = D.code_presence(frame, codes)
uid, uix = D.group_ids(frame, ["speaker"], sort=True)
cid, _ = D.group_ids(frame, ["conversation"], sort=False)
# Each accumulation once before the rounds (the first call of each pays for its
# buffers' first pages), as for the window model.
acc(frame); acc(frame, directed=True)
times = rounds({
    "accumulate": lambda: acc(frame),
    "kernel": lambda: _native.window_networks(presence, cid, uid, len(uix), 4),
    "directed": lambda: acc(frame, directed=True),
    "directed_kernel": lambda: _native.directed_window_networks(presence, cid, uid, len(uix), 4)})
big = frame if n_pooled <= len(frame) else pd.concat(
    [frame] * -(-n_pooled // len(frame)), ignore_index=True)
big = big.iloc[:n_pooled]
if n_pooled != len(frame):
    presence = D.code_presence(big, codes)
    uid, uix = D.group_ids(big, ["speaker"], sort=True)
    cid, _ = D.group_ids(big, ["conversation"], sort=False)
    times |= {f"{k}_big": v for k, v in rounds({
        "accumulate": lambda: acc(big),
        "kernel": lambda: _native.window_networks(presence, cid, uid, len(uix), 4)}).items()}
    del presence, uid, uix, cid
else:
    times["accumulate_big"], times["kernel_big"] = times["accumulate"], times["kernel"]
times |= rounds({"window": lambda: acc(big), "pooled": lambda: acc(big, model="pooled"),
                 "ema": lambda: acc(big, model="ema", alpha=0.1)})
out = {name: statistics.median(t) for name, t in times.items()}
# A ratio: the median over the rounds of the two calls' times in one round.
out["ratios"] = {f"{a}/{b}": statistics.median(x / y for x, y in zip(times[a], times[b]))
                 for a, b in (("accumulate", "kernel"), ("accumulate_big", "kernel_big"),
                              ("directed", "kernel"), ("directed_kernel", "kernel"),
                              ("pooled", "window"), ("ema", "window"))}
print(json.dumps(out))
"""


# Peak resident memory beyond the loaded input of one accumulation, in a fresh process.
MEMORY = r"""
import sys
sys.path.insert(0, sys.argv[1])
from accumulate import CODES, make_lines
import lumo, lumo._native
frame = make_lines(int(sys.argv[2]), n_units=10_000)
kwargs = dict(directed=True) if sys.argv[3] == "directed" else dict(model=sys.argv[3])
def kb(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
run = lambda f: lumo.accumulate(f, units="speaker", conversation="conversation", codes=CODES,
                                progress_bar=False, **kwargs)
run(frame.head(1000))
base = kb("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
run(frame)
print((kb("VmHWM:") - base) / 1024)
"""


# The same for many codes: 200 codes (19,900 connections), 100 units, random 3 % presence.
MEMORY_CODES = r"""
import sys
import numpy as np, pandas as pd
import lumo
n, k = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(7)
codes = [f"c{j}" for j in range(k)]
frame = pd.DataFrame((rng.random((n, k)) < 0.03).astype(np.uint8), columns=codes)
frame.insert(0, "conversation", np.sort(rng.integers(0, n // 200, n)))
frame.insert(0, "speaker", rng.integers(0, 100, n))
def kb(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
run = lambda f: lumo.accumulate(f, units="speaker", conversation="conversation", codes=codes,
                                model=sys.argv[3], progress_bar=False)
run(frame.head(1000))
base = kb("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")
acc = run(frame)
result = acc.networks.to_numpy().nbytes / 2**20
print((kb("VmHWM:") - base) / 1024, result)
"""


MANY_CODES_LINES = 100_000


def memory_many_codes(n_lines: int, n_codes: int, model: str) -> tuple:
    """(MB beyond the input, MB of the result) of accumulate(model) with many codes."""
    proc = subprocess.run([sys.executable, "-P", "-c", MEMORY_CODES, str(n_lines), str(n_codes),
                           model], capture_output=True, text=True, check=True)
    beyond, result = proc.stdout.strip().splitlines()[-1].split()
    return float(beyond), float(result)


def memory_beyond_input(n_lines: int, model: str) -> float:
    """MB of peak resident memory beyond the input of accumulate(model) on n_lines."""
    proc = subprocess.run([sys.executable, "-P", "-c", MEMORY, HERE, str(n_lines), model],
                          capture_output=True, text=True, check=True)
    return float(proc.stdout.strip().splitlines()[-1])


def measure(n_lines: int = 1_000_000, pooled_lines: int = 2_000_000, repeat: int = 3):
    """Run every measurement; return (report text, figures)."""
    run_process("pass")             # the launcher starts before the tables are made
    with tempfile.TemporaryDirectory(prefix="lumo-whole-") as folder:
        paths = make_files(folder, n_lines)
        fig: dict = {"lines": n_lines, "pooled_lines": pooled_lines}
        for kind, path in paths.items():
            fig[f"floor_{kind}"] = median_process(FLOOR[kind], [path], repeat)
            fig[f"lumo_{kind}"] = median_process(
                LUMO, [path, *ANALYZE, "--out", os.path.join(folder, f"out-{kind}")], repeat,
                tree=True)
        fig["import_pandas"] = median_process("import pandas", repeat=repeat)
        fig["import_lumo"] = median_process("import lumo", repeat=repeat)
        fig["import_lumo_core"] = median_process("import lumo; lumo.accumulate; lumo.Model",
                                                 repeat=repeat)
        fig["steps"] = steps(paths["parquet"], os.path.join(folder, "out-steps"))
        proc = subprocess.run([sys.executable, "-P", "-c", IN_PROCESS, paths["parquet"],
                               str(pooled_lines), str(max(repeat, 5))],
                              capture_output=True, text=True, check=True)
        fig["in_process"] = json.loads(proc.stdout.strip().splitlines()[-1])
        fig["memory"] = {model: memory_beyond_input(lines, model) for model, lines in (
            ("pooled", pooled_lines), ("ema", pooled_lines), ("directed", n_lines))}
        fig["memory_200"] = {model: memory_many_codes(MANY_CODES_LINES, 200, model)
                             for model in ("pooled", "ema")}
    return report(fig), fig


def report(fig: dict) -> str:
    ok = (lambda ratio, target: f"{ratio:5.2f}  (target ≤ {target}: "
          f"{'ok' if ratio <= target else 'MISS'})")
    ip = fig["in_process"]
    lines = [f"lumo analyze, {fig['lines']:,} lines × 12 codes, 10,000 units, --compare and "
             "--time, figures and report; whole processes, medians",
             "", f"{'process':<44} {'wall':>8} {'peak MB':>8}"]
    for key, label in (("floor_parquet", "floor: import pandas, read the Parquet file"),
                       ("lumo_parquet", "lumo analyze (Parquet)"),
                       ("floor_csv", "floor: import pandas, read the CSV (pyarrow)"),
                       ("lumo_csv", "lumo analyze (CSV)"),
                       ("import_pandas", "import pandas"),
                       ("import_lumo", "import lumo"),
                       ("import_lumo_core", "import lumo, then lumo.accumulate, lumo.Model")):
        wall, mem = fig[key]
        lines.append(f"{label:<44} {wall:7.2f}s {mem:8.0f}")
    r = ip["ratios"]
    lines += ["", "ratios (in-process ones: medians over rounds that alternate the two calls)",
              f"  lumo analyze / floor, Parquet, wall    {ok(fig['lumo_parquet'][0] / fig['floor_parquet'][0], 4)}",
              f"  lumo analyze / floor, CSV, wall        {ok(fig['lumo_csv'][0] / fig['floor_csv'][0], 4)}",
              f"  lumo analyze / floor, Parquet, memory  {ok(fig['lumo_parquet'][1] / fig['floor_parquet'][1], 1.3)}",
              f"  import lumo / import pandas            {ok(fig['import_lumo'][0] / fig['import_pandas'][0], 1.3)}",
              f"  accumulate / its kernel ({fig['lines']:,} lines)   "
              f"{ok(r['accumulate/kernel'], 2)}  [{ip['accumulate']:.3f} s / {ip['kernel']:.3f} s]",
              f"  accumulate / its kernel ({fig['pooled_lines']:,} lines)   "
              f"{ok(r['accumulate_big/kernel_big'], 2)}  "
              f"[{ip['accumulate_big']:.3f} s / {ip['kernel_big']:.3f} s]",
              f"  pooled / window ({fig['pooled_lines']:,} lines)   "
              f"{ok(r['pooled/window'], 3)}  [{ip['pooled']:.2f} s / {ip['window']:.2f} s]",
              f"  EMA / window ({fig['pooled_lines']:,} lines)      "
              f"{ok(r['ema/window'], 3)}  [{ip['ema']:.2f} s / {ip['window']:.2f} s]",
              f"  directed / undirected kernel ({fig['lines']:,} lines) "
              f"{ok(r['directed/kernel'], 2)}  "
              f"[{ip['directed']:.3f} s / {ip['kernel']:.3f} s; its own kernel "
              f"{ip['directed_kernel']:.3f} s, {r['directed_kernel/kernel']:.2f}×]",
              "", "memory beyond the input (MB), fresh process per model",
              *(f"  {model:<8} ({lines:,} lines)   {ok(mem, target)}"
                for model, lines, target in (
                    ("pooled", fig["pooled_lines"], 200), ("ema", fig["pooled_lines"], 200),
                    ("directed", fig["lines"], 100))
                for mem in [fig["memory"][model]]),
              *(f"  {model:<8} ({MANY_CODES_LINES:,} lines × 200 codes, 100 units)   "
                f"{beyond:.1f}  (of which the networks {result:.1f}; blocks of ≤ 64 MiB)"
                for model, (beyond, result) in fig["memory_200"].items()),
              "", "share of each step of one lumo analyze (Parquet), instrumented run"]
    total = fig["steps"]["total"]
    named = sorted(fig["steps"]["steps"].items(), key=lambda kv: -kv[1])
    for name, secs in named:
        lines.append(f"  {name:<40} {secs:6.2f} s  {100 * secs / total:5.1f} %")
    rest = total - sum(s for _, s in named)
    lines.append(f"  {'everything else':<40} {rest:6.2f} s  {100 * rest / total:5.1f} %")
    lines.append(f"  {'total':<40} {total:6.2f} s")
    return "\n".join(lines)


def main(argv=None) -> dict:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--pooled-lines", type=int, default=10_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args(argv)
    text, fig = measure(args.lines, args.pooled_lines, args.repeat)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(fig, f, indent=2)
    return fig


if __name__ == "__main__":
    main()
