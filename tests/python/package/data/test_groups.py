"""Groups of units: which value of a unit attribute a caller means, and why one is missing."""
import warnings

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.data.groups import group_value
from lumo.model.state import EmptyNetworksWarning

SPEAKERS = {"a": ["s1", "s2", "s3"], "b": ["s4", "s5"], "c": ["s6", "s7", "s8"]}
LEFT_OUT = (r"group 'b' of column 'g' has no unit in the model: its 2 unit\(s\) all have an "
            r"empty network \(no connection\) and were left out; keep_empty=True keeps them")


def silent_b(groups="abc"):
    """Speakers in groups; group b's two speakers only ever use one code, so their
    networks are empty and the model leaves them out."""
    rng = np.random.default_rng(0)
    rows = []
    for g in groups:
        for s in SPEAKERS[g]:
            for _ in range(12):
                codes = ({"Q": 1, "C": 0, "E": 0} if g == "b" else
                         {c: int(rng.random() < 0.5) for c in "QCE"})
                rows.append({"speaker": s, "g": g, "talk": s, **codes})
    acc = lumo.accumulate(pd.DataFrame(rows), units="speaker", conversation="talk",
                          codes=list("QCE"))
    assert acc.empty_units["g"].tolist() == ["b", "b"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EmptyNetworksWarning)
        return lumo.Model(acc, dims=2)


@pytest.fixture(scope="module")
def model():
    return silent_b()


@pytest.mark.parametrize("call, argument", [
    (lambda m: m.compare("g", "a", "b"), "by"),
    (lambda m: m.compare("g", "b", "c", permutations=9, seed=1), "by"),
    (lambda m: m.omnibus("g", groups=["a", "b", "c"]), "groups"),
    (lambda m: m.pairwise("g", groups=["b", "c"]), "groups"),
])
def test_a_group_left_out_for_empty_networks_is_named_as_such(model, call, argument):
    with pytest.raises(ValueError, match=f"^{argument}: {LEFT_OUT}$"):
        call(model)


def test_too_few_groups_names_those_left_out():
    with pytest.raises(ValueError, match=r"^groups: at least two groups of 'g' are needed, got "
                                         r"1; the units of 'b' all have an empty network"):
        silent_b("ab").omnibus("g")


@pytest.mark.parametrize("value, left_out, message", [
    # A value nowhere in the data is still said to be missing, with the values there are.
    ("z", True, r"group 'z' not found in column 'g'; its values are 'a', 'c'$"),
    # Without the left-out units the function cannot know better.
    ("b", False, r"group 'b' not found in column 'g'"),
    ("b", True, LEFT_OUT),
])
def test_group_value_tells_a_missing_group_from_a_left_out_one(model, value, left_out, message):
    with pytest.raises(ValueError, match=f"^by: {message}"):
        group_value(model.units, "g", value, left_out=model.left_out if left_out else None)
    assert group_value(model.units, "g", "c", left_out=model.left_out) == "c"
