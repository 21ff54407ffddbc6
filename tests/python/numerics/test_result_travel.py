"""GroupStatsResult and NestingCandidatesResult travel: copy, deepcopy, pickle.

A copy has the attributes of the original (ints equal, arrays equal with the
same dtype and shape) and owns fresh arrays, so results can go to worker
processes and caches; the classes still have no public constructor.
"""
import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest

from lumo_api import BY_NAME

RESULTS = {
    "GroupStatsResult": ("group_stats", ["n1", "n2", "t", "df", "pvalue_t", "cohens_d", "means",
                                         "sds", "U", "pvalue_u", "effect_r", "medians"]),
    "NestingCandidatesResult": ("nesting_candidates",
                                ["cooccurrence", "pairs", "containment", "duplicates"]),
}

COPIERS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    **{f"pickle{p}": (lambda r, p=p: pickle.loads(pickle.dumps(r, protocol=p)))
       for p in range(2, pickle.HIGHEST_PROTOCOL + 1)},
}


def result(cls_name, with_nan=False):
    func = BY_NAME[RESULTS[cls_name][0]]
    kwargs = func.sample()
    if with_nan:                      # NaN statistics must survive as NaN
        kwargs["g1"] = kwargs["g1"][:1]
    return func.function(**kwargs)


def assert_same_attributes(copied, original, names):
    assert type(copied) is type(original)
    assert repr(copied) == repr(original)
    for name in names:
        a, b = getattr(copied, name), getattr(original, name)
        assert type(a) is type(b)
        if isinstance(b, int):
            assert a == b
            continue
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert not np.shares_memory(a, b)


@pytest.mark.parametrize("copier", list(COPIERS))
@pytest.mark.parametrize("cls_name", list(RESULTS))
def test_copies_have_equal_attributes_and_own_their_arrays(cls_name, copier):
    names = RESULTS[cls_name][1]
    for original in (result(cls_name), result(cls_name, with_nan=cls_name == "GroupStatsResult")):
        copied = COPIERS[copier](original)
        assert_same_attributes(copied, original, names)
        arrays = [getattr(copied, n) for n in names if not isinstance(getattr(copied, n), int)]
        assert not any(np.shares_memory(a, b) for i, a in enumerate(arrays) for b in arrays[i + 1:])
        before = getattr(original, names[-1]).copy()
        getattr(copied, names[-1])[...] = 7
        np.testing.assert_array_equal(getattr(original, names[-1]), before)


@pytest.mark.parametrize("cls_name", list(RESULTS))
def test_a_pickled_result_reaches_another_process(cls_name):
    original = result(cls_name)
    names = RESULTS[cls_name][1]
    script = ("import pickle, sys; r = pickle.load(sys.stdin.buffer); "
              f"print(repr(r)); print([getattr(r, n).tolist() if hasattr(getattr(r, n), 'tolist') "
              f"else getattr(r, n) for n in {names!r}])")
    out = subprocess.run([sys.executable, "-c", script], input=pickle.dumps(original),
                         capture_output=True, check=True).stdout.decode().splitlines()
    expected = [getattr(original, n).tolist() if hasattr(getattr(original, n), "tolist")
                else getattr(original, n) for n in names]
    assert out == [repr(original), repr(expected)]


@pytest.mark.parametrize("cls_name", list(RESULTS))
def test_no_public_constructor_and_no_second_initialisation(cls_name):
    r = result(cls_name)
    cls = type(r)
    with pytest.raises(TypeError, match=rf"\b{cls_name}: no constructor defined!$"):
        cls()
    with pytest.raises(TypeError):
        cls(*r.__getstate__())
    with pytest.raises(TypeError), pytest.warns(RuntimeWarning, match="already-initialized"):
        r.__setstate__(r.__getstate__())    # an existing result cannot be re-initialised
    fresh = cls.__new__(cls)
    with pytest.raises(TypeError):          # a state of the wrong length is refused
        fresh.__setstate__(r.__getstate__()[:-1])
