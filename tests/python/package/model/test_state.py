"""The fitted state: its inputs left as they were, projection, check_dims, the units a
model leaves out for an empty network, and networks that vary along too few dimensions."""
import copy
import warnings

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.model.projection import FIT_COLUMNS, VARIANCE_TOLERANCE, centre, normalize, svd_axes
from lumo.model.rotation import RegressionRotation, Rotation
from lumo.model.state import ModelState, check_dims, fit, project
from lumo.warnings import EmptyNetworksWarning
from designs import DESIGN_CODES, study_lines

# Speakers whose "pre" lines carry no code: their units have an empty network.
SILENT = ["T0s1", "T2s0"]
MEANS = ("condition", "control", "scaffolded")


def study(seed=0, directed=False):
    """3 teams × 3 speakers × 2 phases = 18 units, 2 of them with an empty network."""
    lines = study_lines(seed=seed, teams_per_condition=1, speakers=3, lines=10)
    silent = lines["student"].isin(SILENT) & (lines["phase"] == "pre")
    lines.loc[silent, DESIGN_CODES] = 0
    return lumo.accumulate(lines, units=["team", "student", "phase"], conversation="talk",
                           codes=DESIGN_CODES, directed=directed)


def quietly(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EmptyNetworksWarning)
        return call(*args, **kwargs)


def kept_rows():
    """An accumulation of the units a model kept, built anew: it lists no empty unit."""
    kept = quietly(fit, study(), 3).acc
    return lumo.Accumulation(kept.networks, kept.units, kept.codes, kept.params,
                             kept.line_counts)


def assembled(acc):
    """A state put together field by field around ``acc``, as loading a model does."""
    state = quietly(fit, study(), 3)
    return ModelState(**{**{name: getattr(state, name) for name in ModelState.field_names()},
                         "acc": acc})


@pytest.mark.parametrize("make, use", [
    (study, lambda acc: lumo.Model(acc, dims=3)),
    (study, lambda acc: lumo.Model(acc, dims=3, rotation=MEANS)),
    (study, lambda acc: lumo.Model(acc, dims=3, keep_empty=True)),
    (lambda: study(directed=True), lambda acc: lumo.Model(acc, dims=3)),
    (lambda: quietly(lumo.Model, study(), dims=3).acc, lambda acc: lumo.Model(acc, dims=3)),
    (kept_rows, assembled),
], ids=["svd", "means", "keep_empty", "directed", "model.acc fitted again", "assembled"])
def test_a_fitted_state_leaves_its_accumulation_as_it_was(make, use):
    acc = make()
    before = {name: (value, copy.deepcopy(value)) for name, value in vars(acc).items()}
    quietly(use, acc)
    assert vars(acc).keys() == before.keys()
    for name, (value, copied) in before.items():
        now = getattr(acc, name)
        assert now is value, name
        if isinstance(copied, pd.DataFrame):
            pd.testing.assert_frame_equal(now, copied, check_exact=True)
        elif isinstance(copied, pd.Series):
            pd.testing.assert_series_equal(now, copied, check_exact=True)
        else:
            assert now == copied, name


def test_units_left_out_for_an_empty_network_are_listed_and_warned_once():
    acc = study()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        model = lumo.Model(acc, dims=3)
        # Fitted again, the model's own accumulation has nothing more to leave out.
        again = lumo.Model(model.acc, dims=3)
    said = [w for w in seen if issubclass(w.category, EmptyNetworksWarning)]
    assert len(said) == 1 and said[0].filename == __file__          # pointed at the caller
    message = str(said[0].message)
    assert message.startswith("acc: 2 of 18 units have no connection at all")
    assert "T0 × T0s1 × pre, T2 × T2s0 × pre" in message
    for m in (model, again):
        assert m.left_out["student"].tolist() == SILENT and (m.left_out["phase"] == "pre").all()
        assert len(m.points) == 16 and not m.points.index.isin(
            m.left_out.set_index(["team", "student", "phase"]).index).any()
    assert again.points.to_numpy().tobytes() == model.points.to_numpy().tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("error", EmptyNetworksWarning)
        kept = lumo.Model(acc, dims=3, keep_empty=True)
    assert len(kept.left_out) == 0 and len(kept.points) == 18


