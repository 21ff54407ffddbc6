"""Study designs: k groups, pairs, clusters and covariates, checked against SciPy and
statsmodels, and the rotations they rest on."""
import itertools
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats as sps

import lumo
from lumo.cli.analysis import formula_term
from lumo.stats.results import Regression
from lumo.stats.permutation import cluster_labellings
from lumo.model.rotation import from_dict
from lumo.stats.inference import (COMPARE_COLUMNS, INTERVAL_COLUMNS, OMNIBUS_COLUMNS, PAIRED_COLUMNS,
                        REGRESS_COLUMNS, TEST_COLUMNS, DependentUnitsWarning, SmallGroupWarning,
                        UnpairedUnitsWarning)
from lumo.stats.trajectory import CURVE_COLUMNS, DISTANCE_COLUMNS, FIT_COLUMNS
from designs import CONDITIONS, DESIGN_CODES, study_lines
from sample import GROUPS


def random_design(k, seed, ties=True):
    """Units of k groups of unequal sizes with random networks; with ties, some units
    share their lines exactly (equal points)."""
    rng = np.random.default_rng(seed)
    sizes = rng.integers(3, 9, size=k)
    rows = []
    for g, n in enumerate(sizes):
        for u in range(n):
            twin = ties and u % 3 == 2
            src = np.random.default_rng(1000 * g + u - 1 if twin else seed * 7919 + 100 * g + u)
            for i in range(12):
                p = [0.3 + 0.08 * g, 0.4, 0.5 - 0.05 * g, 0.35, 0.3]
                rows.append({"grp": f"g{g}", "unit": f"g{g}u{u}", "talk": f"g{g}u{u}",
                             **{c: int(src.random() < q) for c, q in zip(DESIGN_CODES, p)}})
    acc = lumo.accumulate(pd.DataFrame(rows), units=["unit"], conversation="talk",
                          codes=DESIGN_CODES)
    return acc


def svd_model(acc, dims=3):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return lumo.Model(acc, dims=dims)


@pytest.mark.parametrize("k, seed", [(2, 1), (3, 2), (4, 3), (5, 4), (3, 5)])
def test_omnibus_and_pairwise_against_scipy_and_statsmodels(k, seed):
    from statsmodels.stats.multitest import multipletests
    m = svd_model(random_design(k, seed))
    groups = m.units["grp"]
    names = sorted(groups.unique())
    om = m.omnibus("grp")
    for d in m.points.columns:
        samples = [m.points[d][(groups == g).to_numpy()].to_numpy() for g in names]
        welch = sps.f_oneway(*samples, equal_var=False)
        kw = sps.kruskal(*samples)
        np.testing.assert_allclose(om.loc[d, ["F", "p_F", "H", "p_H"]].to_numpy(float),
                                   [welch.statistic, welch.pvalue, kw.statistic, kw.pvalue],
                                   rtol=1e-10)
        assert om.loc[d, "epsilon_sq"] == pytest.approx(kw.statistic / (len(m.points) - 1))
        # df2 reproduces the p-value SciPy gives for F.
        assert sps.f.sf(om.loc[d, "F"], k - 1, om.loc[d, "df2"]) == pytest.approx(welch.pvalue,
                                                                                 rel=1e-9)
    pw = m.pairwise("grp")
    assert len(pw) == m.dims * k * (k - 1) // 2
    method = ["holm", "bonferroni", "fdr_bh", "hommel", "sidak"][seed - 1]
    other = m.pairwise("grp", adjust=method)
    for d, rows in pw.groupby("dimension"):
        for col in ("p_t", "p_U"):
            expected = multipletests(rows[col].to_numpy(), method="holm")[1]
            np.testing.assert_allclose(rows[f"{col}_adj"].to_numpy(), expected, rtol=1e-12)
        # Any of statsmodels' methods, through it; the headline p (Welch t on SVD axes) too.
        theirs = other[other["dimension"] == d]
        expected = multipletests(rows["p_t"].to_numpy(), method=method)[1]
        np.testing.assert_allclose(theirs["p_t_adj"].to_numpy(), expected, rtol=1e-12)
        np.testing.assert_allclose(theirs["p"].to_numpy(), expected, rtol=1e-12)
    first = pw.iloc[0]
    one = m.compare("grp", first.group_a, first.group_b)
    assert one.loc[first.dimension, "t"] == first.t
    if k == 2:
        cmp = m.compare("grp", *names)
        np.testing.assert_allclose(om["F"], cmp["t"] ** 2, rtol=1e-10)
        np.testing.assert_allclose(om["p_F"], cmp["p_t"], rtol=1e-8)


