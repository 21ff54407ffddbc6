"""Permutation test of a two-group difference, in seeded batches.

The permutations are split into batches of :data:`BATCH`; batch i draws from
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

from .state import ModelState

__all__ = ["permutation_pvalues", "BATCH", "TOLERANCE"]

# Permutations per batch: a batch is the unit of work sent to a worker, with
# its own random stream, so results do not depend on how many workers run.
BATCH = 100

# Mean differences within this of the observed one count as "at least as
# large": the networks have unit length, so points are of order 1 and this is
# far above rounding noise yet far below any real difference. It keeps a
# relabelling that reproduces the observed groups counted whatever the
# rounding of the machine that refits it.
TOLERANCE = 1e-9


class Refit:
    """What a permutation needs to refit a rotation: the rotation and, per group it is
    built from, ``"a"`` / ``"b"`` (that compared group, as relabelled) or a fixed mask."""

    def __init__(self, rotation, groups: tuple):
        self.rotation = rotation
        self.groups = groups
        # Built from exactly the two compared groups: only d1 moves.
        self.first_only = len(groups) == 2 and all(isinstance(g, str) for g in groups)


def mean_differences(values, members, in_b_of_members, k, refit: Optional[Refit] = None):
    """|mean_b − mean_a| per dimension for one labelling of the member units.

    ``refit`` None: ``values`` are the units' points. Otherwise they are the
    centred networks and the rotation is refitted from the relabelled groups.
    """
    sub = values[members]
    in_a = ~in_b_of_members
    if refit is None:
        pts = sub
    else:
        masks = []
        for group in refit.groups:
            if isinstance(group, str):
                mask = np.zeros(len(values), dtype=bool)
                mask[members[in_b_of_members if group == "b" else in_a]] = True
            else:
                mask = group
            masks.append(mask)
        pts = sub @ refit.rotation.axes_from_masks(values, masks, 1 if refit.first_only else k)
        if refit.first_only:
            pts = np.column_stack([pts, np.zeros((len(pts), k - 1))])
    return np.abs(pts[in_b_of_members].mean(axis=0) - pts[in_a].mean(axis=0))


def run_batch(values, members, labels_b, k, refit, observed, seed_seq, size):
    """Count, per dimension, the permutations of one batch at least as extreme as observed."""
    from threadpoolctl import threadpool_limits
    rng = np.random.default_rng(seed_seq)
    hits = np.zeros(len(observed), dtype=np.int64)
    # Each refit is a small SVD: BLAS threads cost far more than they bring
    # there (one thread per batch also keeps workers from oversubscribing).
    with threadpool_limits(limits=1, user_api="blas"):
        for _ in range(size):
            perm = rng.permutation(labels_b)
            hits += mean_differences(values, members, perm, k, refit) >= observed - TOLERANCE
    return hits


def refit_for(state: ModelState, by, in_a, in_b) -> Optional[Refit]:
    """How relabelling groups a and b of ``by`` moves the rotation (None: it does not)."""
    rotation = state.rotation
    if rotation.column != by or not rotation.groups:
        return None
    masks = rotation.masks(state.units)
    groups = tuple("a" if np.array_equal(m, in_a) else "b" if np.array_equal(m, in_b) else m
                   for m in masks)
    if all(not isinstance(g, str) for g in groups):
        return None
    return Refit(rotation, groups)


def permutation_pvalues(state: ModelState, by, in_a, in_b, permutations: int,
                        seed: Optional[int], client=None) -> np.ndarray:
    """p_perm per dimension: (1 + #{permutations with |Δ| ≥ observed}) / (permutations + 1).

    The units of groups a and b (masks ``in_a``, ``in_b`` of attribute ``by``)
    are relabelled at random, keeping the group sizes.
    """
    members = np.flatnonzero(in_a | in_b)
    labels_b = in_b[members]
    k = state.dims
    refit = refit_for(state, by, in_a, in_b)
    values = state.centred if refit is not None else state.points.to_numpy()
    observed = mean_differences(values, members, labels_b, k, refit)
    sizes = [BATCH] * (permutations // BATCH)
    if permutations % BATCH:
        sizes.append(permutations % BATCH)
    seeds = np.random.SeedSequence(seed).spawn(len(sizes))
    client = active_client(client)
    if client is None:
        counts = [run_batch(values, members, labels_b, k, refit, observed, s, n)
                  for s, n in zip(seeds, sizes)]
    else:
        # Each worker receives the networks once; a batch is a small task.
        shared = client.scatter(values, broadcast=True, hash=False)
        futures = [client.submit(run_batch, shared, members, labels_b, k, refit,
                                 observed, s, n, pure=False) for s, n in zip(seeds, sizes)]
        counts = client.gather(futures)
        client.cancel([shared, *futures])
    hits = np.sum(counts, axis=0)
    return (1.0 + hits) / (permutations + 1.0)


def active_client(client):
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
