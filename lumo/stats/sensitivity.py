"""Would the result hold with another window? The model refitted for every window length,
the headline comparison run again, and the picture compared with the chosen window's.

For each window: the variance explained and the fit per dimension, the
comparison's effect (mean difference with its interval, Cohen's d) and its
valid test (``p`` and ``test``, as :func:`lumo.stats.compare` gives them at
the design's level), and how far the configuration agrees with the reference
window's: the Procrustes correlation of the units' points and of the node
positions (√(1 − disparity) after the best translation, scaling and
rotation, ``scipy.spatial.procrustes``) and, per dimension, the absolute
correlation of the loadings (an axis's sign is a convention). Each window's networks are those ``accumulate`` gives for
that window alone.
"""
from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

from .._util.validation import ArgumentError, check
from ..accumulation.front import accumulate
from ..model.fitted import Model
from .permutation import draw_seed

__all__ = ["sensitivity", "SENSITIVITY_COLUMNS", "sensitivity_sentence"]

#: The columns of :func:`sensitivity` (``mean_diff`` … ``test`` with a comparison only).
SENSITIVITY_COLUMNS = ["window", "dimension", "variance_explained", "fit", "mean_diff",
                       "diff_lower", "diff_upper", "cohens_d", "p", "test",
                       "points_agreement", "nodes_agreement", "loadings_correlation"]


def _agreement(x: np.ndarray, y: np.ndarray) -> float:
    from scipy.spatial import procrustes
    try:
        return float(np.sqrt(max(0.0, 1.0 - procrustes(x, y)[2])))
    except ValueError:              # a configuration without spread
        return float("nan")


def sensitivity(data, *, units, conversation, codes, windows: Sequence = (1, 2, 3, 4, 6, 8,
                                                                           None),
                reference=4, model: str = "window", dims: int = 2, rotation="svd",
                by: Optional[str] = None, a=None, b=None, cluster: Optional[str] = None,
                pair: Optional[str] = None, permutations: Optional[int] = None,
                seed: Optional[int] = None, **accumulate_options) -> pd.DataFrame:
    """The model and the comparison for every window length.

    Parameters
    ----------
    data, units, conversation, codes, model, **accumulate_options
        As for :func:`lumo.accumulate`.
    windows : sequence of int or None
        The window lengths (None: the whole conversation so far).
    reference : int or None, default 4
        The window the others are compared with; added to ``windows`` when missing.
    dims, rotation
        As for :class:`lumo.Model` (a rotation built from groups is built again for
        every window).
    by, a, b, cluster, pair, permutations, seed
        With ``by``: the two-group comparison of :func:`lumo.stats.compare` for
        every window, with the same seed (one is drawn when none is given).

    Returns
    -------
    pandas.DataFrame
        One row per window and dimension, columns :data:`SENSITIVITY_COLUMNS`;
        ``attrs["seed"]`` the seed used.
    """
    windows = list(windows)
    if not windows:
        raise ArgumentError("windows", "expected at least one window length")
    for w in windows:
        check("window", w, "windows")
    check("window", reference, "reference")
    if reference not in windows:
        windows.append(reference)
    if by is not None and (a is None or b is None):
        raise ArgumentError("by", "give the two groups a and b to compare")
    seed = check("seed", seed)
    if by is not None and seed is None and permutations != 0:
        seed = draw_seed()
    fitted = {}
    for w in windows:
        acc = accumulate(data, units=units, conversation=conversation, codes=codes, window=w,
                         model=model, **accumulate_options)
        fitted[w] = Model(acc, dims=dims, rotation=rotation)
    ref = fitted[reference]
    rows = []
    for w, m in fitted.items():
        compared = (m.compare(by, a, b, cluster=cluster, pair=pair, permutations=permutations,
                              seed=seed) if by is not None else None)
        shared = m.points.index.intersection(ref.points.index)
        points = _agreement(ref.points.loc[shared].to_numpy(), m.points.loc[shared].to_numpy())
        nodes = _agreement(ref.node_positions.to_numpy(), m.node_positions.to_numpy())
        for d in m.points.columns:
            row = {"window": "whole conversation" if w is None else w, "dimension": d,
                   "variance_explained": float(m.variance_explained[d]),
                   "fit": float(m.fit.loc[d, "pearson"])}
            if compared is not None:
                c = compared.loc[d]
                row.update(mean_diff=c["mean_diff"], diff_lower=c.get("diff_lower", np.nan),
                           diff_upper=c.get("diff_upper", np.nan),
                           cohens_d=c.get("cohens_d", c.get("d_z", np.nan)), p=c["p"],
                           test=c["test"])
            # Absolute: which end of an SVD axis is positive is a convention.
            row.update(points_agreement=points, nodes_agreement=nodes,
                       loadings_correlation=abs(float(np.corrcoef(ref.loadings[d],
                                                                  m.loadings[d])[0, 1])))
            rows.append(row)
    out = pd.DataFrame(rows)
    out = out[[c for c in SENSITIVITY_COLUMNS if c in out.columns]]
    out.attrs["seed"] = seed
    return out


def sensitivity_sentence(table: pd.DataFrame, dimension: str = "d1",
                         alpha: float = 0.05) -> str:
    """One sentence on where the comparison on ``dimension`` holds: the windows at which
    its ``p`` is below ``alpha``, and those at which it is not detected."""
    rows = table[table["dimension"] == dimension]
    if "p" not in rows:
        return ""
    held = [str(w) for w, p in zip(rows["window"], rows["p"]) if p < alpha]
    missed = [str(w) for w, p in zip(rows["window"], rows["p"]) if not p < alpha]
    if not missed:
        return f"The difference on {dimension} holds at every window tried ({', '.join(held)})."
    if not held:
        return f"The difference on {dimension} is not detected at any window tried."
    return (f"The difference on {dimension} holds for windows {', '.join(held)}; at "
            f"{', '.join(missed)} it is not detected (p ≥ {alpha:g}).")