def test_k_group_means_rotation_invariants():
    acc = random_design(4, 11)
    m = lumo.Model(acc, dims=5, rotation=lumo.MeansRotation("grp"))
    assert m.rotation.groups == ("g0", "g1", "g2", "g3")
    np.testing.assert_allclose(m.loadings.T @ m.loadings, np.eye(5), atol=1e-12)
    means = m.points.groupby(m.units["grp"].to_numpy()).mean()
    # The means differ only on d1 … d3; further dimensions carry none of it.
    assert (means[["d1", "d2", "d3"]].std() > 1e-3).all()
    np.testing.assert_allclose(means[["d4", "d5"]].to_numpy(), 0.0, atol=1e-12)
    om = m.omnibus("grp", permutations=30, seed=2)
    assert list(om["tested"]) == [True, True, True, False, False]
    # Each of the first axes is signed so its largest loading is positive.
    first = m.loadings[["d1", "d2", "d3"]].to_numpy()
    assert (first[np.abs(first).argmax(axis=0), range(3)] > 0).all()


def test_two_group_rotations_are_the_tuple_rotation(acc):
    tuple_model = lumo.Model(acc, dims=3, rotation=GROUPS)
    for rotation in (lumo.MeansRotation("class"), lumo.MeansRotation("class", GROUPS[1:])):
        same = lumo.Model(acc, dims=3, rotation=rotation)
        pd.testing.assert_frame_equal(same.loadings, tuple_model.loadings, check_exact=True)
    units = acc.units.assign(is_b=(acc.units["class"] == "Class B").astype(int))
    acc01 = lumo.Accumulation(acc.networks, units, acc.codes, acc.params, acc.line_counts,
                              acc.data)
    regression = lumo.Model(acc01, dims=3, rotation=lumo.RegressionRotation("is_b"))
    np.testing.assert_allclose(regression.loadings, tuple_model.loadings, atol=1e-12)
    assert regression.compare("is_b", 0, 1)["tested"].tolist() == [True, False, False]


@pytest.mark.parametrize("rotation", [
    lumo.MeansRotation("condition"), lumo.MeansRotation("condition", CONDITIONS[::-1]),
    lumo.RegressionRotation(["condition", "pretest"])])
def test_rotations_save_load_and_describe(tmp_path, rotation):
    acc = lumo.accumulate(study_lines(), units=["team", "student", "phase"], conversation="talk",
                          codes=DESIGN_CODES)
    m = lumo.Model(acc, dims=4, rotation=rotation)
    assert from_dict(m.rotation.to_dict()) == m.rotation
    assert from_dict(rotation.to_dict()) == rotation
    m.save(tmp_path / "m")
    back = lumo.load(tmp_path / "m")
    assert back.rotation == m.rotation
    pd.testing.assert_frame_equal(back.points, m.points, check_exact=True)
    assert "condition" in m.rotation.describe()


def test_cluster_permutations_enumerate_exactly_as_a_plain_loop():
    acc = lumo.accumulate(study_lines(teams_per_condition=3), units=["team", "student", "phase"],
                          conversation="talk", codes=DESIGN_CODES)
    a, b = "control", "scaffolded"
    for m in (svd_model(acc), lumo.Model(acc, dims=3, rotation=("condition", a, b))):
        res = m.compare("condition", a, b, permutations=25, seed=1, cluster="team")
        # 3 vs 3 teams: 20 relabellings, all of them, so p is a multiple of 1/20.
        assert "exact: 20 relabellings of 6 team values" in res["test"].iloc[0]
        np.testing.assert_array_equal(res["p"], res["p_perm"].where(res["tested"]))
        units = m.units
        looked = units["condition"].isin([a, b]).to_numpy()
        teams = sorted(units["team"][looked].unique())
        centred = m.state.centred
        hits, total = np.zeros(m.dims), 0
        for chosen in itertools.combinations(teams, 3):
            in_b = looked & units["team"].isin(chosen).to_numpy()
            in_a = looked & ~in_b
            if m.rotation.kind == "means":
                diff = centred[in_b].mean(axis=0) - centred[in_a].mean(axis=0)
                pts = centred @ (diff / np.linalg.norm(diff))[:, None]
                pts = np.column_stack([pts, np.zeros((len(pts), m.dims - 1))])
            else:
                pts = m.points.to_numpy()
            stat = np.abs(pts[in_b].mean(axis=0) - pts[in_a].mean(axis=0))
            observed = np.abs(m.points.to_numpy()[units["condition"] == b].mean(axis=0)
                              - m.points.to_numpy()[units["condition"] == a].mean(axis=0))
            hits += stat >= observed - 1e-9
            total += 1
        assert total == 20
        tested = res["tested"].to_numpy()
        np.testing.assert_array_equal(res["p_perm"].to_numpy()[tested], (hits / 20)[tested])


