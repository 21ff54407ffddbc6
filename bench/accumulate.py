#!/usr/bin/env python3
"""Accumulation of coded lines: lumo.accumulate against a straightforward
pandas/NumPy implementation of the same window model.

    .venv/bin/python -P bench/accumulate.py             # 1,000,000 lines (the target size)
    .venv/bin/python -P bench/accumulate.py --lines 100000 --repeat 3

Data: N lines × 12 codes (each present with probability 0.2), 2,000 units,
50,000 conversations whose lines are interleaved in the file, window 4.
Both sides are run once and checked equal before timing. Reported: median
wall time of each side over interleaved repetitions, the ratio, and our peak
memory beyond the input (peak resident set of a fresh process, measured from
the point where the input is loaded; Linux /proc/self/clear_refs resets it).

Targets: ≤ 1.5 s for 1,000,000 lines, ≥ 10× faster than the peer, ≤ 200 MB
beyond the input.
"""
from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time

import numpy as np
import pandas as pd

CODES = [f"c{j:02d}" for j in range(12)]


def make_lines(n_lines: int, n_units: int = 2_000, n_conversations: int = 50_000,
               n_codes: int = 12, density: float = 0.2, seed: int = 20261215) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    conv = rng.integers(0, n_conversations, n_lines)          # interleaved in the file
    unit = rng.integers(0, n_units, n_lines)
    codes = (rng.random((n_lines, n_codes)) < density).astype(np.int8)
    frame = pd.DataFrame(codes, columns=CODES[:n_codes])
    frame.insert(0, "conversation", conv)
    frame.insert(0, "speaker", unit)
    return frame


def peer_window(frame: pd.DataFrame, window: int) -> pd.DataFrame:
    """The window model written directly in pandas/NumPy, as a user would."""
    presence = frame[CODES].to_numpy() > 0
    conv = frame["conversation"].to_numpy()
    order = np.argsort(conv, kind="stable")                   # each conversation in file order
    p = presence[order]
    c = conv[order]
    in_window = p.copy()
    for s in range(1, window):                                # OR of the previous s lines
        same = np.zeros(len(c), dtype=bool)
        same[s:] = c[s:] == c[:-s]
        in_window[s:] |= p[:-s] & same[s:, None]
    pairs = [(r, k) for k in range(len(CODES)) for r in range(k)]
    hits = np.empty((len(c), len(pairs)), dtype=np.int8)
    for j, (r, k) in enumerate(pairs):
        hits[:, j] = (p[:, r] & in_window[:, k]) | (p[:, k] & in_window[:, r])
    names = [f"{CODES[r]} & {CODES[k]}" for r, k in pairs]
    table = pd.DataFrame(hits, columns=names)
    table["speaker"] = frame["speaker"].to_numpy()[order]
    return table.groupby("speaker", sort=True).sum().astype(float)


def ours(frame: pd.DataFrame, window: int):
    import lumo
    return lumo.accumulate(frame, units="speaker", conversation="conversation", codes=CODES,
                           window=window, progress_bar=False).networks


def peak_memory(n_lines: int, window: int) -> float:
    """MB of peak resident memory beyond the loaded input, in a fresh process."""
    code = f"""
import sys; sys.path.insert(0, {str(__file__.rsplit('/', 1)[0])!r})
from accumulate import make_lines, ours
frame = make_lines({n_lines})
def kb(key):
    for line in open('/proc/self/status'):
        if line.startswith(key):
            return int(line.split()[1])
import lumo, lumo._native            # imports are not the accumulation's memory
ours(frame.head(1000), {window})
base = kb('VmRSS:')
open('/proc/self/clear_refs', 'w').write('5')
ours(frame, {window})
print((kb('VmHWM:') - base) / 1024)
"""
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                         check=True)
    return float(out.stdout.strip().splitlines()[-1])


def measure(n_lines: int = 1_000_000, window: int = 4, repeat: int = 5):
    """Time both sides and measure our memory; return (report text, figures)."""
    frame = make_lines(n_lines)
    a, b = ours(frame, window), peer_window(frame, window)
    assert a.index.tolist() == b.index.tolist()
    np.testing.assert_array_equal(a.to_numpy(), b.to_numpy())
    times = {"ours": [], "peer": []}
    for _ in range(repeat):
        for name, fn in (("ours", ours), ("peer", peer_window)):
            t0 = time.perf_counter()
            fn(frame, window)
            times[name].append(time.perf_counter() - t0)
    med = {k: statistics.median(v) for k, v in times.items()}
    mem = peak_memory(n_lines, window)
    result = {"lines": n_lines, "codes": 12, "units": 2000, "conversations": 50000,
              "window": window, "ours_s": med["ours"], "peer_s": med["peer"],
              "ratio": med["ours"] / med["peer"], "speedup": med["peer"] / med["ours"],
              "peak_mb_beyond_input": mem}
    ok = (lambda good: "ok" if good else "MISS")
    full = n_lines >= 1_000_000
    text = "\n".join([
        f"lumo.accumulate (window model), {n_lines:,} lines × 12 codes, 2,000 units, "
        f"50,000 interleaved conversations, window {window}; both sides agree exactly",
        f"  lumo.accumulate    {med['ours']:.3f} s   target ≤ 1.5 s"
        + (f": {ok(med['ours'] <= 1.5)}" if full else " (at 1,000,000 lines)"),
        f"  pandas/NumPy peer  {med['peer']:.3f} s",
        f"  ours / peer        {result['ratio']:.3f}  ({result['speedup']:.1f}× faster; "
        f"target ≥ 10×: {ok(result['speedup'] >= 10)})",
        f"  peak memory beyond the input: {mem:.0f} MB (target ≤ 200 MB: {ok(mem <= 200)})",
    ])
    return text, result


def main(argv=None) -> dict:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--window", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args(argv)
    text, result = measure(args.lines, args.window, args.repeat)
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)
    return result


if __name__ == "__main__":
    main()
