"""Which connections differ between two groups: one test per connection, at the level of
the design, with the false discovery rate controlled over all of them.

For every connection the difference of the groups' mean normalized weights
(b − a; for pairs the mean of the pairs' differences) with its t interval,
and a permutation p-value of its absolute size. Every connection is scored on
the same relabellings — units, whole clusters, or sign flips within pairs (of
whole clusters of pairs) — so the tests are comparable and their dependence
is the data's own; every distinct relabelling when there are no more than
the budget, else that many at random, seeded as the other permutation tests
(:mod:`lumo.stats.permutation`). The normalized networks do not depend on any
rotation, so nothing is refitted. ``q`` adjusts ``p`` over the connections
tested (Benjamini–Hochberg by default).
"""
from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from .._util.validation import ArgumentError, check, fraction
from ..data.groups import group_mask
from .headline import paired_half_width, welch_interval
from .inference import (ADJUSTED, ADJUSTMENTS, adjusted_p, cluster_codes, cluster_means,
                        matched_pairs, state_of, two_values)
from .permutation import BUDGET, TOLERANCE, Design, draw_seed

__all__ = ["connection_tests", "CONNECTION_COLUMNS"]

#: The columns of :func:`connection_tests`, indexed by ``connection``.
CONNECTION_COLUMNS = ["mean_a", "mean_b", "difference", "diff_lower", "diff_upper", "p", "q",
                      "test", "tested", "note"]

# Relabellings scored together: a chunk × members matrix times the members' networks.
CHUNK = 256


def connection_tests(model, by: str, a, b, cluster: Optional[str] = None,
                     pair: Optional[str] = None, permutations: Optional[int] = None,
                     seed: Optional[int] = None, adjust: str = "fdr_bh",
                     conf_level: float = 0.95) -> pd.DataFrame:
    """Test every connection's difference between groups ``a`` and ``b`` of ``by``.

    Parameters
    ----------
    model : Model
    by, a, b
        A unit attribute and two of its values.
    cluster : str, optional
        A unit attribute within which ``by`` is constant: whole clusters are
        relabelled, and the intervals are on the cluster means.
    pair : str, optional
        A unit attribute matching the units of ``a`` and ``b`` (the same student
        before and after): the labels are swapped within pairs (with
        ``cluster``, within whole clusters of pairs), the intervals paired t.
    permutations : int, optional
        Relabellings (default: every distinct one up to 1,999, else 1,999 at
        random).
    seed : int, optional
        Seed of the random relabellings (drawn, and named in ``test``, when not
        given).
    adjust : str, default "fdr_bh"
        The adjustment of ``p`` over the connections tested into ``q``: any of
        :data:`lumo.stats.inference.ADJUSTMENTS` ("holm", "bonferroni", …).
    conf_level : float, default 0.95

    Returns
    -------
    pandas.DataFrame
        One row per connection (index ``connection``), columns
        :data:`CONNECTION_COLUMNS`. A connection whose weight never differs
        between the units compared is not tested (p and q NaN).
    """
    state = state_of(model)
    a, b = two_values(state, by, a, b)
    permutations = check("permutations", permutations)
    seed = check("seed", seed)
    conf_level = fraction(conf_level, "conf_level", open_high=True)
    if adjust not in ADJUSTMENTS:
        raise ArgumentError("adjust", f"expected one of {', '.join(ADJUSTMENTS)}, got {adjust!r}")
    runs = BUDGET if permutations is None else permutations
    nets = state.normalized.to_numpy(dtype=np.float64)
    in_a, in_b = group_mask(state.units, by, a), group_mask(state.units, by, b)
    if pair is not None:
        sides, matched, _ = matched_pairs(state, by, a, b, pair, stacklevel=3)
        first, second = sides[0][matched].to_numpy(), sides[1][matched].to_numpy()
        clusters = cluster_codes(state, by, [a, b], cluster, pair=pair) if cluster else None
        members = np.concatenate([first, second])
        codes = np.repeat([0, 1], len(first))
        n = len(first)
        block = (np.unique(clusters[first], return_inverse=True)[1] if clusters is not None
                 else np.arange(n))
        design = Design(codes, 2, np.concatenate([block, block]),
                        (np.arange(n), np.arange(n, 2 * n)))
        diffs = nets[second] - nets[first]
        mean_a, mean_b = nets[first].mean(axis=0), nets[second].mean(axis=0)
        observed = diffs.mean(axis=0)
        lower, upper = _paired_interval(diffs, conf_level)
        level = f"{cluster} values, their pairs flipped together" if cluster else "pairs"
        how = "sign flips"
    else:
        clusters = cluster_codes(state, by, [a, b], cluster)
        members = np.flatnonzero(in_a | in_b)
        codes = in_b[members].astype(np.intp)
        design = Design(codes, 2, None if clusters is None
                        else np.unique(clusters[members], return_inverse=True)[1])
        mean_a, mean_b = nets[in_a].mean(axis=0), nets[in_b].mean(axis=0)
        observed = mean_b - mean_a
        if clusters is None:
            lower, upper = welch_interval(nets[in_a], nets[in_b], conf_level)
        else:
            lower, upper = welch_interval(cluster_means(nets, clusters, in_a),
                                          cluster_means(nets, clusters, in_b), conf_level)
        level = f"{cluster} values" if cluster else "units"
        how = "relabellings"
    x = nets[members]
    varies = np.ptp(x, axis=0) > 0
    exact = design.count() <= runs
    if runs and not exact and seed is None:
        seed = draw_seed()
    p = np.full(len(observed), np.nan)
    if runs:
        hits, total = _hits(design, x, np.abs(observed), runs, seed, exact)
        p = hits / total if exact else (1.0 + hits) / (runs + 1.0)
    p[~varies] = np.nan
    blocks = design.blocks
    test = ("" if not runs else
            f"permutation, exact: {total:,} {how} of {blocks:,} {level}" if exact else
            f"permutation, {runs:,} random {how} of {blocks:,} {level}, seed {seed}")
    if test and adjust != "none":
        test += f"; q: {ADJUSTED[adjust]} over the connections tested"
    out = pd.DataFrame({"mean_a": mean_a, "mean_b": mean_b, "difference": observed,
                        "diff_lower": lower, "diff_upper": upper, "p": p,
                        "q": adjusted_p(p, adjust)},
                       index=pd.Index(list(state.acc.networks.columns), name="connection"))
    out["test"] = np.where(varies & bool(runs), test, "")
    out["tested"] = varies
    out["note"] = np.where(varies, "" if runs else "no permutation test was run "
                           "(permutations=0)", "not tested: the same weight in every unit")
    return out


