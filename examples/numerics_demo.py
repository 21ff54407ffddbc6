"""End-to-end ZORVA analysis with _lumo, as a host package would run it.

Coded lines → nesting check → connection counts per line → pooling within
conversations → one network per student → normalization → centering →
projection (SVD, outside _lumo) → group intervals and comparison →
trajectories over the sessions → distances and lags between the classes →
faithfulness of the projection. Prints a report and writes
numerics-demo-output/zorva.png.
"""
import os
import sys
import time

import numpy as np

import _lumo
from _lumo import adjacency, door, modeling, nesting, normalization, trajectory

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_discourse import CODES, GROUPS, SESSIONS, generate  # noqa: E402

OUT_DIR = "numerics-demo-output"
DIM1 = "dimension 1: asking → arguing from evidence"
DIM2 = "dimension 2: agreeing → challenging"


def unit_networks(pooled, keys, n_keys):
    """Sum the pooled connection rows of each key (student, or student × session)."""
    nets = np.zeros((n_keys, pooled.shape[1]))
    np.add.at(nets, keys, pooled)
    return nets


def main():
    started = time.perf_counter()
    d = generate()
    n_units = len(d.unit_group)
    print(f"ZORVA demo — {d.codes.shape[0]} coded lines, {len(CODES)} codes, "
          f"{n_units} students in {len(GROUPS)} classes, {SESSIONS} sessions each")

    # 1. Nested and duplicate codes, before anything is accumulated.
    nest = nesting.nesting_candidates(d.codes, threshold=0.95, min_rows=5)
    print("\nNesting candidates (sub ⊂ parent, share of the sub's lines that carry the parent):")
    for (sub, parent), share in zip(nest.pairs, nest.containment):
        print(f"  {CODES[sub]} ⊂ {CODES[parent]}  {share:.2f}")
    if len(nest.duplicates) == 0:
        print("  no duplicate codes")

    # 2. Connection counts per line, pooled over a window inside each conversation.
    per_line = np.array([adjacency.code_connections(row) for row in d.codes])
    segments = d.conversation.tolist()
    pooled = door.lookback_block(per_line, lookback_size=4, segment_ids=segments)
    smoothed = door.ema_block(per_line, alpha=0.3, segment_ids=segments)
    names = adjacency.connection_names(CODES)
    assert len(names) == adjacency.n_connections(len(CODES)) == per_line.shape[1]

    # 3. One network per student and session, normalized and centred; the
    #    projection (SVD, outside _lumo) is fitted on these, so it holds both
    #    the change over the sessions and the difference between the classes.
    keys = d.unit * SESSIONS + d.session
    per_session = normalization.normalize_networks(
        unit_networks(pooled, keys, n_units * SESSIONS))
    centre = per_session.mean(axis=0)
    centred = modeling.center_points(per_session)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    axes = vt[:2].T
    session_of_row = np.tile(np.arange(SESSIONS), n_units)
    group_of_row = np.repeat(d.unit_group, SESSIONS)
    projected = centred @ axes
    # Orient: later sessions to the right on dimension 1, Class B up on dimension 2.
    if np.corrcoef(projected[:, 0], session_of_row)[0, 1] < 0:
        axes[:, 0] = -axes[:, 0]
    if projected[group_of_row == 1, 1].mean() < projected[group_of_row == 0, 1].mean():
        axes[:, 1] = -axes[:, 1]
    session_points = centred @ axes
    traj = session_points.reshape(n_units, SESSIONS, 2)

    # Each student's network over all sessions, in the same space.
    nets = normalization.normalize_networks(unit_networks(pooled, d.unit, n_units))
    points = (nets - centre) @ axes
    in_b = d.unit_group == 1

    for dim, meaning in ((0, "over the sessions"), (1, "between the classes")):
        print(f"\nStrongest connections of dimension {dim + 1} ({meaning}):")
        order = np.argsort(axes[:, dim])
        for j in list(order[::-1][:2]) + list(order[:2]):
            print(f"  {names[j]:<24} {axes[j, dim]:+.3f}")

    # 4. Group intervals and the two-group comparison.
    g1, g2 = points[~in_b], points[in_b]
    print("\nGroup means with 95 % confidence intervals (dimension 1, dimension 2):")
    cis = []
    for name, g in zip(GROUPS, (g1, g2)):
        ci = modeling.mean_ci(g, conf_level=0.95)
        oi = modeling.outlier_ci(g)
        cis.append(ci)
        print(f"  {name}: " + ",  ".join(
            f"{m:+.3f} [{lo:+.3f}, {hi:+.3f}]" for m, lo, hi in ci)
            + f"   (outlier fence ±{oi[0, 1]:.3f})")
    stats = modeling.group_stats(g1, g2)
    print(f"\nClass A vs Class B ({stats!r}):")
    for dim in range(2):
        print(f"  dimension {dim + 1}: Welch t = {stats.t[dim]:+.2f}, df = {stats.df[dim]:.1f}, "
              f"p = {stats.pvalue_t[dim]:.2g}, Cohen's d = {stats.cohens_d[dim]:+.2f};  "
              f"Wilcoxon U = {stats.U[dim]:.0f}, p = {stats.pvalue_u[dim]:.2g}, "
              f"r = {stats.effect_r[dim]:+.2f}")
    ema_nets = normalization.normalize_networks(unit_networks(smoothed, d.unit, n_units))
    ema_points = (ema_nets - centre) @ axes
    ema_stats = modeling.group_stats(ema_points[~in_b], ema_points[in_b])
    print(f"  (EMA pooling instead of the lookback window: dimension 2 t = {ema_stats.t[1]:+.2f})")

    # 5. Trajectories over the sessions: class means, fitted curves, lags.
    group_paths = [traj[d.unit_group == g].mean(axis=0) for g in range(2)]
    fits = [trajectory.fit_poly(path, max_degree=2) for path in group_paths]
    t_dense = np.linspace(0.0, 1.0, 101)
    curves = [trajectory.eval_curve(f["coeffs_x"], f["coeffs_y"], t_dense) for f in fits]
    print("\nGroup trajectories over the sessions (time 0 … 1):")
    for name, f in zip(GROUPS, fits):
        der = trajectory.eval_derivatives(f["coeffs_x"], f["coeffs_y"], t_dense)
        print(f"  {name}: degree {f['degree']} ({f['basis']} basis, leave-one-out error "
              f"{f['cv_error']:.4f}), mean speed {der['speed'].mean():.3f}")
    unit_fits = [trajectory.fit_poly(traj[u], fixed_degree=2) for u in range(n_units)]

    a, b = fits
    dist = trajectory.integrated_distance(a["coeffs_x"], a["coeffs_y"], b["coeffs_x"], b["coeffs_y"])
    one_session = 1.0 / (SESSIONS - 1)
    lag0 = trajectory.lagged_distance(b["coeffs_x"], b["coeffs_y"], a["coeffs_x"], a["coeffs_y"], 0.0)
    lag1 = trajectory.lagged_distance(b["coeffs_x"], b["coeffs_y"], a["coeffs_x"], a["coeffs_y"],
                                      one_session)
    print(f"  distance between the class curves, integrated over [0, 1]: {dist:.3f}")
    print(f"  Class B following Class A: mean distance {lag0:.3f} at lag 0, "
          f"{lag1:.3f} one session later")
    times = np.arange(SESSIONS, dtype=float)
    sweep = trajectory.sweep_signed_turn_lags(group_paths[1], group_paths[0], times, times, max_lag=3)
    print(f"  lag sweep of the session points: best lag {sweep['best_lag']:+d} session(s) "
          f"(Class B trails Class A), mean distance {sweep['min_mean_distance']:.3f}")

    # 6. How faithful is the two-dimensional picture to the networks?
    ddc = trajectory.dist_dist_correlation(per_session, session_points)
    print(f"\nDistance–distance correlation, networks vs projected points: {ddc:.3f} "
          f"({len(per_session)} student-sessions)")

    path = plot(points, in_b, cis, group_paths, curves, unit_fits, t_dense)
    print(f"\nFigure: {path}   (finished in {time.perf_counter() - started:.1f} s)")


