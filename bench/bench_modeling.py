"""Timing of _lumo.modeling against the NumPy/SciPy code a user would write.

    .venv/bin/python bench/bench_modeling.py [--reps N]

Each case runs ours and the peer alternately, N times each, and prints the
median times and the ratio ours/peer (below 1: ours is faster). Before
timing, both sides are checked to agree to rounding.
"""

import argparse
import statistics
import time

import numpy as np
import scipy.stats as st

import _lumo

M = _lumo.modeling


def peer_group_stats(g1, g2):
    welch = st.ttest_ind(g1, g2, equal_var=False)
    mw = st.mannwhitneyu(g1, g2, use_continuity=True, alternative="two-sided",
                         method="asymptotic")
    n1, n2 = len(g1), len(g2)
    sds = np.array([g1.std(0, ddof=1), g2.std(0, ddof=1)])
    means = np.array([g1.mean(0), g2.mean(0)])
    pooled = np.sqrt(((n1 - 1) * sds[0] ** 2 + (n2 - 1) * sds[1] ** 2) / (n1 + n2 - 2))
    return {
        "t": welch.statistic, "df": welch.df, "pvalue_t": welch.pvalue,
        "cohens_d": (means[0] - means[1]) / pooled, "means": means, "sds": sds,
        "U": mw.statistic, "pvalue_u": mw.pvalue,
        "effect_r": 1 - 2 * mw.statistic / (n1 * n2),
        "medians": np.array([np.median(g1, 0), np.median(g2, 0)]),
    }


def ours_group_stats(g1, g2):
    r = M.group_stats(g1, g2)
    return {k: getattr(r, k) for k in ("t", "df", "pvalue_t", "cohens_d", "means", "sds", "U",
                                       "pvalue_u", "effect_r", "medians")}


def peer_mean_ci(x, level=0.95):
    m = x.mean(0)
    h = st.t.ppf(1 - (1 - level) / 2, len(x) - 1) * st.sem(x, axis=0)
    return np.column_stack([m, m - h, m + h])


def peer_outlier_ci(x, factor=1.5):
    q1, q3 = np.percentile(x, [25, 75], axis=0, method="linear")
    oi = (q3 - q1) * factor
    return np.column_stack([-oi, oi])


def close(a, b, rtol):
    if isinstance(a, dict):
        return all(close(a[k], b[k], rtol) for k in a)
    return np.allclose(a, b, rtol=rtol, atol=1e-12)


def groups(n1, n2, dims, seed):
    rng = np.random.default_rng(seed)
    data = np.round(rng.normal(size=(n1 + n2, dims)), 2)  # some ties
    return data[:n1].copy(), data[n1:].copy()


def cases():
    for n1, n2, dims in [(20, 25, 2), (300, 250, 5), (5000, 4000, 10)]:
        g1, g2 = groups(n1, n2, dims, seed=n1)
        size = f"{n1}+{n2}x{dims}"
        yield (f"group_stats {size}", lambda g1=g1, g2=g2: ours_group_stats(g1, g2),
               lambda g1=g1, g2=g2: peer_group_stats(g1, g2), 1e-8)
        yield (f"mean_ci     {n1}x{dims}", lambda x=g1: M.mean_ci(x),
               lambda x=g1: peer_mean_ci(x), 1e-8)
        yield (f"outlier_ci  {n1}x{dims}", lambda x=g1: M.outlier_ci(x),
               lambda x=g1: peer_outlier_ci(x), 1e-12)
        yield (f"center      {n1}x{dims}", lambda x=g1: M.center_points(x),
               lambda x=g1: x - x.mean(0), 1e-12)


def time_once(fn, inner):
    start = time.perf_counter()
    for _ in range(inner):
        fn()
    return (time.perf_counter() - start) / inner


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=15)
    args = parser.parse_args()
    print(f"{'case':32s} {'ours':>10s} {'peer':>10s} {'ours/peer':>10s}")
    for name, ours, peer, rtol in cases():
        if not close(ours(), peer(), rtol):
            raise SystemExit(f"{name}: results disagree")
        # Enough inner calls that one sample takes about 5 ms.
        inner = max(1, int(5e-3 / max(time_once(peer, 1), time_once(ours, 1), 1e-7)))
        t_ours, t_peer = [], []
        for _ in range(args.reps):
            t_ours.append(time_once(ours, inner))
            t_peer.append(time_once(peer, inner))
        mo, mp = statistics.median(t_ours), statistics.median(t_peer)
        print(f"{name:32s} {mo * 1e6:8.1f}us {mp * 1e6:8.1f}us {mo / mp:10.3f}")


if __name__ == "__main__":
    main()
