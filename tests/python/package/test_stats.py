"""Group statistics of a model: intervals, the two-group comparison, permutations."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumo
from lumo.stats import COMPARE_COLUMNS
from sample import GROUPS


def test_compare_table_against_scipy(models):
    m = models["group"]
    table = m.compare(*GROUPS)
    assert list(table.columns) == COMPARE_COLUMNS and table.index.name == "dimension"
    g = m.units["class"].to_numpy()
    a, b = m.points.to_numpy()[g == "Class A"], m.points.to_numpy()[g == "Class B"]
    welch = stats.ttest_ind(a, b, equal_var=False)
    mwu = stats.mannwhitneyu(a, b, method="asymptotic", use_continuity=True)
    np.testing.assert_allclose(table["t"][:1], welch.statistic[:1], rtol=1e-10)
    np.testing.assert_allclose(table["p_t"][:1], welch.pvalue[:1], rtol=1e-8)
    np.testing.assert_allclose(table["U"], mwu.statistic)
    np.testing.assert_allclose(table["mean_a"], a.mean(axis=0), atol=1e-15)
    assert table["n_a"].tolist() == [8, 8, 8]


def test_per_dimension_tables_share_one_index(models):
    m = models["svd"]
    for table in (m.compare(*GROUPS), m.fit, m.variance_explained):
        assert table.index.name == "dimension" and list(table.index) == ["d1", "d2", "d3"]
    assert m.intervals("class").index.names == ["class", "dimension"]


def test_intervals_against_scipy_t_interval(models):
    m = models["svd"]
    table = m.intervals("class")
    g = m.units["class"].to_numpy()
    pts = m.points.to_numpy()[g == "Class B"][:, 1]
    lo, hi = stats.t.interval(0.95, len(pts) - 1, loc=pts.mean(), scale=stats.sem(pts))
    row = table.loc[("Class B", "d2")]
    assert row["n"] == 8
    assert (row["ci_lower"], row["ci_upper"]) == pytest.approx((lo, hi), rel=1e-9)


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.compare("class", "Class A", "Class A"), ValueError, "the two groups are the same"),
    (lambda m: m.compare("class", "Class A", "Class B", permutations=-1), ValueError,
     "permutations: expected a whole number ≥ 0"),
    (lambda m: m.compare("class", "Class A", "Class B", permutations=1.5), TypeError,
     "permutations: expected a whole number"),
    (lambda m: m.compare("teacher", "x", "y"), ValueError, "by: column 'teacher'"),
    (lambda m: m.intervals("class", conf_level=2), ValueError, r"conf_level: expected a number in \(0, 1\)"),
])
def test_statistics_errors(models, call, error, message):
    with pytest.raises(error, match=message):
        call(models["svd"])


def test_permutation_p_values_are_reproducible_and_plausible(acc, models):
    m = models["group"]
    first = m.compare(*GROUPS, permutations=300, seed=7)
    again = m.compare(*GROUPS, permutations=300, seed=7)
    pd.testing.assert_frame_equal(first, again)
    assert first["p_perm"].iloc[0] < 0.01                    # the planted class difference
    assert first["p_perm"].iloc[1] == 1.0                     # zero by construction on d2
    # Labels unrelated to the networks: no difference to find.
    units = acc.units.assign(coin=np.tile(["heads", "tails"], len(acc.units) // 2))
    shuffled = lumo.Model(lumo.Accumulation(acc.networks, units, acc.codes, acc.params,
                                            acc.line_counts), dims=2)
    p = shuffled.compare("coin", "heads", "tails", permutations=300, seed=7)["p_perm"]
    assert (p > 0.05).all()
