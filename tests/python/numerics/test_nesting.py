import math

import numpy as np
import pytest

import _lumo

nesting = _lumo.nesting
Result = nesting.NestingCandidatesResult

THRESHOLD_MESSAGE = "nesting_candidates: threshold must be in (0, 1]"
MIN_ROWS_MESSAGE = "nesting_candidates: min_rows must be >= 0"
ATTRIBUTES = ("cooccurrence", "pairs", "containment", "duplicates")


def numpy_nesting(codes, threshold, min_rows):
    """Independent reference: presence matrix P, counts P.T @ P, then the rules."""
    p = (np.isfinite(codes) & (codes > 0)).astype(np.float64)
    cooc = (p.T @ p).astype(np.int64)
    n = np.diag(cooc)
    c = len(n)
    pairs, containment, duplicates = [], [], []
    for i in range(c):
        for j in range(i + 1, c):
            if n[i] > 0 and n[i] == cooc[i, j] == n[j]:
                duplicates.append((i, j))
    for i in range(c):
        if n[i] == 0 or n[i] < min_rows:
            continue
        for j in range(c):
            ratio = cooc[i, j] / n[i]
            if j != i and ratio >= threshold and cooc[i, j] < n[j]:
                pairs.append((i, j))
                containment.append(ratio)
    return (cooc, np.array(pairs, dtype=np.int64).reshape(-1, 2),
            np.array(containment, dtype=np.float64), np.array(duplicates, dtype=np.int64).reshape(-1, 2))


def three_codes():
    x = np.zeros((6, 3))
    x[0:5, 0] = 1
    x[:, 1] = 1
    x[0:5, 2] = 1
    return x


def test_result_class_text():
    r = nesting.nesting_candidates(np.zeros((4, 3)))
    assert repr(r) == "<NestingCandidatesResult pairs=0 duplicates=0>"
    assert repr(nesting.nesting_candidates(three_codes())) == "<NestingCandidatesResult pairs=2 duplicates=1>"


def test_result_class_has_no_constructor():
    # nanobind names the class by its qualified name in this message.
    with pytest.raises(TypeError, match=r"^(_lumo\.nesting\.)?NestingCandidatesResult: no constructor defined!$"):
        Result()


@pytest.mark.parametrize("name", ATTRIBUTES)
def test_result_attributes_are_read_only_and_shared(name):
    r = nesting.nesting_candidates(three_codes())
    first = getattr(r, name)
    assert getattr(r, name) is first
    with pytest.raises(AttributeError):
        setattr(r, name, np.zeros(1))
    with pytest.raises(AttributeError):
        delattr(r, name)
    assert getattr(r, name) is first


def test_three_code_example():
    r = nesting.nesting_candidates(three_codes())
    np.testing.assert_array_equal(r.cooccurrence, [[5, 5, 5], [5, 6, 5], [5, 5, 5]])
    np.testing.assert_array_equal(r.pairs, [[0, 1], [2, 1]])
    np.testing.assert_array_equal(r.containment, [1.0, 1.0])
    np.testing.assert_array_equal(r.duplicates, [[0, 2]])
    for name, dtype in zip(ATTRIBUTES, (np.int64, np.int64, np.float64, np.int64)):
        a = getattr(r, name)
        assert a.dtype == dtype and a.flags.c_contiguous and a.flags.writeable

    strict = nesting.nesting_candidates(codes=three_codes(), min_rows=6, threshold=0.95)
    assert strict.pairs.shape == (0, 2)
    assert strict.containment.shape == (0,)
    np.testing.assert_array_equal(strict.duplicates, [[0, 2]])


def test_presence_is_finite_and_positive():
    values = [0.5, 3.0, 5e-324, 0.0, -0.0, -1.0, math.nan, math.inf, -math.inf]
    r = nesting.nesting_candidates(np.array([values]), min_rows=0)
    np.testing.assert_array_equal(np.diag(r.cooccurrence), [1, 1, 1, 0, 0, 0, 0, 0, 0])


@pytest.mark.parametrize("threshold, min_rows, message", [
    (0.0, 5, THRESHOLD_MESSAGE),
    (1.0000000000000002, 5, THRESHOLD_MESSAGE),
    (math.nan, 5, THRESHOLD_MESSAGE),
    (-math.inf, 5, THRESHOLD_MESSAGE),
    (0.95, -1, MIN_ROWS_MESSAGE),
    (math.nan, -1, THRESHOLD_MESSAGE),
])
def test_invalid_arguments(threshold, min_rows, message):
    with pytest.raises(ValueError) as err:
        nesting.nesting_candidates(three_codes(), threshold, min_rows)
    assert str(err.value) == message