def test_cluster_labellings_are_every_distinct_assignment():
    codes = np.array([0, 0, 1, 1, 1, 2])
    got = {tuple(r) for r in cluster_labellings(codes, 3)}
    expected = set(itertools.permutations(codes.tolist()))
    assert got == expected and len(cluster_labellings(codes, 3)) == len(expected) == 60


def test_cluster_mixed_model_and_crossing_clusters():
    import statsmodels.formula.api as smf
    lines = study_lines()
    acc = lumo.accumulate(lines, units=["team", "student", "phase"], conversation="talk",
                          codes=DESIGN_CODES)
    m = svd_model(acc)
    res = m.compare("condition", "control", "scaffolded", cluster="team")
    frame = m.units.assign(y=m.points["d1"].to_numpy())
    frame = frame[frame["condition"].isin(["control", "scaffolded"])]
    fit = smf.mixedlm("y ~ condition", frame, groups=frame["team"]).fit(reml=True,
                                                                          method="powell")
    assert res.loc["d1", "lmm_estimate"] == pytest.approx(fit.params.iloc[1], rel=1e-4)
    assert res.loc["d1", "lmm_estimate"] == pytest.approx(res.loc["d1", "mean_diff"], rel=1e-6)
    assert (res[["clusters_a", "clusters_b"]] == 3).all().all()
    with pytest.raises(ValueError, match="cluster: 'phase' is not constant within 'student'"):
        m.compare("phase", "pre", "post", cluster="student")
    with pytest.raises(ValueError, match="group 'peer' not found in column 'condition'.*"
                                         "'peer review'"):
        m.omnibus("condition", groups=["control", "peer"])


def test_paired_compare_against_scipy():
    lines = study_lines()
    acc = lumo.accumulate(lines, units=["team", "student", "phase"], conversation="talk",
                          codes=DESIGN_CODES)
    m = svd_model(acc)
    units = m.units
    res = m.compare("phase", "pre", "post", pair="student")
    pts = m.points.reset_index(drop=True)
    pre = pts[(units["phase"] == "pre").to_numpy()].set_index(units["student"][units["phase"]
                                                                                == "pre"])
    post = pts[(units["phase"] == "post").to_numpy()].set_index(
        units["student"][units["phase"] == "post"]).loc[pre.index]
    for d in m.points.columns:
        diff = post[d].to_numpy() - pre[d].to_numpy()
        t = sps.ttest_rel(post[d], pre[d])
        w = sps.wilcoxon(diff)
        w_plus = sps.wilcoxon(diff, alternative="greater").statistic
        np.testing.assert_allclose(res.loc[d, ["t", "p_t", "W", "p_W"]].to_numpy(float),
                                   [t.statistic, t.pvalue, w_plus, w.pvalue], rtol=1e-10)
        n_ranks = len(diff) * (len(diff) + 1) / 2
        assert res.loc[d, "r"] == pytest.approx((2 * w_plus - n_ranks) / n_ranks)
        assert res.loc[d, "d_z"] == pytest.approx(diff.mean() / diff.std(ddof=1))
    assert res["n_pairs"].iloc[0] == len(pre)
    # A student seen only once is left out, and counted.
    one_sided = lines[~((lines["student"] == "T0s0") & (lines["phase"] == "post"))]
    m2 = svd_model(lumo.accumulate(one_sided, units=["team", "student", "phase"],
                                   conversation="talk", codes=DESIGN_CODES))
    with pytest.warns(UnpairedUnitsWarning, match="pair: 1 of 71 units"):
        assert m2.compare("phase", "pre", "post", pair="student")["n_pairs"].iloc[0] == 35


def test_one_unit_group_is_undefined_not_a_crash():
    acc = random_design(3, 8, ties=False)
    keep = ~acc.units["unit"].isin([f"g2u{i}" for i in range(1, 9)]).to_numpy()
    one = lumo.Accumulation(acc.networks[keep], acc.units[keep].reset_index(drop=True),
                            acc.codes, acc.params, acc.line_counts[keep], acc.data)
    m = svd_model(one)
    with pytest.warns(SmallGroupWarning, match="'g2'"):
        om = m.omnibus("grp")
    assert om["F"].isna().all() and om["H"].notna().all()