def plot(points, in_b, cis, group_paths, curves, unit_fits, t_dense):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colors = ["#1f77b4", "#d62728"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5.4), constrained_layout=True)
    for g, name in enumerate(GROUPS):
        sel = in_b == bool(g)
        left.scatter(points[sel, 0], points[sel, 1], s=36, color=colors[g], alpha=0.75, label=name)
        (mx, lx, hx), (my, ly, hy) = cis[g]
        left.errorbar(mx, my, xerr=[[mx - lx], [hx - mx]], yerr=[[my - ly], [hy - my]],
                      fmt="s", ms=10, color=colors[g], mec="black", capsize=6, lw=2)
    left.axhline(0, color="0.85", lw=0.8, zorder=0)
    left.axvline(0, color="0.85", lw=0.8, zorder=0)
    left.set_title("Students by class: group mean with 95 % confidence interval")
    left.set_xlabel(DIM1)
    left.set_ylabel(DIM2)
    left.legend(loc="best")

    n_per = len(unit_fits) // 2
    for u, f in enumerate(unit_fits):
        xy = trajectory.eval_curve(f["coeffs_x"], f["coeffs_y"], t_dense)
        right.plot(xy[:, 0], xy[:, 1], color=colors[u // n_per], alpha=0.15, lw=1)
    for g, name in enumerate(GROUPS):
        xy = curves[g]
        right.plot(xy[:, 0], xy[:, 1], color=colors[g], lw=2.5, label=f"{name} (fitted)")
        right.scatter(group_paths[g][:, 0], group_paths[g][:, 1], color=colors[g],
                      edgecolor="black", zorder=3, s=40)
        for s, (x, y) in enumerate(group_paths[g]):
            right.annotate(str(s + 1), (x, y), textcoords="offset points", xytext=(5, 5),
                           fontsize=8, color=colors[g])
        right.annotate("", xy=xy[-1], xytext=xy[-6],
                       arrowprops=dict(arrowstyle="-|>", color=colors[g], lw=2))
    right.set_title("Trajectories over sessions 1–6 (class means and students)")
    right.set_xlabel(DIM1)
    right.set_ylabel(DIM2)
    right.legend(loc="best")
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "zorva.png")
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return path


if __name__ == "__main__":
    main()