def _paired_interval(diffs: np.ndarray, conf_level: float) -> tuple:
    mean, half = diffs.mean(axis=0), paired_half_width(diffs, conf_level)
    return mean - half, mean + half


def _hits(design: Design, x: np.ndarray, observed: np.ndarray, runs: int, seed,
          exact: bool) -> tuple:
    """Per connection, how many relabellings give a difference at least as large as
    observed, and how many were scored."""
    if exact:
        every = design.every()
        labellings, total = (every[i:i + CHUNK] for i in range(0, len(every), CHUNK)), \
            len(every)
    else:
        children = np.random.SeedSequence(seed).spawn(runs)
        labellings = (np.array([design.draw(np.random.default_rng(c))
                                for c in children[i:i + CHUNK]])
                      for i in range(0, runs, CHUNK))
        total = runs
    hits = np.zeros(x.shape[1], dtype=np.int64)
    bar = observed - TOLERANCE * np.maximum(1.0, observed)
    for codes in labellings:
        if design.pairs is None:
            one = (codes == 1).astype(np.float64)
            n1 = one.sum(axis=1, keepdims=True)
            diff = (one @ x) / n1 - ((1.0 - one) @ x) / (one.shape[1] - n1)
        else:
            first, second = design.pairs
            # A pair whose unit of group 0 is now labelled 1 counts its difference reversed.
            sign = np.where(codes[:, second] == 1, 1.0, -1.0)
            diff = (sign @ (x[second] - x[first])) / len(second)
        hits += (np.abs(diff) >= bar).sum(axis=0)
    return hits, total