@pytest.mark.parametrize("directed, kwargs", [
    (False, {}), (False, dict(rotation=MEANS)), (False, dict(keep_empty=True)), (True, {})])
def test_projecting_the_model_s_own_networks_gives_its_points_exactly(directed, kwargs):
    state = quietly(fit, study(directed=directed), 3, **kwargs)
    placed = project(state, state.acc)
    assert placed.to_numpy().tobytes() == state.points.to_numpy().tobytes()
    pd.testing.assert_index_equal(placed.index, state.points.index, exact=True)
    assert list(placed.columns) == ["d1", "d2", "d3"]


def test_projecting_other_networks_is_normalized_minus_centre_times_loadings():
    state = quietly(fit, study(), 3)
    other = study(seed=5)                              # other lines, with empty networks
    x = other.networks.to_numpy()
    length = np.linalg.norm(x, axis=1, keepdims=True)
    normalized = np.divide(x, length, out=np.zeros_like(x), where=length > 0)
    want = (normalized - state.centre.to_numpy()) @ state.loadings.to_numpy()
    placed = project(state, other)
    np.testing.assert_allclose(placed.to_numpy(), want, rtol=0, atol=1e-13)
    pd.testing.assert_index_equal(placed.index, other.networks.index, exact=True)


@pytest.mark.parametrize("dims, n_units, n_conn, error, message", [
    (0, 5, 10, ValueError, "dims: expected a whole number ≥ 1, got 0"),
    (2.0, 5, 10, TypeError, "dims: expected a whole number ≥ 1, got float 2.0"),
    (True, 5, 10, TypeError, "dims: expected a whole number ≥ 1, got bool True"),
    (6, 5, 10, ValueError,
     "dims: 6 dimensions asked for, but 5 units × 10 connections allow at most 5"),
    (11, 20, 10, ValueError,
     "dims: 11 dimensions asked for, but 20 units × 10 connections allow at most 10"),
])
def test_check_dims_refuses_in_one_line_that_names_dims(dims, n_units, n_conn, error, message):
    with pytest.raises(error) as caught:
        check_dims(dims, n_units, n_conn)
    assert str(caught.value) == message


@pytest.mark.parametrize("dims, n_units, n_conn", [(1, 2, 1), (5, 5, 10), (np.int64(10), 20, 10)])
def test_check_dims_takes_up_to_the_smaller_side(dims, n_units, n_conn):
    got = check_dims(dims, n_units, n_conn)
    assert got == dims and type(got) is int


def test_dims_are_bounded_by_the_units_kept():
    # Team T0's 6 units, one with an empty network: 5 are kept, fewer than 10 connections.
    acc = study()
    few = lumo.Accumulation(acc.networks.iloc[:6], acc.units.iloc[:6].reset_index(drop=True),
                            acc.codes, acc.params, acc.line_counts.iloc[:6])
    assert len(few.empty_units) == 1
    with pytest.raises(ValueError, match=r"^dims: 6 dimensions asked for, but 5 units × 10 "
                                         r"connections allow at most 5$"):
        quietly(lumo.Model, few, dims=6)
    # 5 centred networks sum to 0: they vary along 4 dimensions at most.
    with pytest.raises(ValueError, match=r"^dims: the centred networks vary along only 4 "):
        quietly(lumo.Model, few, dims=5)
    assert quietly(lumo.Model, few, dims=4).dims == 4


def networked(x):
    """The 18 units of :func:`study` with the networks ``x`` (rows in unit order)."""
    acc = study()
    return lumo.Accumulation(pd.DataFrame(x, index=acc.networks.index,
                                          columns=acc.networks.columns),
                             acc.units, acc.codes, acc.params, acc.line_counts)


def one_connection():
    """Every unit has connection 3 alone, at weights 1 … 18; units 0 and 5 none at all."""
    x = np.zeros((18, 10))
    x[:, 3] = np.arange(1, 19)
    x[[0, 5]] = 0
    return x


def proportional():
    """Every network a multiple of one: the normalized ones agree to rounding only."""
    return np.outer(np.arange(1, 19) * 0.1, np.arange(1, 11) * 0.3)


