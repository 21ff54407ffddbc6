"""Typed use of _lumo, checked by mypy against the generated stubs."""
import numpy as np
import numpy.typing as npt

import _lumo
from _lumo import adjacency, door, modeling, nesting, normalization, trajectory


def pipeline(codes: npt.NDArray[np.float64]) -> float:
    k: int = adjacency.n_connections(codes.shape[1])
    names: list[str] = adjacency.connection_names(["A", "B", "C"], diagonal=False)
    per_line = np.array([adjacency.code_connections(row) for row in codes])
    pooled = door.lookback_block(per_line, lookback_size=4, segment_ids=[0] * len(codes))
    smoothed = door.ema_block(per_line, alpha=0.2)
    nets = normalization.normalize_networks(pooled + smoothed)
    centred = modeling.center_points(nets)
    ci = modeling.mean_ci(centred[:, :2], conf_level=0.9)
    stats: modeling.GroupStatsResult = modeling.group_stats(centred[:3], centred[3:])
    n1: int = stats.n1
    found: nesting.NestingCandidatesResult = nesting.nesting_candidates(codes, threshold=0.9)
    fit: dict = trajectory.fit_poly(ci, t=None, max_degree=2)
    d: float = trajectory.integrated_distance(ci[0], ci[1], ci[0], ci[1], t_start=0.0)
    r: float = trajectory.dist_dist_correlation(nets, centred)
    return d + r + k + n1 + len(names) + len(fit) + len(repr(found)) + len(_lumo.__doc__ or "")
