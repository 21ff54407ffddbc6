"""Timing of _lumo.door against the pandas code a user would write.

    .venv/bin/python bench/bench_door.py [--reps N] [--rows R] [--cols C]

A block of connection counts (R rows × C columns, default 100,000 × 100) is
pooled with the default window (20 rows) and smoothed with the default alpha
(0.1), once as one stream and once split into conversations by segment ids.
The pandas peers are rolling(20, min_periods=1).sum()/.mean() and
ewm(alpha=0.1, adjust=False).mean(), grouped by runs of equal ids for the
segmented cases; both sides start from a NumPy array and end with one.

Each case runs ours and the peer alternately, N times each, and prints the
median times and the ratio ours/peer (below 1: ours is faster). Before
timing, both sides are checked to agree to rounding.
"""

import argparse
import statistics
import time

import numpy as np
import pandas as pd

import _lumo

D = _lumo.door
WINDOW = 20
ALPHA = 0.1


def runs_of(ids):
    """Run labels: a new label at every change of id (what a segment is)."""
    return np.r_[0, np.cumsum(ids[1:] != ids[:-1])]


def peer_rolling(block, ids, mean):
    frame = pd.DataFrame(block)
    grouped = frame if ids is None else frame.groupby(runs_of(ids))
    rolling = grouped.rolling(WINDOW, min_periods=1)
    return (rolling.mean() if mean else rolling.sum()).to_numpy()


def peer_ewm(block, ids):
    frame = pd.DataFrame(block)
    grouped = frame if ids is None else frame.groupby(runs_of(ids))
    return grouped.ewm(alpha=ALPHA, adjust=False).mean().to_numpy()


def data(rows, cols, seed=7):
    rng = np.random.default_rng(seed)
    block = rng.poisson(2.0, size=(rows, cols)).astype(float)
    # Conversations of 50 to 1,000 lines; ids recur, as speakers or sites would.
    lengths = rng.integers(50, 1000, size=rows // 50 + 1)
    ids = np.repeat(np.arange(len(lengths)) % 7, lengths)[:rows]
    return block, ids


def cases(block, ids):
    id_list = ids.tolist()  # the sequence of int the binding takes
    yield ("lookback sum", lambda: D.lookback_block(block),
           lambda: peer_rolling(block, None, False))
    yield ("lookback mean", lambda: D.lookback_block(block, aggregate_mean=True),
           lambda: peer_rolling(block, None, True))
    yield ("lookback sum, segments", lambda: D.lookback_block(block, segment_ids=id_list),
           lambda: peer_rolling(block, ids, False))
    yield ("lookback mean, segments",
           lambda: D.lookback_block(block, aggregate_mean=True, segment_ids=id_list),
           lambda: peer_rolling(block, ids, True))
    yield ("ema", lambda: D.ema_block(block), lambda: peer_ewm(block, None))
    yield ("ema, segments", lambda: D.ema_block(block, segment_ids=id_list),
           lambda: peer_ewm(block, ids))


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=100)
    args = parser.parse_args()
    block, ids = data(args.rows, args.cols)
    print(f"block {args.rows} x {args.cols}, window {WINDOW}, alpha {ALPHA}, "
          f"{len(np.unique(runs_of(ids)))} segments")
    print(f"{'case':26s} {'ours':>10s} {'pandas':>10s} {'ours/pandas':>12s}")
    for name, ours, peer in cases(block, ids):
        if not np.allclose(ours(), peer(), rtol=1e-12, atol=1e-12):
            raise SystemExit(f"{name}: results disagree")
        t_ours, t_peer = [], []
        for _ in range(args.reps):
            t_ours.append(seconds(ours))
            t_peer.append(seconds(peer))
        mo, mp = statistics.median(t_ours), statistics.median(t_peer)
        print(f"{name:26s} {mo * 1e3:8.1f}ms {mp * 1e3:8.1f}ms {mo / mp:12.3f}")


if __name__ == "__main__":
    main()