def by_team(k):
    """The networks of T0, T1, T2 (6 units each) are k ≤ 3 distinct ones, every team one."""
    distinct = np.random.default_rng(1).integers(1, 5, size=(3, 10)).astype(float)
    return distinct[np.repeat(np.arange(3) % k, 6)]


SAME = "acc: the networks do not vary: every unit's normalized network is the same"


@pytest.mark.parametrize("x, kwargs, rounding, message", [
    (one_connection(), {}, False, f"{SAME} (16 units), so no dimension separates them"),
    (proportional(), {}, True, f"{SAME} (18 units), so no dimension separates them"),
    # The rotation's groups have the same mean network, but the networks are said first.
    (proportional(), dict(rotation=MEANS), True,
     f"{SAME} (18 units), so no dimension separates them"),
    (np.zeros((18, 10)), dict(keep_empty=True), False,
     "acc: the networks do not vary: all 18 units have an empty network, so no dimension "
     "separates them"),
], ids=["one connection", "proportional", "proportional, means", "all empty, kept"])
def test_networks_that_do_not_vary_are_refused_with_the_reason(x, kwargs, rounding, message):
    acc = networked(x)
    if x.any():
        # The case is what it says: one normalized network, its centred ones 0 or rounding.
        rows = normalize(x[x.any(axis=1)])
        np.testing.assert_allclose(rows, rows[:1].repeat(len(rows), 0), rtol=0, atol=1e-15)
        assert np.any(centre(rows)) == rounding
    for dims in (1, 2):
        with pytest.raises(ValueError) as caught:
            quietly(lumo.Model, acc, dims=dims, **kwargs)
        assert str(caught.value) == message and caught.value.argument == "acc"


@pytest.mark.parametrize("k, rotation", [
    (2, "svd"), (2, ("condition", "control", "peer review")),
    (3, "svd"), (3, lumo.MeansRotation("condition")), (3, RegressionRotation("pretest")),
], ids=["2 networks, svd", "2 networks, means", "3 networks, svd", "3 networks, 3 means",
        "3 networks, regression"])
def test_dims_beyond_the_variation_of_the_centred_networks_are_refused(k, rotation):
    acc = networked(by_team(k))
    normalized = normalize(acc.networks)
    rank = np.linalg.matrix_rank(normalized - normalized.mean(axis=0))
    assert rank == k - 1
    with pytest.raises(ValueError) as caught:
        lumo.Model(acc, dims=rank + 1, rotation=rotation)
    assert str(caught.value) == (
        f"dims: the centred networks vary along only {rank} dimension(s) (variance share "
        f"below 1e-10 beyond that); give dims ≤ {rank}") and caught.value.argument == "dims"
    # As many dimensions as the networks vary along: each carries variance, all of it.
    share = lumo.Model(acc, dims=rank, rotation=rotation).variance_explained
    assert (share >= VARIANCE_TOLERANCE).all()
    np.testing.assert_allclose(share.sum(), 1.0, rtol=0, atol=1e-12)


class Outside(Rotation):
    """d1 by SVD; d2 a direction the centred networks do not vary along."""

    def axes(self, centred, units, dims):
        _, _, vt = np.linalg.svd(centred)
        return np.column_stack([svd_axes(centred, 1), vt[-1]])

    def describe(self):
        return "d1 by SVD, d2 outside the networks' spread"


def test_a_dimension_without_variation_has_no_fit_and_a_share_of_about_zero():
    # 16 directed networks, 25 connections: the centred ones leave directions out.
    acc = study(directed=True)
    state = quietly(fit, acc, 2, Outside())
    assert np.abs(state.points["d2"]).max() < 1e-14             # rounding, not exactly 0
    assert 0 <= state.variance_explained["d2"] < VARIANCE_TOLERANCE
    assert state.fit.loc["d2", FIT_COLUMNS[:4]].isna().all()
    # d1 is the SVD model's d1, fit and all.
    svd = quietly(fit, acc, 1)
    np.testing.assert_allclose(state.points["d1"], svd.points["d1"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(state.fit.loc["d1", FIT_COLUMNS[:4]].astype(float),
                               svd.fit.loc["d1", FIT_COLUMNS[:4]].astype(float),
                               rtol=0, atol=1e-9)
