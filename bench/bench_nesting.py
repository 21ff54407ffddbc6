"""Nesting candidates: _lumo against the NumPy equivalent.

The NumPy side builds the float64 presence matrix P (finite and > 0), the
co-occurrence counts P.T @ P, and applies the same pair and duplicate rules.
Both sides get the same C-ordered float64 matrix. Repetitions alternate
between the two sides; medians are reported as ours / NumPy.

    .venv/bin/python bench/bench_nesting.py [--lines 200000] [--codes 50] [--per-line 3]

Without arguments it runs the target case (200,000 lines × 50 codes, about 3
codes per line) and a dense one (20,000 lines × 200 codes, about 40 per line).
"""
import argparse
import statistics
import time

import numpy as np

import _lumo


def numpy_nesting(codes, threshold=0.95, min_rows=5):
    p = (np.isfinite(codes) & (codes > 0)).astype(np.float64)
    cooc = (p.T @ p).astype(np.int64)
    n = np.diag(cooc)
    c = len(n)
    upper = np.triu(np.ones((c, c), dtype=bool), 1)
    dup = upper & (cooc == n[:, None]) & (cooc == n[None, :]) & (n[:, None] > 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = cooc / n[:, None].astype(np.float64)
    ok = (ratio >= threshold) & (cooc < n[None, :]) & (n[:, None] >= max(min_rows, 1))
    np.fill_diagonal(ok, False)
    sub, parent = np.nonzero(ok)  # row-major: by sub, then parent
    return cooc, np.column_stack([sub, parent]), ratio[sub, parent], np.argwhere(dup)


def make_codes(rng, lines, codes, per_line):
    x = (rng.random((lines, codes)) < per_line / codes).astype(np.float64)
    # A few nested codes: code j + 1 is present wherever code j is (j even, first ten).
    for j in range(0, min(codes - 1, 10), 2):
        x[:, j + 1] = np.maximum(x[:, j + 1], x[:, j])
    return x


def run(lines, codes, per_line, reps):
    rng = np.random.default_rng(7)
    x = make_codes(rng, lines, codes, per_line)

    ours = _lumo.nesting.nesting_candidates(x)
    peer = numpy_nesting(x)
    assert np.array_equal(ours.cooccurrence, peer[0])
    assert np.array_equal(ours.pairs, peer[1])
    assert np.array_equal(ours.containment, peer[2])
    assert np.array_equal(ours.duplicates, peer[3])

    t_ours, t_peer = [], []
    for _ in range(reps):
        t0 = time.perf_counter()
        _lumo.nesting.nesting_candidates(x)
        t1 = time.perf_counter()
        numpy_nesting(x)
        t2 = time.perf_counter()
        t_ours.append(t1 - t0)
        t_peer.append(t2 - t1)
    a, b = statistics.median(t_ours), statistics.median(t_peer)
    print(f"nesting_candidates  {lines} lines × {codes} codes, "
          f"{np.count_nonzero(x) / lines:.2f} codes per line, {len(ours.pairs)} pairs")
    print(f"  _lumo {a * 1e3:8.2f} ms   NumPy {b * 1e3:8.2f} ms   ratio ours/NumPy {a / b:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int)
    ap.add_argument("--codes", type=int)
    ap.add_argument("--per-line", type=float)
    ap.add_argument("--reps", type=int, default=15)
    args = ap.parse_args()
    if args.lines or args.codes or args.per_line:
        run(args.lines or 200_000, args.codes or 50, args.per_line or 3.0, args.reps)
        return
    run(200_000, 50, 3.0, args.reps)   # the target: long, sparse coded data
    run(20_000, 200, 40.0, args.reps)  # many codes per line


if __name__ == "__main__":
    main()
