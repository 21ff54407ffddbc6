"""lumo.io.csv.write_csv writes the bytes of DataFrame.to_csv(path, index=False)."""
import gzip
import math
from unittest import mock

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from lumo.io import csv as _csv
from lumo import _native
SETTINGS = settings(max_examples=150, derandomize=True, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))


def both(frame, folder, name="t.csv"):
    """(pandas' bytes, write_csv's bytes) for frame."""
    theirs, ours = folder / ("pandas-" + name), folder / name
    frame.to_csv(theirs, index=False)
    _csv.write_csv(frame, ours)
    return theirs.read_bytes(), ours.read_bytes()


def natively(frame, folder):
    """Both byte strings, and that write_csv formatted the floats natively."""
    with mock.patch.object(_csv._native, "csv_rows", wraps=_native.csv_rows) as spy:
        theirs, ours = both(frame, folder)
    assert spy.call_count == 1, "write_csv fell back to to_csv"
    return theirs, ours


# Where repr changes notation or digit count, and their neighbours: ±0, the
# smallest subnormal and normal, 1e-4 / 1e-5, 1e16 and 2^53, the largest double.
_EDGES = [0.0, 5e-324, 2.2250738585072014e-308, 1e-5, 1e-4, 0.1, 1.0, 2.0**53, 1e15, 1e16, 1e22,
          1.7976931348623157e308]
with np.errstate(over="ignore"):
    EDGES = [s * float(v) for e in _EDGES for v in (np.nextafter(e, 0), e, np.nextafter(e, np.inf))
             for s in (1.0, -1.0)] + [math.nan]
FLOATS = st.one_of(
    st.integers(0, 2**64 - 1).map(lambda b: float(np.uint64(b).view(np.float64))),
    st.sampled_from(EDGES),
    st.integers(-10**17, 10**17).map(float),
    st.floats(allow_nan=True, allow_infinity=True),
    st.builds(lambda m, e: m * 10.0**e, st.integers(-999, 999), st.integers(-9, 18)),
)
# Text that CSV must quote (separator, quote, line ends), non-ASCII, empty.
LABELS = st.one_of(st.none(), st.text(alphabet=st.sampled_from(list(',"\n\r x;é€😀\t')),
                                      max_size=6))


@SETTINGS
@given(data=st.data(), rows=st.integers(1, 12), cols=st.integers(1, 5),
       n_labels=st.integers(0, 2))
def test_floats_and_labels_are_written_as_pandas_writes_them(tmp_path_factory, data, rows, cols,
                                                            n_labels):
    folder = tmp_path_factory.mktemp("csv")
    values = data.draw(st.lists(FLOATS, min_size=rows * cols, max_size=rows * cols))
    frame = pd.DataFrame(np.array(values).reshape(rows, cols),
                         columns=[f"v{j}" for j in range(cols)])
    for k in range(n_labels):
        frame.insert(k, f"label {k}", data.draw(st.lists(LABELS, min_size=rows, max_size=rows)))
    if frame.shape[1] == 1:
        frame.insert(0, "unit", range(rows))
    theirs, ours = natively(frame, folder)
    assert ours == theirs


@pytest.mark.parametrize("labels", [
    pd.DataFrame({"unit": ["", "", ""]}),                                # lone empty field
    pd.DataFrame({"unit": [None, "a", math.nan]}),
    pd.DataFrame({"a,b": ['say "hi"', "x\r\ny", "ü"], "n": [1, -2, 3]}),
    pd.DataFrame({"id": pd.Categorical(["b", "a", "b"]), "ok": [True, False, True]}),
    pd.DataFrame({"day": pd.to_datetime(["2024-01-01", "2024-01-02", None]),
                  "x": [0.5, math.nan, 1e-7]}),                          # float label column
    pd.DataFrame({"x": [1, 2, 3], "x ": [1, 2, 3]}).set_axis(["x", "x"], axis=1),
])
def test_label_columns_of_every_kind_keep_pandas_quoting(tmp_path, labels):
    frame = labels.assign(d1=[1.5, -0.0, math.nan], d2=[1e16, 3.0, math.inf])
    theirs, ours = natively(frame, tmp_path)
    assert ours == theirs


def test_the_analysis_tables_are_written_as_pandas_writes_them(tmp_path, acc, models):
    model = models["group"]
    for frame in [acc.networks.reset_index(), model.points.reset_index(),
                  model.node_positions.reset_index()]:
        theirs, ours = natively(frame, tmp_path)
        assert ours == theirs


# Tables and paths left to to_csv: the bytes are still pandas'.
@pytest.mark.parametrize("frame, name", [
    (pd.DataFrame({"x": [math.nan, 1.0]}), "t.csv"),                     # one column
    (pd.DataFrame({"u": [], "x": []}).astype({"x": float}), "t.csv"),    # no rows
    (pd.DataFrame({"x": [1.0], "n": [2]}), "t.csv"),                     # no float column last
    (pd.DataFrame({"u": [1], "x": pd.array([0.5], dtype="Float64")}), "t.csv"),
    (pd.DataFrame([[1, 0.5]], columns=pd.MultiIndex.from_tuples([("a", "u"), ("a", "x")])),
     "t.csv"),
    (pd.DataFrame({"u": [1, 2], "x": [0.5, 1e-5]}), "t.csv.gz"),       # compressed
])
def test_other_tables_and_paths_go_to_pandas(tmp_path, frame, name):
    theirs, ours = both(frame, tmp_path, name)
    if name.endswith(".gz"):
        theirs, ours = gzip.decompress(theirs), gzip.decompress(ours)
    assert ours == theirs


@pytest.mark.parametrize("call, error, message", [
    (lambda: _native.csv_rows(np.zeros((2, 2), dtype=np.int64)), TypeError,
     "values must be a float64 array (got int64)"),
    (lambda: _native.csv_rows(np.zeros((2, 1)), b"ab", np.zeros((1, 2), dtype=np.int64)),
     ValueError, "lead_bounds must be 2 x 2"),
    (lambda: _native.csv_rows(np.zeros((1, 1)), b"ab", np.array([[1, 3]])), ValueError,
     "lead_bounds row 0 (1, 3) is not a range of lead's 2 bytes"),
    (lambda: _native.csv_rows(np.zeros((1, 1)), b"ab", np.array([[2, 1]])), ValueError,
     "lead_bounds row 0 (2, 1)"),
])
def test_csv_rows_rejects_bad_arguments(call, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


def test_csv_rows_puts_each_lead_before_its_row():
    got = _native.csv_rows(np.array([[0.25, math.nan], [-1e-5, 7.0]]), b"xx,yy",
                           np.array([[3, 5], [0, 0]]), line_end="\r\n")
    assert got == b"yy,0.25,\r\n,-1e-05,7.0\r\n"
