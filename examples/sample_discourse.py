"""Sample coded discourse for the demo, generated from a fixed seed.

Run as a script, it writes examples/sample_discourse.csv (committed), the
file that `make demo` analyses with `lumo analyze`.

Two classes of eight students each talk in six sessions. Every line of talk is
coded with ten codes (present or absent). Planted in the data:

- a group difference: Class B challenges and revises (Challenge & Revision)
  where Class A agrees and summarises (Agreement & Summary);
- a shared drift over the sessions from asking (Question & Hypothesis) towards
  arguing from evidence (Evidence & Claim) — Class B follows the same path one
  session later than Class A;
- a nested code: Graph is coded only on lines that also carry Data.
"""
from dataclasses import dataclass

import numpy as np

CODES = ["Question", "Hypothesis", "Data", "Graph", "Evidence",
         "Claim", "Agreement", "Challenge", "Revision", "Summary"]
GROUPS = ["Class A", "Class B"]
STUDENTS_PER_GROUP = 8
SESSIONS = 6
LINES_PER_SESSION = 400          # per class: 2 × 6 × 400 = 4,800 lines


@dataclass
class Discourse:
    codes: np.ndarray            # lines × codes, 0/1
    unit: np.ndarray             # student id of each line (0 … 15)
    group: np.ndarray            # group of each line (0 = Class A, 1 = Class B)
    session: np.ndarray          # session of each line (0 … 5)
    conversation: np.ndarray     # one id per (class, session): pooling stays inside it
    unit_group: np.ndarray       # group of each student


def generate(seed: int = 2026) -> Discourse:
    rng = np.random.default_rng(seed)
    c = {name: j for j, name in enumerate(CODES)}
    base = np.array([0.12, 0.10, 0.25, 0.0, 0.12, 0.12, 0.10, 0.10, 0.10, 0.10])
    # Each student leans more or less strongly towards their class's style.
    lean = np.clip(rng.normal(0.10, 0.06, 2 * STUDENTS_PER_GROUP), 0.0, 0.6)
    rows, unit, group, session, conversation = [], [], [], [], []
    for g in range(2):
        for s in range(SESSIONS):
            # Drift from asking towards evidence; Class B one session behind.
            w = np.clip((s - g) / (SESSIONS - 2), 0.0, 1.0)
            speaker = g * STUDENTS_PER_GROUP + rng.integers(0, STUDENTS_PER_GROUP, LINES_PER_SESSION)
            lines = (rng.random((LINES_PER_SESSION, len(CODES))) < base).astype(float)
            ask = rng.random(LINES_PER_SESSION) < 0.45 * (1.0 - w)
            argue = rng.random(LINES_PER_SESSION) < 0.45 * w
            lines[ask, c["Question"]] = lines[ask, c["Hypothesis"]] = 1.0
            lines[argue, c["Evidence"]] = lines[argue, c["Claim"]] = 1.0
            own, other = (("Challenge", "Revision"), ("Agreement", "Summary"))[::1 - 2 * (g == 0)]
            style = rng.random(LINES_PER_SESSION) < lean[speaker]
            lines[style, c[own[0]]] = lines[style, c[own[1]]] = 1.0
            rare = rng.random(LINES_PER_SESSION) < 0.05
            lines[rare, c[other[0]]] = lines[rare, c[other[1]]] = 1.0
            # Graph only ever appears with Data.
            has_data = lines[:, c["Data"]] > 0
            lines[:, c["Graph"]] = (has_data & (rng.random(LINES_PER_SESSION) < 0.5)).astype(float)
            rows.append(lines)
            unit.append(speaker)
            group.append(np.full(LINES_PER_SESSION, g))
            session.append(np.full(LINES_PER_SESSION, s))
            conversation.append(np.full(LINES_PER_SESSION, g * SESSIONS + s))
    return Discourse(
        codes=np.vstack(rows), unit=np.concatenate(unit), group=np.concatenate(group),
        session=np.concatenate(session), conversation=np.concatenate(conversation),
        unit_group=np.repeat(np.arange(2), STUDENTS_PER_GROUP))


def to_frame(d: Discourse):
    """The discourse as a coded-lines table, one row per line in spoken order."""
    import pandas as pd
    classes = np.array(GROUPS)[d.group]
    letters = np.array(["A", "B"])[d.group]
    student = [f"{c}{u % STUDENTS_PER_GROUP + 1:02d}" for c, u in zip(letters, d.unit)]
    frame = pd.DataFrame({
        "class": classes,
        "student": student,
        "session": d.session + 1,
        "conversation": [f"{c}-{s + 1}" for c, s in zip(letters, d.session)],
    })
    codes = pd.DataFrame(d.codes.astype(np.int64), columns=CODES)
    return pd.concat([frame, codes], axis=1)


if __name__ == "__main__":
    import os
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_discourse.csv")
    to_frame(generate()).to_csv(path, index=False)
    print(f"wrote {path}")
