"""Permutation tests of group differences, in seeded batches.

Random relabelling j draws from the j-th child of ``SeedSequence(seed)``; the
relabellings are sent out in batches of :data:`BATCH`, so the counts — and the
p-values — are the same whatever the batch size and whether the batches run
here or on any number of Dask workers.

Units are relabelled one by one, or, with clusters, whole clusters at a time
(every unit of a cluster keeps its cluster's new group); paired designs swap
the two labels within pairs (sign flips), or within whole clusters of pairs.
When there are no more distinct relabellings than permutations asked for,
every one of them is enumerated instead and the p-value is exact.

The statistic is the absolute mean difference for two groups (of the pairs'
differences, paired) and Welch's F for more. When the model's rotation is built from a group being compared,
relabelling the units moves that rotation too, so every permutation refits it
from the relabelled groups (see :meth:`lumo.model.rotation.Rotation.refitter`).
When the rotation carries every difference of the compared group means on
its first axes, the means are equal on the further axes for every labelling:
only the first axes are refitted, and the further statistics are exactly 0,
as observed.
"""
from __future__ import annotations

import itertools
import math
from typing import Callable, Optional

import numpy as np

from ..model.state import ModelState

__all__ = ["start_group_pvalues", "PendingPvalues", "welch_f", "cluster_labellings", "BATCH",
           "TOLERANCE", "BUDGET", "Design", "draw_seed"]

# Permutations per batch: a batch is the unit of work sent to a worker, with
# its own random stream, so results do not depend on how many workers run.
BATCH = 100

#: Relabellings of a permutation test when none are asked for: every distinct one when
#: there are no more, else this many at random (p then rests on 2,000 labellings with
#: the observed one, and its Monte Carlo error at p = 0.05 is about 0.005).
BUDGET = 1999

# Statistics within this of the observed one (relative to it when it is larger
# than 1) count as "at least as large": the networks have unit length, so
# points are of order 1 and this is far above rounding noise yet far below any
# real difference. It keeps a relabelling that reproduces the observed groups
# counted whatever the rounding of the machine that refits it.
TOLERANCE = 1e-9


def welch_f(pts: np.ndarray, codes: np.ndarray, k: int):
    """Welch's F and its denominator degrees of freedom per column of ``pts``.

    ``codes`` gives each row's group (0 … k − 1). A group of one unit or
    without spread leaves F undefined (NaN).
    """
    onehot = (codes[:, None] == np.arange(k)).astype(float)
    n = onehot.sum(axis=0)[:, None]
    with np.errstate(divide="ignore", invalid="ignore"):
        means = (onehot.T @ pts) / n
        dev = pts - means[codes]
        var = (onehot.T @ (dev * dev)) / (n - 1)
        w = n / var
        total = w.sum(axis=0)
        grand = (w * means).sum(axis=0) / total
        between = (w * (means - grand) ** 2).sum(axis=0) / (k - 1)
        spread = ((1.0 - w / total) ** 2 / (n - 1)).sum(axis=0)
        f = between / (1.0 + 2.0 * (k - 2) / (k * k - 1.0) * spread)
        df2 = (k * k - 1.0) / (3.0 * spread)
    bad = ~np.isfinite(var).all(axis=0) | (var <= 0).any(axis=0)
    f[bad] = np.nan
    df2[bad] = np.nan
    return f, df2


def group_statistic(values, members, codes, k, dims, refit, sub=None):
    """Per dimension, the statistic of one labelling of the member units.

    ``refit`` None: ``values`` are the units' points. Otherwise they are the
    centred networks and the rotation is refitted from the relabelled groups.
    Two groups: |mean of group 1 − mean of group 0|; more: Welch's F. ``sub``:
    ``values[members]``, when the caller has it already.
    """
    sub = values[members] if sub is None else sub
    if refit is None:
        pts = sub
    else:
        pts = sub @ refit(values, members, codes, dims)
        if pts.shape[1] < dims:
            pts = np.column_stack([pts, np.zeros((len(pts), dims - pts.shape[1]))])
    if k == 2:
        in_b = codes == 1
        return np.abs(pts[in_b].mean(axis=0) - pts[~in_b].mean(axis=0))
    stat = welch_f(pts, codes, k)[0]
    # Dimensions where the means are equal by construction have no spread
    # between groups at all: 0, as observed, not an undefined ratio.
    if refit is not None and pts.shape[1] > 0:
        stat[np.all(pts == 0.0, axis=0)] = 0.0
    return stat


