"""The sample coded-discourse file the package tests share, and its codes."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[3]
SAMPLE = ROOT / "examples" / "sample_discourse.csv"
CODES = ["Question", "Hypothesis", "Data", "Graph", "Evidence", "Claim", "Agreement",
         "Challenge", "Revision", "Summary"]
UNITS = ["class", "student"]
GROUPS = ("class", "Class A", "Class B")
