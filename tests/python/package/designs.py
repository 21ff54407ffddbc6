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


def with_condition(data, k):
    """The sample with a unit attribute ``condition`` of k values, constant per student."""
    students = sorted(data["student"].unique())
    condition = {s: f"c{i % k}" for i, s in enumerate(students)}
    return data.assign(condition=data["student"].map(condition))


def team_lines(condition_per, seed=3):
    """Coded lines of 4 teams × 5 speakers; condition given per team or per speaker."""
    rng = np.random.default_rng(seed)
    rows = []
    for team in range(4):
        for line in range(300):
            speaker = int(rng.integers(5))
            cond = "x" if (team if condition_per == "team" else speaker) % 2 else "y"
            p = 0.6 if team % 2 else 0.3
            rows.append({"team": f"T{team}", "speaker": f"s{speaker}", "talk": team,
                         "condition": cond, **{c: int(rng.random() < p if c in "AB" else
                                                      rng.random() < 0.4) for c in "ABCD"}})
    return pd.DataFrame(rows)