def at_least(stat: np.ndarray, observed: np.ndarray) -> np.ndarray:
    return stat >= observed - TOLERANCE * np.maximum(1.0, np.abs(observed))


class Design:
    """Who is relabelled and how.

    ``codes``: the group (0 … k − 1) of every member unit. ``block_of``: each
    member's block (0 … c − 1), the units that move together: a unit alone,
    a cluster, or a pair. Relabelling designs (``pairs`` None) permute the
    blocks' groups; paired designs swap the two labels of every flipped block
    (a pair, or a cluster of pairs) and take as statistic the mean of the
    pairs' differences; ``pairs`` holds the positions among the members of
    each pair's unit of group 0 and of group 1. In a paired design, members
    without a partner are in block ``blocks`` (one past the last), which is
    never flipped.
    """

    def __init__(self, codes: np.ndarray, k: int, block_of: Optional[np.ndarray] = None,
                 pairs: Optional[tuple] = None):
        self.codes = codes
        self.k = k
        self.block_of = np.arange(len(codes)) if block_of is None else block_of
        self.pairs = pairs
        if pairs is None:
            first = np.unique(self.block_of, return_index=True)[1]
            self.block_codes = codes[first]
            self.blocks = len(first)
        else:
            paired = np.concatenate(pairs)
            self.blocks = int(self.block_of[paired].max(initial=-1)) + 1

    def draw(self, rng):
        """One random relabelling: the codes of the members."""
        if self.pairs is not None:
            return self.flipped(rng.integers(0, 2, self.blocks).astype(bool))
        return rng.permutation(self.block_codes)[self.block_of]

    def flipped(self, flips: np.ndarray) -> np.ndarray:
        """The codes of the members with the blocks of ``flips`` swapped."""
        return np.where(np.append(flips, False)[self.block_of], 1 - self.codes, self.codes)

    def count(self) -> int:
        """How many distinct relabellings there are."""
        if self.pairs is not None:
            return 2 ** self.blocks
        sizes = np.bincount(self.block_codes, minlength=self.k)
        total = math.factorial(self.blocks)
        for s in sizes:
            total //= math.factorial(int(s))
        return total

    def every(self) -> np.ndarray:
        """Every distinct relabelling, one row of member codes each (the observed one
        among them)."""
        if self.pairs is not None:
            flips = (np.arange(2 ** self.blocks)[:, None] >> np.arange(self.blocks)) & 1
            return np.array([self.flipped(f.astype(bool)) for f in flips])
        return cluster_labellings(self.block_codes, self.k)[:, self.block_of]

    def renamings(self):
        """The relabellings that keep the observed partition of the blocks and rename its
        groups (groups of equal size exchanged), or flip every pair: the statistic may
        take the observed value on them whatever the data (|mean difference| and Welch's
        F do not see group names), which bounds how small p can be."""
        if self.pairs is not None:
            yield self.flipped(np.ones(self.blocks, dtype=bool))
            return
        sizes = np.bincount(self.block_codes, minlength=self.k)
        if self.k > MAX_RENAMED:
            return
        for names in itertools.permutations(range(self.k)):
            names = np.array(names)
            if (names != np.arange(self.k)).any() and (sizes[names] == sizes).all():
                yield names[self.codes]


# Groups up to which the renamings of the observed labelling are tried (k! of them).
MAX_RENAMED = 6


