"""Coded lines of a generated study: three conditions given per team, speakers nested in
teams, each speaker observed before and after, and a pretest score per speaker."""
import numpy as np
import pandas as pd

CONDITIONS = ["control", "peer review", "scaffolded"]
DESIGN_CODES = list("ABCDE")


def study_lines(seed=0, teams_per_condition=3, speakers=4, lines=30):
    rng = np.random.default_rng(seed)
    rows = []
    for t in range(teams_per_condition * len(CONDITIONS)):
        cond = CONDITIONS[t % len(CONDITIONS)]
        shift = CONDITIONS.index(cond)
        for s in range(speakers):
            student = f"T{t}s{s}"
            pretest = float(rng.normal(50, 10))
            for phase in ("pre", "post"):
                lift = 0.25 if phase == "post" else 0.0
                for i in range(lines):
                    probs = [0.3 + 0.1 * shift, 0.5 - 0.1 * shift, 0.3 + lift, 0.35, 0.3]
                    rows.append({"condition": cond, "team": f"T{t}", "student": student,
                                 "phase": phase, "pretest": pretest,
                                 "talk": f"T{t}-{phase}",
                                 **{c: int(rng.random() < p) for c, p in zip(DESIGN_CODES,
                                                                             probs)}})
    return pd.DataFrame(rows)
