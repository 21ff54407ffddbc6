"""lumo.nesting: co-occurrence counts from packed presence, against independent counts."""
import tracemalloc

import numpy as np
import pandas as pd
import pytest

import lumo
from _lumo import nesting as core_nesting
from lumo.data import nested as nested
def coded(n_lines, n_codes, seed, kind):
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 4, (n_lines, n_codes)) * (rng.random((n_lines, n_codes)) < 0.3)
    names = [f"k{j}" for j in range(n_codes)]
    if kind == "bool":
        return pd.DataFrame(values > 0, columns=names)
    if kind == "real":
        return pd.DataFrame(values * 0.25, columns=names)
    return pd.DataFrame(values.astype(np.int8), columns=names)


@pytest.mark.parametrize("n_lines, n_codes, kind", [
    (0, 3, "int"), (1, 2, "int"), (63, 5, "bool"), (64, 5, "real"), (65, 7, "int"),
    (1000, 40, "real"), (3000, 300, "int"),      # several blocks of packed words
])
def test_cooccurrence_counts_equal_independent_counts(monkeypatch, n_lines, n_codes, kind):
    monkeypatch.setattr(nested, "BLOCK_WORDS", 64)
    frame = coded(n_lines, n_codes, n_lines + n_codes, kind)
    present = (frame.to_numpy(dtype=float) > 0).astype(np.int64)
    got = lumo.nesting(frame, list(frame.columns), threshold=0.5, min_rows=2)
    assert got.cooccurrence.to_numpy().dtype == np.int64
    np.testing.assert_array_equal(got.cooccurrence.to_numpy(), present.T @ present)
    # The nesting rules give what the core routine gives on the float64 code matrix.
    core = core_nesting.nesting_candidates(np.ascontiguousarray(frame, dtype=float), threshold=0.5,
                                           min_rows=2)
    np.testing.assert_array_equal(got.cooccurrence.to_numpy(), np.asarray(core.cooccurrence))
    names = np.array(frame.columns)
    pairs = np.asarray(core.pairs, dtype=np.int64).reshape(-1, 2)
    assert got.pairs["sub"].tolist() == names[pairs[:, 0]].tolist()
    assert got.pairs["parent"].tolist() == names[pairs[:, 1]].tolist()
    assert got.pairs["containment"].to_numpy().tobytes() == \
        np.asarray(core.containment, dtype=float).reshape(-1).tobytes()


def test_counting_holds_far_less_than_a_float64_code_matrix():
    frame = coded(400_000, 12, 3, "int")
    tracemalloc.start()
    try:
        lumo.nesting(frame, list(frame.columns))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The float64 lines × codes matrix alone would be 38 MB.
    assert peak < frame.shape[0] * frame.shape[1] * 8 / 4
