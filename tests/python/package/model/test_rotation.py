"""Checks every rotation passes, run over the registry — and over a rotation defined only
here, which must work as the package's own do (fit, describe, save and load)."""
import json

import numpy as np
import pytest

import lumo
from lumo.model import rotation as rot
from lumo.model.projection import svd_axes

from designs import DESIGN_CODES, study_lines


class ReversedSVD(rot.Rotation):
    """The axes of largest variance, each pointing the other way: a rotation the package
    does not know, registered by being defined."""

    kind = "reversed-svd-for-tests"

    def axes_from_masks(self, centred, masks, dims):
        return -svd_axes(centred, dims)

    def describe(self) -> str:
        return "the axes of largest variance, reversed"

    def __repr__(self) -> str:
        return "ReversedSVD()"


# One example of every registered kind (a new kind without one fails the test below).
EXAMPLES = {
    "svd": [rot.SVDRotation()],
    "means": [rot.MeansRotation("condition", ["control", "scaffolded"]),
              rot.MeansRotation("condition")],
    "regression": [rot.RegressionRotation(["pretest"]),
                   rot.RegressionRotation(["condition", "pretest"])],
    ReversedSVD.kind: [ReversedSVD()],
}
CASES = [r for kind in EXAMPLES for r in EXAMPLES[kind]]


@pytest.fixture(scope="module")
def acc():
    lines = study_lines(teams_per_condition=2, speakers=3, lines=20)
    return lumo.accumulate(lines, units=["condition", "team", "student"], conversation="talk",
                           codes=DESIGN_CODES)


def test_every_registered_rotation_has_an_example():
    assert set(rot.ROTATIONS) == set(EXAMPLES)
    assert rot.ROTATIONS[ReversedSVD.kind] is ReversedSVD


@pytest.mark.parametrize("rotation", CASES, ids=repr)
def test_a_rotation_gives_orthonormal_axes_and_keeps_itself(tmp_path, acc, rotation):
    model = lumo.Model(acc, dims=3, rotation=rotation)
    axes = model.loadings.to_numpy()
    np.testing.assert_allclose(axes.T @ axes, np.eye(3), atol=1e-12)
    assert isinstance(model.rotation.describe(), str) and model.rotation.describe()
    # Its plain form is JSON and comes back as the same rotation.
    plain = json.loads(json.dumps(model.rotation.to_dict()))
    assert rot.from_dict(plain) == model.rotation
    # Saved and loaded, bit for bit.
    model.save(tmp_path / "model")
    again = lumo.load(tmp_path / "model")
    assert again.rotation == model.rotation
    assert again.points.equals(model.points) and again.loadings.equals(model.loadings)


@pytest.mark.parametrize("rotation", CASES, ids=repr)
def test_a_refit_under_the_observed_labels_gives_the_observed_axes(acc, rotation):
    # A permutation test refits the rotation with the compared groups relabelled; with
    # the labels as they are, the refit must be the fitted axes themselves.
    model = lumo.Model(acc, dims=3, rotation=rotation)
    state = model.state
    groups = ["control", "scaffolded"]
    refit = state.rotation.refitter(state.units, "condition", groups)
    built_on_them = state.rotation.constructed_axes(state.units, "condition", groups) > 0
    if refit is None:
        assert not built_on_them
        return
    values = state.units["condition"].to_numpy()
    members = np.flatnonzero(np.isin(values, groups))
    codes = (values[members] == groups[1]).astype(np.intp)
    moved = refit(state.centred, members, codes, 3)
    np.testing.assert_allclose(moved, state.loadings.to_numpy()[:, :moved.shape[1]],
                               atol=1e-12)


@pytest.mark.parametrize("plain", [
    {"kind": "nonesuch"}, {"kind": ["svd"]}, ["svd"], {"kind": "svd", "extra": 1},
    {"kind": "means", "column": "c"}, {"kind": "means", "column": "c", "groups": "ab"},
    {"kind": "regression", "columns": "pretest"}, {"kind": ReversedSVD.kind, "x": 0},
])
def test_plain_forms_of_no_rotation_are_one_value_error(plain):
    with pytest.raises(ValueError, match="unknown rotation"):
        rot.from_dict(plain)


def test_a_kind_cannot_be_taken_twice():
    with pytest.raises(TypeError, match="is taken by SVDRotation"):
        class Another(rot.Rotation):
            kind = "svd"