def test_threshold_one_is_accepted_and_inclusive():
    r = nesting.nesting_candidates(three_codes(), threshold=1.0)
    np.testing.assert_array_equal(r.pairs, [[0, 1], [2, 1]])


@pytest.mark.parametrize("shape", [(0, 4), (7, 0), (0, 0)])
def test_empty_inputs_keep_shapes(shape):
    r = nesting.nesting_candidates(np.zeros(shape))
    c = shape[1]
    assert r.cooccurrence.shape == (c, c) and not r.cooccurrence.any()
    assert r.pairs.shape == (0, 2) and r.pairs.dtype == np.int64
    assert r.containment.shape == (0,) and r.containment.dtype == np.float64
    assert r.duplicates.shape == (0, 2) and r.duplicates.dtype == np.int64


def random_codes(rng, lines, codes, p, nested=True):
    """Presence with probability p; absent values mixed from 0, −1, NaN, ±∞;
    present values are counts 1–3 or fractions. Some codes nested or copied."""
    u = rng.random((lines, codes))
    absent = rng.choice([0.0, -1.0, math.nan, math.inf, -math.inf], size=(lines, codes))
    present = rng.choice([1.0, 2.0, 3.0, 0.25], size=(lines, codes))
    x = np.where(u < p, present, absent)
    if nested and codes >= 4:
        # Code 1 carries code 0 (a sub), code 3 repeats code 2 (a duplicate).
        x[:, 1] = np.where(x[:, 0] > 0, 1.0, x[:, 1])
        x[:, 3] = np.where(np.isfinite(x[:, 2]) & (x[:, 2] > 0), 2.0, 0.0)
    return x


@pytest.mark.parametrize("lines, codes, p", [
    (5000, 50, 0.06),    # sparse, a few codes per line
    (3000, 130, 0.02),   # sparse, more than two words of codes per line
    (2000, 20, 0.6),     # dense
    (1500, 70, 0.35),    # dense, partial last block
    (64, 5, 0.5),
    (1, 4, 0.9),
])
@pytest.mark.parametrize("threshold, min_rows", [(0.95, 5), (0.5, 0), (1.0, 1), (0.05, 20)])
def test_matches_numpy_reference(lines, codes, p, threshold, min_rows):
    rng = np.random.default_rng(lines * 1000 + codes)
    x = random_codes(rng, lines, codes, p)
    r = nesting.nesting_candidates(x, threshold, min_rows)
    cooc, pairs, containment, duplicates = numpy_nesting(x, threshold, min_rows)
    np.testing.assert_array_equal(r.cooccurrence, cooc)
    np.testing.assert_array_equal(r.pairs, pairs)
    np.testing.assert_array_equal(r.containment, containment)  # same division, same bits
    np.testing.assert_array_equal(r.duplicates, duplicates)
    assert r.pairs.shape == (len(pairs), 2) and r.duplicates.shape == (len(duplicates), 2)


# Ratios on the threshold itself: c / n rounds to the same double as the
# threshold written in decimal (19/20 and 0.95, 7/10 and 0.7, 1/3 and
# 0.3333333333333333), and one line fewer falls short.
@pytest.mark.parametrize("threshold, n, c, reported", [
    (0.95, 20, 19, True), (0.95, 20, 18, False), (0.7, 10, 7, True), (0.7, 10, 6, False),
    (1 / 3, 9, 3, True), (1 / 3, 9, 2, False), (1.0, 6, 6, True), (1.0, 6, 5, False),
    (0.95, 2000, 1900, True), (0.95, 2000, 1899, False),
])
def test_ratio_at_the_threshold_is_reported(threshold, n, c, reported):
    x = np.zeros((n + 3, 2))
    x[:n, 0] = 1.0                   # the sub on n lines
    x[:c, 1] = 1.0                   # the parent on c of them ...
    x[n:, 1] = 1.0                   # ... and on lines of its own
    r = nesting.nesting_candidates(x, threshold, 1)
    assert ([0, 1] in r.pairs.tolist()) is reported
    if reported:
        assert r.containment[r.pairs.tolist().index([0, 1])] == c / n