def test_regress_against_least_squares_with_missing_and_collinear_columns():
    acc = random_design(3, 21)
    score = np.random.default_rng(4).normal(size=len(acc.units))
    score[0] = np.nan
    acc = lumo.Accumulation(acc.networks, acc.units.assign(score=score), acc.codes, acc.params,
                            acc.line_counts, acc.data)
    m = svd_model(acc)
    table = m.regress("grp + score")
    units = m.units
    ok = units["score"].notna().to_numpy()
    X = np.column_stack([np.ones(ok.sum()), (units["grp"][ok] == "g1"), (units["grp"][ok] == "g2"),
                         units["score"][ok]]).astype(float)
    coef = np.linalg.lstsq(X, m.points.to_numpy()[ok], rcond=None)[0]
    for j, d in enumerate(m.points.columns):
        np.testing.assert_allclose(table[table["dimension"] == d]["estimate"], coef[:, j],
                                   rtol=1e-9, atol=1e-12)
    assert (table["n"] == ok.sum()).all() and (table["n_left_out"] == 1).all()
    units2 = acc.units.assign(twice=acc.units["grp"].map({"g0": 0.0, "g1": 2.0, "g2": 4.0}),
                              half=acc.units["grp"].map({"g0": 0.0, "g1": 1.0, "g2": 2.0}))
    acc2 = lumo.Accumulation(acc.networks, units2, acc.codes, acc.params, acc.line_counts,
                             acc.data)
    with pytest.raises(ValueError, match="formula: the columns are collinear: 'half'"):
        svd_model(acc2).regress("twice + half")
    with pytest.raises(ValueError, match="rotation: the columns are collinear: 'half'"):
        lumo.Model(acc2, rotation=lumo.RegressionRotation(["twice", "half"]))


