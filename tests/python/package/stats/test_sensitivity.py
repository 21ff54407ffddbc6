"""Window sensitivity: each window's row is what a separate run at that window gives."""
import warnings

import numpy as np
import pytest

import lumo
from lumo.stats.sensitivity import sensitivity_sentence

from sample import CODES, SAMPLE


@pytest.fixture(scope="module")
def swept(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return lumo.sensitivity(data, units=["class", "student"], conversation="conversation",
                                codes=CODES, windows=[1, 4, None], reference=4,
                                rotation=("class", "Class A", "Class B"), by="class",
                                a="Class A", b="Class B", seed=3, permutations=99)


def test_each_window_is_a_separate_run_of_that_window(data, swept):
    assert list(dict.fromkeys(swept["window"])) == [1, 4, "whole conversation"]
    for window, label in [(1, 1), (None, "whole conversation")]:
        acc = lumo.accumulate(data, units=["class", "student"], conversation="conversation",
                              codes=CODES, window=window)
        m = lumo.Model(acc, dims=2, rotation=("class", "Class A", "Class B"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            compared = m.compare("class", "Class A", "Class B", seed=3, permutations=99)
        rows = swept[swept["window"] == label].set_index("dimension")
        np.testing.assert_array_equal(rows["variance_explained"], m.variance_explained)
        np.testing.assert_array_equal(rows["mean_diff"], compared["mean_diff"])
        np.testing.assert_array_equal(rows["p"].fillna(-1), compared["p"].fillna(-1))
    ref = swept[swept["window"] == 4]
    # The reference agrees with itself exactly.
    np.testing.assert_allclose(ref[["points_agreement", "nodes_agreement",
                                    "loadings_correlation"]].to_numpy(), 1.0, atol=1e-12)
    assert swept["points_agreement"].between(0, 1 + 1e-12).all()


def test_the_sentence_names_where_the_difference_holds(swept):
    text = sensitivity_sentence(swept)
    held = [str(w) for w, p in zip(swept["window"][swept["dimension"] == "d1"],
                                   swept["p"][swept["dimension"] == "d1"]) if p < 0.05]
    assert text.startswith("The difference on d1 holds")
    assert all(w in text for w in held)
