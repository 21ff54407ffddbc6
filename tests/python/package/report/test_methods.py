"""The methods paragraph says what was done with the numbers the analysis computed."""
import re
import warnings

import numpy as np
import pytest

from lumo.cli.analysis import run_analysis
from lumo.report.methods import methods_text
from lumo.stats.results import Omnibus, Regression

from designs import DESIGN_CODES, study_lines
from sample import CODES, SAMPLE


def analysis(source, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return run_analysis(source, "", window=4, model="window", alpha=0.1, weighted=False,
                            dims=2, **kwargs)


def test_the_sample_s_methods_carry_its_computed_numbers():
    result = analysis(str(SAMPLE), units=["class", "student"], conversation=["conversation"],
                      codes=CODES, compare=["class", "Class A", "Class B"], time="session")
    text = methods_text(result)
    acc, model = result.acc, result.model
    assert f"{acc.n_lines:,} coded lines in {result.n_conversations:,} conversations" in text
    assert f"({len(acc.networks):,} units)" in text
    for d in model.points.columns:
        assert f"{d} {100 * model.variance_explained[d]:.1f} %" in text
        assert f"{model.fit.loc[d, 'pearson_loo']:.3f}" in text
    compare = result.results[0].table
    assert compare["test"].iloc[0] in text
    assert f"seed {result.seed}" in text and "(drawn for the run)" in text
    assert "present (above 0) or absent" in text
    assert re.search(r"lumo \S+ \(Python \S+, NumPy \S+, SciPy \S+, pandas \S+, statsmodels",
                     text)


def test_a_cluster_design_s_methods_name_its_level_tests_and_mixed_model():
    result = analysis(study_lines(), units=["team", "student", "phase"], conversation=["talk"],
                      codes=DESIGN_CODES, compare=["condition"], cluster="team",
                      covariates=["pretest"], permutations=99, seed=4)
    text = methods_text(result)
    omnibus = result.result(Omnibus).table
    assert "the values of team taken as the independent observations" in text
    assert omnibus["test"].iloc[0] in text
    assert "random intercept per team" in text and "between-cluster degrees of freedom" in text
    assert "adjusted for the number of pairs by Holm's method" in text
    assert result.result(Regression).formula in text
    tested = int(omnibus["tested"].sum())
    assert f"{tested} rows were tested" in text
    assert "Random permutations used the seed 4." in text


@pytest.mark.parametrize("values, said", [([0, 1], False), ([0, 2.5], True)])
def test_the_methods_say_when_code_values_were_binarized(values, said):
    lines = study_lines(teams_per_condition=1, speakers=2, lines=10)
    lines["A"] = np.where(lines["A"] > 0, values[1], values[0])
    result = analysis(lines, units=["team", "student"], conversation=["talk"],
                      codes=DESIGN_CODES)
    assert ("values other than 0 and 1 in A, so these were binarized" in
            methods_text(result)) == said