def cluster_labellings(cluster_codes: np.ndarray, k: int) -> np.ndarray:
    """Every distinct assignment of the clusters to the groups with the observed group sizes,
    one per row (the observed one among them)."""
    sizes = np.bincount(cluster_codes, minlength=k)
    c = len(cluster_codes)
    out = []

    def fill(free: tuple, group: int, row: np.ndarray):
        if group == k - 1:
            row = row.copy()
            row[list(free)] = group
            out.append(row)
            return
        for chosen in itertools.combinations(free, int(sizes[group])):
            row2 = row.copy()
            row2[list(chosen)] = group
            fill(tuple(i for i in free if i not in chosen), group + 1, row2)

    fill(tuple(range(c)), 0, np.zeros(c, dtype=cluster_codes.dtype))
    return np.array(out)


def run_batch(values, members, design, dims, refit, observed, seed_seq, size):
    """Count, per dimension, the permutations of one batch at least as extreme as observed.

    ``seed_seq`` a list of SeedSequences: one random relabelling from each; None:
    ``size`` is an array of labellings, each scored once.
    """
    from threadpoolctl import threadpool_limits
    hits = np.zeros(len(observed), dtype=np.int64)
    # The member units are the same in every relabelling: taken out once.
    sub = values[members]
    # Each refit is a small SVD: BLAS threads cost far more than they bring
    # there (one thread per batch also keeps workers from oversubscribing).
    with threadpool_limits(limits=1, user_api="blas"):
        if seed_seq is None:
            for codes in size:
                hits += at_least(statistic(values, members, codes, design, dims, refit, sub),
                                 observed)
            return hits
        for child in seed_seq:
            codes = design.draw(np.random.default_rng(child))
            hits += at_least(statistic(values, members, codes, design, dims, refit, sub),
                             observed)
    return hits


def statistic(values, members, codes, design: Design, dims, refit, sub=None):
    """The statistic of one relabelling of the design's members."""
    if design.pairs is None:
        return group_statistic(values, members, codes, design.k, dims, refit, sub)
    return paired_statistic(values, members, codes, design, dims, refit, sub)


def paired_statistic(values, members, codes, design: Design, dims, refit, sub=None):
    """|mean over pairs of (the unit labelled 1 − the unit labelled 0)| per dimension."""
    sub = values[members] if sub is None else sub
    pts = sub if refit is None else sub @ refit(values, members, codes, dims)
    if pts.shape[1] < dims:
        pts = np.column_stack([pts, np.zeros((len(pts), dims - pts.shape[1]))])
    assert design.pairs is not None
    first, second = design.pairs
    # A flipped pair has its unit of group 0 labelled 1: its difference changes sign.
    sign = np.where(codes[second] == 1, 1.0, -1.0)[:, None]
    return np.abs((sign * (pts[second] - pts[first])).mean(axis=0))


class PendingPvalues:
    """Permutation p-values under way: on a cluster, the batches run while the caller
    does other work; ``result()`` waits for them (here: computes them) and gives the
    p-values per dimension, the number of relabellings they rest on (with the observed
    one) and whether they were enumerated; ``cancel()`` gives them up."""

    def __init__(self, finish: Callable[[], tuple], cancel: Callable[[], None] = lambda: None):
        self._finish, self._cancel = finish, cancel

    def result(self) -> tuple:
        return self._finish()

    def cancel(self) -> None:
        self._cancel()


