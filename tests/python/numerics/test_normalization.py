"""Row-wise L2 normalization and scaling by the largest row length."""
import numpy as np
import pytest

from _lumo import normalization as norm

inf, nan = np.inf, np.nan
r = np.sqrt(0.5)


@pytest.mark.parametrize("m,expected", [
    ([[3, 4], [0, 0]], [[0.6, 0.8], [0, 0]]),
    ([[1e200, 1e200]], [[r, r]]),                 # overflow-safe length
    ([[1e-200, 1e-200]], [[r, r]]),               # underflow-safe length
    ([[1, nan], [3, 4]], [[0, 0], [0.6, 0.8]]),
    ([[inf, 1]], [[0, 0]]),
    ([[-3, 4]], [[-0.6, 0.8]]),
    ([[0, 0], [0, 0]], [[0, 0], [0, 0]]),
])
def test_normalize_networks(m, expected):
    np.testing.assert_allclose(norm.normalize_networks(np.array(m, float)), expected,
                               rtol=1e-15, atol=0)


@pytest.mark.parametrize("m,expected", [
    ([[3, 4], [0, 1]], [[0.6, 0.8], [0, 0.2]]),
    ([[1e200, 1e200]], [[r, r]]),
    ([[inf, 0], [3, 4]], [[inf, 0], [0.6, 0.8]]),
    ([[nan, 0], [3, 4]], [[nan, 0], [0.6, 0.8]]),
    ([[0, 0], [0, 0]], [[0, 0], [0, 0]]),
    ([[inf, 1], [nan, 2]], [[inf, 1], [nan, 2]]),  # no finite length: unchanged
])
def test_scale_networks(m, expected):
    np.testing.assert_allclose(norm.scale_networks(np.array(m, float)), expected,
                               rtol=1e-15, atol=0)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_shapes_are_kept(shape):
    assert norm.normalize_networks(np.empty(shape)).shape == shape
    assert norm.scale_networks(np.empty(shape)).shape == shape


def test_against_numpy_on_random_networks(rng):
    m = rng.poisson(2.0, size=(300, 45)).astype(float)
    m[7] = 0.0
    lengths = np.linalg.norm(m, axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        expected = np.where(lengths > 0, m / lengths, 0.0)
    np.testing.assert_allclose(norm.normalize_networks(m), expected, rtol=1e-14, atol=0)
    np.testing.assert_allclose(norm.scale_networks(m), m / lengths.max(), rtol=1e-14, atol=0)
    np.testing.assert_allclose(np.linalg.norm(norm.normalize_networks(m)[np.arange(300) != 7],
                                              axis=1), 1.0, rtol=1e-15)
