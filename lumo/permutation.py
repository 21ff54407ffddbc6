"""Permutation test of a two-group difference, in seeded batches.

The permutations are split into batches of a fixed size; batch i draws from
the i-th child of ``SeedSequence(seed)``, so the counts — and the p-values —
are the same whether the batches run here or on any number of Dask workers.

When the model's rotation is built from a group being compared, relabelling
the units moves that rotation too, so every permutation refits it from the
relabelled groups. With the rotation built from exactly the two compared
groups, the group-mean difference lies on the first axis alone for every
labelling (the further axes are orthogonal to it by construction): only that
axis is refitted, and the further dimensions differ by exactly 0, as observed.
"""
from __future__ import annotations

from typing import Optional

import numpy as np

from .model import group_axes, group_mask

BATCH = 100

# Mean differences within this of the observed one count as "at least as
# large": the networks have unit length, so points are of order 1 and this is
# far above rounding noise yet far below any real difference. It keeps a
# relabelling that reproduces the observed groups counted whatever the
# rounding of the machine that refits it.
ROUNDING = 1e-9


def mean_differences(values, members, in_b_of_members, k, rotation=None):
    """|mean_b − mean_a| per dimension for one labelling of the member units.

    ``rotation`` None: ``values`` are the units' points. Otherwise they are the
    centred networks and ``rotation`` names the two groups the rotation is
    fitted from, each ``"a"`` / ``"b"`` (that compared group, as relabelled)
    or a fixed mask over all units.
    """
    sub = values[members]
    in_a = ~in_b_of_members
    if rotation is None:
        pts = sub
    else:
        masks = []
        for group in rotation:
            if isinstance(group, str):
                mask = np.zeros(len(values), dtype=bool)
                mask[members[in_b_of_members if group == "b" else in_a]] = True
            else:
                mask = group
            masks.append(mask)
        first_only = all(isinstance(group, str) for group in rotation)
        pts = sub @ group_axes(values, masks[0], masks[1], 1 if first_only else k)
        if first_only:
            pts = np.column_stack([pts, np.zeros((len(pts), k - 1))])
    return np.abs(pts[in_b_of_members].mean(axis=0) - pts[in_a].mean(axis=0))


def run_batch(values, members, labels_b, k, rotation, observed, seed_seq, size):
    """Count, per dimension, the permutations of one batch at least as extreme as observed."""
    from threadpoolctl import threadpool_limits
    rng = np.random.default_rng(seed_seq)
    hits = np.zeros(len(observed), dtype=np.int64)
    # Each refit is a small SVD: BLAS threads cost far more than they bring
    # there (one thread per batch also keeps workers from oversubscribing).
    with threadpool_limits(limits=1, user_api="blas"):
        for _ in range(size):
            perm = rng.permutation(labels_b)
            hits += mean_differences(values, members, perm, k, rotation) \
                >= observed - ROUNDING
    return hits


def permutation_pvalues(model, in_a, in_b, permutations: int, seed: Optional[int],
                        refit: bool, client=None) -> np.ndarray:
    """p_perm per dimension: (1 + #{permutations with |Δ| ≥ observed}) / (permutations + 1).

    ``refit``: the model's rotation is built from at least one of the two
    compared groups (of the same column), so each permutation refits it.
    """
    members = np.flatnonzero(in_a | in_b)
    labels_b = in_b[members]
    k = model.dims
    if refit:
        # The rotation is rebuilt from the labels: work on the centred networks.
        values = model._centred
        rotation = tuple(_rotation_group(model, value, in_a, in_b)
                         for value in model.rotation[1:])
    else:
        values = model.points.to_numpy()
        rotation = None
    observed = mean_differences(values, members, labels_b, k, rotation)
    sizes = [BATCH] * (permutations // BATCH)
    if permutations % BATCH:
        sizes.append(permutations % BATCH)
    seeds = np.random.SeedSequence(seed).spawn(len(sizes))
    client = _client(client)
    if client is None:
        counts = [run_batch(values, members, labels_b, k, rotation, observed, s, n)
                  for s, n in zip(seeds, sizes)]
    else:
        # Each worker receives the networks once; a batch is a small task.
        shared = client.scatter(values, broadcast=True, hash=False)
        futures = [client.submit(run_batch, shared, members, labels_b, k, rotation,
                                 observed, s, n, pure=False) for s, n in zip(seeds, sizes)]
        counts = client.gather(futures)
        client.cancel([shared, *futures])
    hits = np.sum(counts, axis=0)
    return (1.0 + hits) / (permutations + 1.0)


def _rotation_group(model, value, in_a, in_b):
    """One group of the rotation: "a" or "b" when it is a compared group, else its mask."""
    mask = group_mask(model.units, model.rotation[0], value)
    if np.array_equal(mask, in_a):
        return "a"
    if np.array_equal(mask, in_b):
        return "b"
    return mask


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
