"""The README's figures per study design, drawn from the sample.

    .venv/bin/python -P examples/design_figures.py      # writes docs/design-*.png

Three study designs on the sample's lines: three groups of students (a unit
attribute given here, each student in one of three tutorial groups), the
directed networks of the two classes, and each dimension against the sessions.
"""
import os
import warnings

import pandas as pd

import lumo

HERE = os.path.dirname(os.path.abspath(__file__))
CODES = ["Question", "Hypothesis", "Data", "Graph", "Evidence", "Claim", "Agreement",
         "Challenge", "Revision", "Summary"]


def main() -> None:
    data = pd.read_csv(os.path.join(HERE, "sample_discourse.csv"))
    students = sorted(data["student"].unique())
    tutorial = {s: f"tutorial {i % 3 + 1}" for i, s in enumerate(students)}
    data["tutorial"] = data["student"].map(tutorial)
    out = os.path.join(HERE, "..", "docs")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        acc = lumo.accumulate(data, units=["class", "student"], conversation="conversation",
                              codes=CODES)
        three = lumo.Model(acc, dims=2, rotation=lumo.MeansRotation("tutorial"))
        figures = {"design-k-groups": lumo.plot.points(three, by="tutorial", pyplot=False)}
        directed = lumo.accumulate(data, units=["class", "student"],
                                   conversation="conversation", codes=CODES, directed=True)
        model = lumo.Model(directed, dims=2, rotation=("class", "Class A", "Class B"))
        figures["design-directed"] = lumo.plot.network(
            model, by="class", difference=("Class A", "Class B"), min_share=0.3, pyplot=False)
        classes = lumo.Model(acc, dims=2, rotation=("class", "Class A", "Class B"))
        figures["design-over-time"] = lumo.plot.over_time(
            classes, result=classes.trajectories("session", "class", seed=1), pyplot=False)
    for name, ax in figures.items():
        with lumo.plot.style():
            ax.figure.savefig(os.path.join(out, f"{name}.png"), dpi=110)


if __name__ == "__main__":
    main()
