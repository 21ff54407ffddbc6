"""Permutation test of a two-group difference, in seeded batches.

The permutations are split into batches of a fixed size; batch i draws from
the i-th child of ``SeedSequence(seed)``, so the counts — and the p-values —
are the same whether the batches run here or on any number of Dask workers.
"""
from __future__ import annotations

from typing import Optional

import numpy as np

from .model import group_axes

BATCH = 100

# Mean differences within this of the observed one count as "at least as
# large": the networks have unit length, so points are of order 1 and this is
# far above rounding noise yet far below any real difference. It keeps a
# dimension whose difference is zero by construction (the further axes of a
# group rotation) at p = 1 instead of a coin toss between rounding errors.
ROUNDING = 1e-9


def mean_differences(centred, axes_or_none, members, in_b_of_members, k, refit):
    """|mean_b − mean_a| per dimension for one labelling of the member units."""
    sub = centred[members]
    in_a = ~in_b_of_members
    if refit:
        mask_a = np.zeros(len(centred), dtype=bool)
        mask_b = np.zeros(len(centred), dtype=bool)
        mask_a[members[in_a]] = True
        mask_b[members[in_b_of_members]] = True
        axes = group_axes(centred, mask_a, mask_b, k)
        pts = sub @ axes
    else:
        pts = sub if axes_or_none is None else sub @ axes_or_none
    return np.abs(pts[in_b_of_members].mean(axis=0) - pts[in_a].mean(axis=0))


def run_batch(centred, axes, members, labels_b, k, refit, observed, seed_seq, size):
    """Count, per dimension, the permutations of one batch at least as extreme as observed."""
    rng = np.random.default_rng(seed_seq)
    hits = np.zeros(len(observed), dtype=np.int64)
    for _ in range(size):
        perm = rng.permutation(labels_b)
        hits += mean_differences(centred, axes, members, perm, k, refit) >= observed - ROUNDING
    return hits


def permutation_pvalues(model, in_a, in_b, permutations: int, seed: Optional[int],
                        refit: bool, client=None) -> np.ndarray:
    """p_perm per dimension: (1 + #{permutations with |Δ| ≥ observed}) / (permutations + 1)."""
    members = np.flatnonzero(in_a | in_b)
    labels_b = in_b[members]
    k = model.dims
    if refit:
        # The rotation is rebuilt from the labels: work on the centred networks.
        centred = model._centred
        axes = None
    else:
        centred = model.points.to_numpy()
        axes = None
    observed = mean_differences(centred, axes, members, labels_b, k, refit)
    sizes = [BATCH] * (permutations // BATCH)
    if permutations % BATCH:
        sizes.append(permutations % BATCH)
    seeds = np.random.SeedSequence(seed).spawn(len(sizes))
    args = [(seq, size) for seq, size in zip(seeds, sizes)]
    client = _client(client)
    if client is None:
        counts = [run_batch(centred, axes, members, labels_b, k, refit, observed, s, n)
                  for s, n in args]
    else:
        shared = client.scatter(centred, broadcast=True)
        futures = [client.submit(run_batch, shared, axes, members, labels_b, k, refit,
                                 observed, s, n, pure=False) for s, n in args]
        counts = client.gather(futures)
    hits = np.sum(counts, axis=0)
    return (1.0 + hits) / (permutations + 1.0)


def _client(client):
    """The given client, else the active distributed client, else None."""
    if client is not None:
        return client
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None