def start_group_pvalues(state: ModelState, by, groups: list, masks: list, permutations: int,
                        seed: Optional[int], client=None,
                        cluster: Optional[np.ndarray] = None,
                        pairs: Optional[tuple] = None) -> PendingPvalues:
    """p_perm per dimension for the groups ``groups`` of ``by`` (one mask over the units
    each), started: on a Dask cluster the batches are submitted and run while the caller
    goes on; in this process they run at ``result()``.

    p_perm is the share of relabellings at least as extreme as observed, the observed
    labelling counted among them: hits / total when every distinct relabelling is
    enumerated (there are no more than ``permutations``), else (1 + hits) /
    (permutations + 1) over random ones. Units are relabelled one by one, or with
    ``cluster`` (the cluster index of every unit) whole clusters at a time. With
    ``pairs`` (two arrays of unit indices: each pair's unit of ``groups[0]`` and of
    ``groups[1]``), the two labels are swapped within pairs (within whole clusters of
    pairs with ``cluster``) and the statistic is the mean of the pairs' differences.
    ``result()`` gives (p, total, exact, smallest possible p).
    """
    k = len(groups)
    member_mask = np.any(masks, axis=0)
    members = np.flatnonzero(member_mask)
    codes = np.zeros(len(members), dtype=np.intp)
    for i, mask in enumerate(masks):
        codes[mask[members]] = i
    position = np.full(len(member_mask), -1, dtype=np.intp)
    position[members] = np.arange(len(members))
    block_of = None
    in_pairs = None
    if pairs is not None:
        in_pairs = (position[pairs[0]], position[pairs[1]])
        # The two units of a pair move together: one block per pair, or per cluster of
        # pairs; a unit without a partner keeps its label (the block past the last).
        if cluster is None:
            pair_block = np.arange(len(pairs[0]), dtype=np.intp)
        else:
            pair_block = np.unique(cluster[pairs[0]], return_inverse=True)[1].astype(np.intp)
        block_of = np.full(len(members), int(pair_block.max(initial=-1)) + 1, dtype=np.intp)
        block_of[in_pairs[0]] = pair_block
        block_of[in_pairs[1]] = pair_block
    elif cluster is not None:
        block_of = np.unique(cluster[members], return_inverse=True)[1].astype(np.intp)
    design = Design(codes, k, block_of, in_pairs)
    dims = state.dims
    refit = state.rotation.refitter(state.units, by, groups)
    values = state.centred if refit is not None else state.points.to_numpy()
    observed = statistic(values, members, codes, design, dims, refit)
    exact = design.count() <= permutations
    if exact:
        # The observed labelling and those renamings of it that reproduce its statistic
        # (exactly so on the data, since they do on any data) are always counted.
        same = np.ones(len(observed))
        for codes_ in design.renamings():
            stat = statistic(values, members, codes_, design, dims, refit)
            same += at_least(stat, observed) & at_least(observed, stat)
        finite = ~np.isnan(observed)
        smallest = float(same[finite].min() / design.count()) if finite.any() else np.nan
    else:
        smallest = 1.0 / (permutations + 1)
    jobs: list
    if exact:
        every = design.every()
        jobs = [(None, every[i:i + BATCH]) for i in range(0, len(every), BATCH)]
    else:
        # Relabelling j draws from child j of SeedSequence(seed): the same relabellings
        # whatever the batches and wherever they run.
        children = np.random.SeedSequence(seed).spawn(permutations)
        jobs = [(children[i:i + BATCH], None) for i in range(0, permutations, BATCH)]

    def pvalues(counts) -> tuple:
        hits = np.sum(counts, axis=0) if counts else np.zeros(len(observed), dtype=np.int64)
        if exact:
            p = hits / float(len(every))
            total = len(every)
        else:
            p = (1.0 + hits) / (permutations + 1.0)
            total = permutations + 1
        return np.where(np.isnan(observed), np.nan, p), total, exact, smallest

    client = active_client(client)
    if client is None:
        return PendingPvalues(lambda: pvalues(
            [run_batch(values, members, design, dims, refit, observed, s, n) for s, n in jobs]))
    # Each worker receives the networks once; a batch is a small task.
    shared = client.scatter(values, broadcast=True, hash=False)
    futures = [client.submit(run_batch, shared, members, design, dims, refit, observed,
                             s, n, pure=False) for s, n in jobs]

    def release() -> None:
        client.cancel([shared, *futures])

    def finish() -> tuple:
        try:
            counts = client.gather(futures)
        finally:
            release()
        return pvalues(counts)

    return PendingPvalues(finish, release)


def draw_seed() -> int:
    """A fresh seed for a run that was given none, small enough to write down."""
    return int(np.random.SeedSequence().generate_state(1)[0])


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
