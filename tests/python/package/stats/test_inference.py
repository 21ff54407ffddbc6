"""Group statistics of a model: intervals, the two-group comparison, permutations."""
import dataclasses
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumo
from designs import team_lines
from lumo.stats.inference import (COMPARE_COLUMNS, DependentUnitsWarning, SmallGroupWarning,
                        coarser_levels)
from sample import GROUPS


def test_compare_table_against_scipy(models):
    m = models["svd"]
    table = m.compare(*GROUPS)
    assert list(table.columns) == COMPARE_COLUMNS and table.index.name == "dimension"
    g = m.units["class"].to_numpy()
    a, b = m.points.to_numpy()[g == "Class A"], m.points.to_numpy()[g == "Class B"]
    # Every signed figure runs from a to b.
    welch = stats.ttest_ind(b, a, equal_var=False)
    u_a = stats.mannwhitneyu(a, b, method="asymptotic", use_continuity=True)
    u_b = stats.mannwhitneyu(b, a, method="asymptotic", use_continuity=True).statistic
    pooled = np.sqrt(((len(a) - 1) * a.var(axis=0, ddof=1) + (len(b) - 1) * b.var(axis=0, ddof=1))
                     / (len(a) + len(b) - 2))
    np.testing.assert_allclose(table["t"], welch.statistic, rtol=1e-10)
    np.testing.assert_allclose(table["p_t"], welch.pvalue, rtol=1e-8)
    np.testing.assert_allclose(table["U"], u_a.statistic)
    np.testing.assert_allclose(table["p_U"], u_a.pvalue, rtol=1e-8)
    np.testing.assert_allclose(table["mean_diff"], b.mean(axis=0) - a.mean(axis=0), atol=1e-15)
    np.testing.assert_allclose(table["cohens_d"], (b.mean(axis=0) - a.mean(axis=0)) / pooled,
                               rtol=1e-10)
    np.testing.assert_allclose(table["r"], (u_b - u_a.statistic) / (len(a) * len(b)), rtol=1e-12)
    clear = table["p_t"] < 0.05
    assert clear.any()
    for col in ("t", "cohens_d", "r"):
        assert (np.sign(table.loc[clear, col]) == np.sign(table.loc[clear, "mean_diff"])).all()
    assert table["n_a"].tolist() == [8, 8, 8] and table["tested"].all()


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
    # Labels unrelated to the networks: no difference to find.
    units = acc.units.assign(coin=np.tile(["heads", "tails"], len(acc.units) // 2))
    shuffled = lumo.Model(lumo.Accumulation(acc.networks, units, acc.codes, acc.params,
                                            acc.line_counts), dims=2)
    p = shuffled.compare("coin", "heads", "tails", permutations=300, seed=7)["p_perm"]
    assert (p > 0.05).all()


def test_intervals_give_tukey_fences_as_positions(models):
    m = models["svd"]
    g = m.units["class"].to_numpy()
    for k in (1.5, 3.0):
        table = m.intervals("class", iqr_factor=k)
        for group in ("Class A", "Class B"):
            pts = m.points.to_numpy()[g == group]
            q1, q3 = np.percentile(pts, [25, 75], axis=0)
            rows = table.loc[group]
            np.testing.assert_allclose(rows["fence_lower"], q1 - k * (q3 - q1), rtol=1e-12)
            np.testing.assert_allclose(rows["fence_upper"], q3 + k * (q3 - q1), rtol=1e-12)
            np.testing.assert_allclose(rows["fence_reach"], k * (q3 - q1), rtol=1e-12)


def test_dimensions_built_equal_are_not_tested(models):
    m = models["group"]
    table = m.compare(*GROUPS, permutations=100, seed=1)
    assert table["tested"].tolist() == [True, False, False]
    assert table.loc[["d2", "d3"], ["t", "df", "p_t", "cohens_d", "U", "p_U", "r",
                                    "p_perm"]].isna().all().all()
    assert table.loc["d2", "note"].startswith("not tested")
    np.testing.assert_allclose(table.loc[["d2", "d3"], "mean_diff"], 0, atol=1e-12)
    # The other way round the rotation is still built on these groups.
    assert m.compare("class", "Class B", "Class A")["tested"].tolist() == [True, False, False]


def with_units(acc, **columns):
    units = acc.units.assign(**columns)
    return lumo.Accumulation(acc.networks, units, acc.codes, acc.params, acc.line_counts)


def test_one_unit_group_is_undefined_with_a_warning(acc):
    solo = np.where(np.arange(len(acc.units)) == 0, "alone", "rest")
    m = lumo.Model(with_units(acc, solo=solo), dims=2)
    with pytest.warns(SmallGroupWarning, match="'alone'"):
        iv = m.intervals("solo")
    undefined = ["ci_lower", "ci_upper", "fence_lower", "fence_upper", "fence_reach"]
    assert iv.loc["alone", undefined].isna().all().all()
    assert iv.loc["alone", "mean"].tolist() == m.points.iloc[0].tolist()
    assert np.isfinite(iv.loc["rest"].to_numpy(float)).all()
    with pytest.warns(SmallGroupWarning, match="Cohen's d are undefined"):
        table = m.compare("solo", "alone", "rest")
    assert table[["t", "df", "p_t", "cohens_d"]].isna().all().all()
    assert table["n_a"].tolist() == [1, 1]


@pytest.mark.parametrize("per, warned", [("team", True), ("speaker", False)])
def test_compare_warns_when_units_share_their_group(per, warned):
    acc = lumo.accumulate(team_lines(per), units=["team", "speaker"], conversation="talk",
                          codes=list("ABCD"))
    m = lumo.Model(acc, dims=2)
    assert coarser_levels(m, "condition", "x", "y") == ([("team", 4)] if warned else [])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        m.compare("condition", "x", "y")
    dependent = [w for w in seen if issubclass(w.category, DependentUnitsWarning)]
    assert len(dependent) == warned
    if warned:
        assert "'team' (4 values)" in str(dependent[0].message)


def test_units_without_a_group_are_named_not_dropped(acc):
    units = acc.units.assign(arm=["x", "y"] * 7 + [None, None])
    model = lumo.Model(dataclasses.replace(acc, units=units), dims=2)
    with pytest.raises(ValueError, match=r"by: column 'arm' is empty \(NaN\) for 2 unit\(s\)"):
        model.intervals("arm")
    assert model.compare("arm", "x", "y")["n_a"].iloc[0] == 7     # the others take no part


def test_an_attribute_named_like_the_regression_response_is_regressed_on(acc):
    from lumo.stats.inference import RESPONSE
    score = np.random.default_rng(4).normal(size=len(acc.units))
    named = lumo.Model(with_units(acc, **{RESPONSE: score}), dims=2).regress(RESPONSE)
    plain = lumo.Model(with_units(acc, score=score), dims=2).regress("score")
    np.testing.assert_array_equal(named["estimate"], plain["estimate"])