def test_command_line_on_three_conditions(tmp_path):
    study_lines().to_csv(tmp_path / "study.csv", index=False)
    out = tmp_path / "out"
    res = subprocess.run(
        [sys.executable, "-P", "-m", "lumo.cli", "analyze", str(tmp_path / "study.csv"),
         "--units", "team", "student", "phase", "--conversation", "talk", "--codes",
         *DESIGN_CODES, "--compare", "condition", "--cluster", "team", "--permutations", "40",
         "--seed", "3", "--covariates", "pretest", "--out", str(out)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    stats = pd.read_csv(out / "stats.csv")
    assert stats["table"].unique().tolist() == ["omnibus", "pairwise", "regress"]
    assert (stats["table"] == "pairwise").sum() == 3 * 2
    report = (out / "report.md").read_text()
    for line in ["## condition: every group", "## condition: pairs", "## Regression",
                 "Level: the values of team are the independent observations",
                 "relabellings of 9 team values", "random intercept per team"]:
        assert line in report
    bad = subprocess.run(
        [sys.executable, "-P", "-m", "lumo.cli", "analyze", str(tmp_path / "study.csv"),
         "--units", "team", "student", "--conversation", "talk", "--codes", *DESIGN_CODES,
         "--compare", "condition", "control", "peer review", "scaffolded",
         "--out", str(tmp_path / "o2")], capture_output=True, text=True, cwd=tmp_path)
    assert bad.returncode == 2 and "--groups" in bad.stderr


@pytest.mark.parametrize("compare", [[], ["--compare", "condition"]])
def test_command_line_takes_trajectory_means_over_clusters(tmp_path, compare):
    lines = study_lines(teams_per_condition=2)
    # Teams of unequal sizes, so the mean of the team means is not that of the speakers.
    lines = lines[~lines["student"].isin(["T0s1", "T0s2", "T0s3", "T3s1"])]
    lines.to_csv(tmp_path / "study.csv", index=False)
    out = tmp_path / "out"
    res = subprocess.run(
        [sys.executable, "-P", "-m", "lumo.cli", "analyze", str(tmp_path / "study.csv"),
         "--units", "team", "student", "--conversation", "talk", "--codes", *DESIGN_CODES,
         *compare, "--time", "phase", "--cluster", "team", "--quiet", "--out", str(out)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert res.returncode == 0, res.stderr
    report = (out / "report.md").read_text()
    assert "Group means per step are means of team means" in report
    acc = lumo.accumulate(lines, units=["team", "student"], conversation="talk",
                          codes=DESIGN_CODES)
    model = lumo.Model(acc, rotation=lumo.MeansRotation("condition") if compare else "svd")
    by = "condition" if compare else None
    tr = model.trajectories("phase", by, cluster="team")
    assert tr.means["clusters"].tolist() == [2 if compare else 6] * len(tr.means)
    shown = f"{tr.means['d1'].iloc[0]:.3f}"
    assert shown != f"{model.trajectories('phase', by).means['d1'].iloc[0]:.3f}"
    assert shown in report


@pytest.fixture(scope="module")
def study():
    """The generated study's lines and their accumulation (units team × student × phase)."""
    lines = study_lines()
    return lines, lumo.accumulate(lines, units=["team", "student", "phase"],
                                  conversation="talk", codes=DESIGN_CODES)


def with_units(acc, **columns):
    return lumo.Accumulation(acc.networks, acc.units.assign(**columns), acc.codes, acc.params,
                             acc.line_counts, acc.data)


@pytest.mark.filterwarnings("ignore::lumo.warnings.DependentUnitsWarning")
@pytest.mark.parametrize("blank", [["pretest"], ["pretest", "team"]])
def test_mixed_regression_leaves_out_units_with_a_missing_attribute(study, blank):
    import statsmodels.formula.api as smf
    acc = study[1]
    # One unit without a pretest score, another (with blank team) without a cluster.
    columns = {col: acc.units[col].where(np.arange(len(acc.units)) != row)
               for row, col in enumerate(blank)}
    m = svd_model(with_units(acc, **columns))
    table = m.regress("condition + pretest", groups="team")
    ok = m.units[["pretest", "team"]].notna().all(axis=1).to_numpy()
    assert (table["n"] == ok.sum()).all() and (table["n_left_out"] == len(blank)).all()
    frame = m.units[ok].assign(y=m.points["d1"].to_numpy()[ok])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")           # a team variance at its boundary, said
        fit = smf.mixedlm("y ~ condition + pretest", frame, groups=frame["team"]).fit(
            reml=True, method="powell")
    np.testing.assert_allclose(table[table["dimension"] == "d1"]["estimate"], fit.params.iloc[:4],
                               rtol=1e-4)


@pytest.mark.parametrize("rotation, kwargs", [
    ("svd", {}),
    ("svd", dict(permutations=10, seed=1)),
    ("svd", dict(permutations=10, seed=1, cluster="unit")),
    ("means", dict(permutations=10, seed=1)),
])
def test_every_group_of_one_unit_is_undefined_not_a_crash(rotation, kwargs):
    acc = random_design(3, 8, ties=False)
    keep = acc.units["unit"].isin(["g0u0", "g1u0", "g2u0"]).to_numpy()
    one = lumo.Accumulation(acc.networks[keep], acc.units[keep].reset_index(drop=True),
                            acc.codes, acc.params, acc.line_counts[keep], acc.data)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m = lumo.Model(one, dims=2, rotation=lumo.MeansRotation("grp") if rotation == "means"
                       else "svd")
    with pytest.warns(SmallGroupWarning, match="3 group.*'g0', 'g1', 'g2'"):
        om = m.omnibus("grp", **kwargs)
    # A single unit per group: no spread within groups, and H is n − 1 whatever the points.
    undefined = [c for c in om.columns if c in ("F", "df2", "p_F", "H", "p_H", "epsilon_sq",
                                                "p_perm", "lmm_chi2", "lmm_p")]
    assert om[undefined].isna().all().all() and (om["n"] == 3).all()
    with pytest.warns(SmallGroupWarning, match="of their pairs are undefined"):
        pw = m.pairwise("grp")
    assert len(pw) == 3 * 2 and pw[["t", "df", "p_t", "cohens_d", "p_t_adj"]].isna().all().all()


def clustered_lines(teams=16, speakers=3, lines=40, seed=12):
    """Teams that differ from each other in how they talk, an arm given per team that
    makes no difference: the units of a team are alike, the arms are not apart."""
    rng = np.random.default_rng(seed)
    rows = []
    for t in range(teams):
        probs = rng.uniform(0.1, 0.8, size=len(DESIGN_CODES))
        for s in range(speakers):
            for i in range(lines):
                rows.append({"team": f"T{t:02d}", "speaker": f"s{s}", "talk": f"T{t}",
                             "arm": "x" if t % 2 else "y",
                             **{c: int(rng.random() < p) for c, p in zip(DESIGN_CODES, probs)}})
    return pd.DataFrame(rows)


def test_sampled_cluster_permutations_relabel_whole_clusters(monkeypatch):
    from lumo.stats import permutation as permutation
    acc = lumo.accumulate(clustered_lines(), units=["team", "speaker"], conversation="talk",
                          codes=DESIGN_CODES)
    m = svd_model(acc, dims=2)
    seen = []
    statistic = permutation.group_statistic

    def spy(values, members, codes, *rest):
        seen.append((members, codes.copy()))
        return statistic(values, members, codes, *rest)

    monkeypatch.setattr(permutation, "group_statistic", spy)
    res = m.compare("arm", "x", "y", permutations=2000, seed=5, cluster="team")
    monkeypatch.undo()
    # 8 vs 8 teams have 12,870 relabellings: more than asked, so they are sampled.
    assert "exact" not in res["note"].iloc[0]
    team = pd.factorize(m.units["team"])[0]
    assert len(seen) == 2001
    for members, codes in seen:
        per_team = pd.Series(codes).groupby(team[members]).nunique()
        assert (per_team == 1).all()
        assert np.bincount(pd.Series(codes).groupby(team[members]).first(), minlength=2).tolist() \
            == [8, 8]
    # The sampled p-value estimates the exact one over every team relabelling.
    pts = m.points.to_numpy()
    in_b = np.zeros((12870, 16), dtype=bool)
    for i, chosen in enumerate(itertools.combinations(range(16), 8)):
        in_b[i, list(chosen)] = True
    unit_b = in_b[:, team].astype(float)
    stat = np.abs(unit_b @ pts / unit_b.sum(axis=1, keepdims=True)
                  - (1 - unit_b) @ pts / (1 - unit_b).sum(axis=1, keepdims=True))
    arm_b = (m.units["arm"] == "y").to_numpy()
    observed = np.abs(pts[arm_b].mean(axis=0) - pts[~arm_b].mean(axis=0))
    exact = (stat >= observed - 1e-9).mean(axis=0)
    assert ((exact > 0.05) & (exact < 0.95)).all()         # the arms are not apart
    se = np.sqrt(exact * (1 - exact) / 2000)
    np.testing.assert_array_less(np.abs(res["p_perm"].to_numpy() - exact), 4 * se)


def analyze(lines, units=("team", "student"), **kwargs):
    from lumo.cli.analysis import run_analysis
    return run_analysis(lines, "", units=list(units), conversation=["talk"], codes=DESIGN_CODES,
                        window=4, model="window", alpha=0.1, weighted=False, dims=2, **kwargs)


@pytest.mark.parametrize("compare", [["condition"], ["condition", "control", "scaffolded"]])
def test_the_dependent_units_warning_is_said_once_a_run_as_the_cluster_option(study, compare):
    from lumo.cli.command import as_option
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        analyze(study[0], compare=compare, time="phase", covariates=["pretest"])
    dependent = [str(w.message) for w in seen if issubclass(w.category, DependentUnitsWarning)]
    assert len(dependent) == 1
    assert as_option(dependent[0]).startswith("--cluster: not given, but 'condition' is "
                                              "constant within 'team'")


@pytest.mark.filterwarnings("ignore::lumo.warnings.DependentUnitsWarning")
@pytest.mark.parametrize("name", ["class", "pre test", "2nd score", "lambda"])
def test_covariates_named_like_keywords_or_not_names_are_quoted(study, name):
    lines = study[0]
    plain = analyze(lines, compare=["condition"], covariates=["pretest"]).result(Regression).table
    renamed = analyze(lines.rename(columns={"pretest": name}), compare=["condition"],
                      covariates=[name])
    assert renamed.formula == f"condition + Q({name!r})"
    regress = renamed.result(Regression)
    assert regress.formula == renamed.formula
    np.testing.assert_array_equal(regress.table["estimate"], plain["estimate"])
    assert regress.table["term"].iloc[3] == f"Q({name!r})"


@pytest.mark.filterwarnings("ignore::lumo.warnings.DependentUnitsWarning")
@pytest.mark.parametrize("covariates, message", [
    (["pretest", "phase"], "covariates: column 'phase' varies within units: a covariate takes "
                           "one value per unit; unit attributes: 'team', 'student'"),
    (["pretset"], "covariates: column 'pretset' not found"),
])
def test_a_covariate_must_be_a_unit_attribute(study, covariates, message):
    with pytest.raises(ValueError, match=message) as raised:
        analyze(study[0], compare=["condition"], covariates=covariates)
    assert "\n" not in str(raised.value)


@pytest.mark.filterwarnings("ignore::lumo.warnings.DependentUnitsWarning")
@pytest.mark.parametrize("rotation, call", [
    (("phase", "pre", "post"), lambda m: m.compare("phase", "pre", "post", pair="student")),
    (lumo.MeansRotation("condition"), lambda m: m.pairwise("condition")),
    (lumo.MeansRotation("condition"), lambda m: m.omnibus("condition")),
    (lumo.MeansRotation("condition"), lambda m: m.omnibus("condition", permutations=9, seed=1)),
    (("condition", "control", "scaffolded"),
     lambda m: m.compare("condition", "control", "scaffolded")),
    (("condition", "control", "scaffolded"),
     lambda m: m.compare("condition", "control", "scaffolded", permutations=9, seed=1)),
])
def test_notes_name_p_perm_only_in_tables_that_have_it(study, rotation, call):
    table = call(lumo.Model(study[1], dims=3, rotation=rotation))
    built = table["note"][table["note"].str.contains("built from")]
    assert len(built)
    mentions = built.str.contains("p_perm")
    assert mentions.all() if "p_perm" in table.columns else not mentions.any()


# ---------------------------------------------------------------- data named like results
# Every name a result table gives a column or index level of its own. A data column of one
# of these names, used as units, groups, time or clusters, must give the same tables with
# its name as the label, or one ValueError naming it.
HOSTILE = list(dict.fromkeys(
    COMPARE_COLUMNS + PAIRED_COLUMNS + OMNIBUS_COLUMNS + INTERVAL_COLUMNS + REGRESS_COLUMNS
    + TEST_COLUMNS + DISTANCE_COLUMNS + FIT_COLUMNS + CURVE_COLUMNS
    + ["dimension", "group", "group_a", "group_b", "p_perm", "p_min", "p_t_adj", "p_U_adj",
       "clusters", "clusters_a", "clusters_b", "table", "d1", "d2", "d3"]))
# Refused as groups of trajectories: fits and curves hold the group in a column beside
# columns of these names.
TRAJECTORY_TAKEN = set(FIT_COLUMNS + CURVE_COLUMNS)
PLAIN = ("control", "scaffolded")


def hostile_lines():
    return study_lines(teams_per_condition=2, speakers=3, lines=20)


def hostile_model(lines, units=("team", "student")):
    acc = lumo.accumulate(lines, units=list(units), conversation="talk", codes=DESIGN_CODES)
    return lumo.Model(acc, dims=2)


def copies(lines, column):
    """``lines`` with a copy of ``column`` under every hostile name."""
    return lines.assign(**{name: lines[column] for name in HOSTILE})


@pytest.fixture(scope="module")
def plain_tables():
    """The tables of the study with its own column names, and its trajectories."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DependentUnitsWarning)
        m = hostile_model(hostile_lines())
        return m, {
            "intervals": m.intervals("condition"), "compare": m.compare("condition", *PLAIN),
            "omnibus": m.omnibus("condition", cluster="team", permutations=9, seed=1),
            "pairwise": m.pairwise("condition"), "regress": m.regress("condition"),
            "traj": m.trajectories("phase", "condition", cluster="team"),
            "traj_all": m.trajectories("phase", None)}


def clustered_by(table, name):
    """A table of the plain study with its clusters called ``name`` in the test it names."""
    return table.assign(test=table["test"].str.replace("team values", f"{name} values"))


def traj_tables(tr):
    return {"means": tr.means, "fits": tr.fits, "curves": tr.curves,
            "distances": tr.distances, "points": tr.points}


def assert_same_trajectories(got, want, by, time, units=("team", "student")):
    rename = {want.by: by} if want.column else {}
    expected = {"means": want.means.rename_axis([by, time]),
                "fits": want.fits.rename(columns=rename),
                "curves": want.curves.rename(columns=rename), "distances": want.distances,
                "points": want.points.rename_axis([*units, time])}
    for name, table in traj_tables(got).items():
        pd.testing.assert_frame_equal(table, expected[name], check_exact=True, obj=name)
    assert (got.by, got.time, got.steps) == (by, time, want.steps)


def test_the_hostile_names_are_every_name_of_the_result_tables(plain_tables):
    # Grown with the tables: a column a table gains must join the names tried here.
    model, tables = plain_tables
    frames = [t for name, t in tables.items() if not name.startswith("traj")]
    frames += [t for tr in (tables["traj"], tables["traj_all"])
               for t in traj_tables(tr).values()]
    frames.append(model.compare("condition", *PLAIN, cluster="team", permutations=9, seed=1))
    seen = {str(c) for f in frames for c in [*f.columns, *f.index.names] if c is not None}
    assert seen - {"condition", "phase", "team", "student"} <= set(HOSTILE)


@pytest.fixture(scope="module")
def by_copies():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DependentUnitsWarning)
        return hostile_model(copies(hostile_lines(), "condition"))


@pytest.mark.filterwarnings("ignore::lumo.warnings.DependentUnitsWarning")
@pytest.mark.parametrize("name", HOSTILE)
def test_groups_named_like_a_result_column(plain_tables, by_copies, name):
    plain, want = plain_tables
    m = by_copies
    np.testing.assert_array_equal(m.points.to_numpy(), plain.points.to_numpy())
    pd.testing.assert_frame_equal(m.intervals(name),
                                  want["intervals"].rename_axis([name, "dimension"]),
                                  check_exact=True)
    pd.testing.assert_frame_equal(m.compare(name, *PLAIN), want["compare"], check_exact=True)
    pd.testing.assert_frame_equal(m.omnibus(name, cluster="team", permutations=9, seed=1),
                                  want["omnibus"], check_exact=True)
    pd.testing.assert_frame_equal(m.pairwise(name), want["pairwise"], check_exact=True)
    np.testing.assert_array_equal(m.regress(formula_term(name))["estimate"],
                                  want["regress"]["estimate"])
    if name in TRAJECTORY_TAKEN:
        with pytest.raises(ValueError, match=f"^by: column {name!r} has the name of a column "
                                             "of the trajectory tables"):
            m.trajectories("phase", name, cluster="team")
    else:
        assert_same_trajectories(m.trajectories("phase", name, cluster="team"), want["traj"],
                                 name, "phase")


@pytest.fixture(scope="module")
def time_copies():
    return hostile_model(copies(hostile_lines(), "phase"))


@pytest.mark.parametrize("name", HOSTILE)
def test_time_named_like_a_result_column(plain_tables, time_copies, name):
    want = plain_tables[1]
    tr = time_copies.trajectories(name, "condition", cluster="team")
    assert_same_trajectories(tr, want["traj"], "condition", name)
    alone = time_copies.trajectories(name, None)
    assert_same_trajectories(alone, want["traj_all"], "group", name)
    assert (tr.column, alone.column) == ("condition", None)


@pytest.fixture(scope="module")
def cluster_copies():
    return hostile_model(copies(hostile_lines(), "team"))


@pytest.mark.parametrize("name", HOSTILE)
def test_clusters_named_like_a_result_column(plain_tables, cluster_copies, name):
    want = plain_tables[1]
    m = cluster_copies
    pd.testing.assert_frame_equal(m.omnibus("condition", cluster=name, permutations=9, seed=1),
                                  clustered_by(want["omnibus"], name), check_exact=True)
    tr = m.trajectories("phase", "condition", cluster=name)
    assert_same_trajectories(tr, want["traj"], "condition", "phase")
    assert tr.cluster == name


@pytest.mark.filterwarnings("ignore::lumo.warnings.DependentUnitsWarning")
@pytest.mark.parametrize("outer, inner", list(zip(HOSTILE[::2], HOSTILE[1::2] + HOSTILE[:1])))
def test_units_named_like_result_columns(plain_tables, outer, inner):
    plain, want = plain_tables
    m = hostile_model(hostile_lines().rename(columns={"team": outer, "student": inner}),
                      units=(outer, inner))
    pd.testing.assert_frame_equal(m.points, plain.points.rename_axis([outer, inner]),
                                  check_exact=True)
    pd.testing.assert_frame_equal(m.intervals("condition"), want["intervals"], check_exact=True)
    pd.testing.assert_frame_equal(m.compare("condition", *PLAIN), want["compare"],
                                  check_exact=True)
    pd.testing.assert_frame_equal(m.omnibus("condition", cluster=outer, permutations=9, seed=1),
                                  clustered_by(want["omnibus"], outer), check_exact=True)
    assert_same_trajectories(m.trajectories("phase", "condition", cluster=outer), want["traj"],
                             "condition", "phase", units=(outer, inner))


# The study's columns under names of the result tables: units n × mean, groups in a column
# called dimension, time steps in t, a covariate called estimate.
HOSTILE_STUDY = {"team": "n", "student": "mean", "condition": "dimension", "phase": "t",
                 "pretest": "estimate"}


def test_command_line_on_columns_named_like_result_columns(tmp_path):
    from lumo.cli import command as cli
    from lumo.cli.analysis import run_analysis, stats_table
    lines = hostile_lines()
    lines.rename(columns=HOSTILE_STUDY).to_csv(tmp_path / "study.csv", index=False)
    out = tmp_path / "out"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        status = cli.main(["analyze", str(tmp_path / "study.csv"), "--units", "n", "mean",
                           "--conversation", "talk", "--codes", *DESIGN_CODES,
                           "--compare", "dimension", *PLAIN, "--time", "t", "--cluster", "n",
                           "--covariates", "estimate", "--permutations", "9", "--seed", "1",
                           "--quiet", "--out", str(out)])
        plain = run_analysis(lines, "", units=["team", "student"], conversation=["talk"],
                             codes=DESIGN_CODES, window=4, model="window", alpha=0.1,
                             weighted=False, dims=2, compare=["condition", *PLAIN],
                             time="phase", cluster="team", covariates=["pretest"],
                             permutations=9, seed=1)
    assert status == 0
    # The statistics of the plain names, bit for bit; only the regression's terms name
    # the columns.
    want = stats_table(plain).to_csv(index=False).replace("condition[", "dimension[") \
        .replace(",pretest,", ",estimate,").replace(" team values", " n values") \
        .replace("built from condition", "built from dimension") \
        .replace("independent (team)", "independent (n)")
    assert (out / "stats.csv").read_text() == want
    assert (out / "points.csv").read_text().splitlines()[0] == "n,mean,d1,d2"
    report = (out / "report.md").read_text()
    assert "| dimension | dimension | n | mean | ci_lower |" in report
    assert "| dimension | t | n | clusters | d1 | d2 |" in report
