"""lumo.read_coded: separators, encodings and headers found or refused, naming the file;
code columns and column lists that cannot be read as codes; column names written
in another Unicode form than the data's."""
import warnings

import numpy as np
import pandas as pd
import pytest

import lumo
from lumo.data.read import ReadNote

LINES = pd.DataFrame({"speaker": ["Zoë", "Ana", "Zoë", "José"], "talk": [1, 1, 2, 2],
                      "Q": [1, 0, 0, 1], "C": [0, 1, 1, 1]})


def read(path, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = lumo.read_coded(path, **options)
    return frame, [str(w.message) for w in caught if w.category is ReadNote]


@pytest.mark.parametrize("name, write, note", [
    ("plain.csv", dict(), None),
    ("semicolons.csv", dict(sep=";"), "columns separated by ';'"),
    ("bars.csv", dict(sep="|"), "columns separated by '|'"),
    ("tabs.txt", dict(sep="\t"), "columns separated by tab"),
    # Latin-1 bytes outside 0x80–0x9F are the same characters in cp1252, tried first.
    ("latin.csv", dict(encoding="latin-1"), "read as cp1252 (it is not UTF-8)"),
    ("both.csv", dict(sep=";", encoding="latin-1"), "read as cp1252"),
])
def test_separator_and_encoding_are_found_and_said(tmp_path, name, write, note):
    path = tmp_path / name
    LINES.to_csv(path, index=False, **write)
    frame, notes = read(path)
    pd.testing.assert_frame_equal(frame, pd.read_csv(path, **write))
    pd.testing.assert_frame_equal(frame, LINES, check_dtype=False)
    assert notes == [] if note is None else any(note in n and str(path) in n for n in notes)


def test_separator_and_encoding_given_are_used_as_given(tmp_path):
    path = tmp_path / "latin.csv"
    LINES.to_csv(path, index=False, sep=";", encoding="latin-1")
    frame, notes = read(path, sep=";", encoding="latin-1")
    pd.testing.assert_frame_equal(frame, LINES, check_dtype=False)
    assert notes == []
    with pytest.raises(ValueError, match=f"^{path}: not readable as utf-8"):
        lumo.read_coded(path, encoding="utf-8")


@pytest.mark.parametrize("text, message", [
    ("speaker,talk,Q,Q\na,1,0,1\n", "the header names column 'Q' twice"),
    ('speaker,talk,Q,C\na,1,0,1\n"b,2\n', "cannot be read as CSV"),
    ("", "cannot be read as CSV"),
])
def test_files_that_cannot_be_read_are_named(tmp_path, text, message):
    path = tmp_path / "lines.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match=f"^{path}: {message}"):
        lumo.read_coded(path)


def test_unused_nested_parquet_columns_are_ignored(tmp_path):
    path = tmp_path / "lines.parquet"
    nested = LINES.assign(tags=[["a", "b"]] * 4, meta=[{"k": 1}] * 4)
    nested.to_parquet(path)
    args = dict(units="speaker", conversation="talk", codes=["Q", "C"])
    acc = lumo.accumulate(lumo.read_coded(path), **args)
    pd.testing.assert_frame_equal(acc.networks, lumo.accumulate(LINES, **args).networks)
    assert list(acc.units.columns) == ["speaker"]


@pytest.mark.parametrize("options", [{}, {"columns": ["speaker", "Q", "tags"]},
                                     {"to_pandas_kwargs": {"split_blocks": False}}])
def test_a_parquet_file_reads_as_pandas_reads_it(tmp_path, options):
    path = tmp_path / "lines.parquet"
    LINES.assign(tags=[["a", "b"]] * 4, when=pd.date_range("2024-01-01", periods=4, tz="UTC"),
                 name=["x", None, "y", "z"], share=[0.5, np.nan, 1.0, 2.0]).to_parquet(path)
    got = lumo.read_coded(path, **options)
    pd.testing.assert_frame_equal(got, pd.read_parquet(path, **options))


@pytest.mark.parametrize("column, error, message", [
    (pd.to_datetime(["2024-01-01"] * 4), ValueError, "codes: column 'C' holds dates or times"),
    (pd.to_timedelta([1, 2, 3, 4], unit="s"), ValueError, "codes: column 'C' holds dates or"),
    (np.array([1, 0, 1j, 0]), ValueError, "codes: column 'C' holds complex numbers"),
])
def test_code_columns_of_other_kinds_are_refused(column, error, message):
    with pytest.raises(error, match=f"^{message}"):
        lumo.accumulate(LINES.assign(C=column), units="speaker", conversation="talk",
                        codes=["Q", "C"])


def test_codes_given_as_a_set_are_refused():
    with pytest.raises(TypeError, match="^codes: give the columns as a list, not a set"):
        lumo.accumulate(LINES, units="speaker", conversation="talk", codes={"Q", "C"})


def _keys(n=3000):
    rng = np.random.default_rng(5)
    f = pd.DataFrame({"i": rng.integers(-3, 4, n), "t": rng.choice(["x", "é", "yy", "b"], n),
                      "f": rng.random(n).round(1), "b": rng.random(n) < 0.3,
                      "i8": rng.integers(0, 3, n).astype(np.int8),
                      "cat": pd.Categorical(rng.choice(["z", "a"], n), categories=["z", "a"]),
                      "day": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 3, n),
                                                                          unit="D")})
    f["st"] = f["t"].astype("string")
    f["pa"] = f["t"].astype("string[pyarrow]")
    f["obj"] = f["t"].astype(object)
    return f


@pytest.mark.parametrize("columns", [["i", "t"], ["t", "i", "i8"], ["f", "b"], ["i8", "st", "i"],
                                     ["pa", "f", "b", "i8"], ["cat", "i"], ["day", "t"],
                                     ["obj", "i"]])
@pytest.mark.parametrize("sort", [True, False])
def test_ids_of_several_key_columns_are_groupbys(columns, sort):
    from lumo.data.read import group_ids
    f = _keys()
    ids, index = group_ids(f, columns, sort=sort)
    grouped = f.groupby(columns, sort=sort, dropna=False, observed=True)
    np.testing.assert_array_equal(ids, grouped.ngroup().to_numpy())
    assert ids.dtype == np.int64
    pd.testing.assert_index_equal(
        index, pd.MultiIndex.from_frame(grouped.size().index.to_frame(index=False)), exact=True)


@pytest.mark.parametrize("bound_factor", [1, 50])           # dense table, or hashed
@pytest.mark.parametrize("sort", [True, False])
def test_dense_ids_are_factorizes_codes(bound_factor, sort):
    from lumo.data.read import dense_ids
    rng = np.random.default_rng(3)
    for n in (0, 1, 7, 2000):
        bound = max(1, n // 3) * bound_factor
        keys = rng.integers(0, bound, n).astype(np.int64)
        ids = dense_ids(keys, bound, sort)
        assert ids.dtype == np.int64
        np.testing.assert_array_equal(ids, pd.factorize(keys, sort=sort)[0])


@pytest.mark.parametrize("values", [
    np.array([5, 3, 5, 9, 3, 4]), np.array([-3, 7, -3, 0], dtype=np.int8),
    np.array([2, 2, 2], dtype=np.uint16), np.array([2**62, 7]), np.array([0, 10**6]),
    np.array([-2**40, -2**40 + 3, -2**40]), np.array([9, 1, 9, 2**63 - 1], dtype=np.uint64),
    np.array([], dtype=np.int64), np.array([1.5, 0.5, 1.5]), np.array([True, False, True])])
@pytest.mark.parametrize("sort", [True, False])
def test_factorize_is_pandas_factorize(values, sort):
    from lumo.data.read import factorize
    rng = np.random.default_rng(len(values))
    for column in (pd.Series(values), pd.Series(rng.permutation(np.tile(values, 50)))):
        codes, uniques = factorize(column, sort=sort)
        expected_codes, expected_uniques = pd.factorize(column, sort=sort)
        np.testing.assert_array_equal(codes, expected_codes)
        assert codes.dtype == expected_codes.dtype
        pd.testing.assert_index_equal(uniques, expected_uniques, exact=True)


# Names as a decomposed (NFD) "ü" — "u" and a combining diaeresis — and as one composed
# character (NFC): the same on screen, other text to Python.
COMPOSED, DECOMPOSED = "R\u00fcckfrage", "Ru\u0308ckfrage"


def _lines_named(unit, conv, code):
    return pd.DataFrame({unit: ["a", "b", "a", "b"], conv: [1, 1, 2, 2],
                         code: [1, 0, 1, 1], "C": [0, 1, 1, 1]})


@pytest.mark.parametrize("role", ["units", "conversation", "codes"])
@pytest.mark.parametrize("data_name, given", [(COMPOSED, DECOMPOSED), (DECOMPOSED, COMPOSED)],
                         ids=["data-NFC", "data-NFD"])
def test_a_name_in_another_unicode_form_finds_the_data_column_and_says_so(role, data_name,
                                                                          given):
    names = {"units": "speaker", "conversation": "talk", "codes": "Q"}
    names[role] = data_name
    frame = _lines_named(names["units"], names["conversation"], names["codes"])
    args = dict(units=names["units"], conversation=names["conversation"],
                codes=[names["codes"], "C"])
    args[role] = [given, "C"] if role == "codes" else given
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        acc = lumo.accumulate(frame, **args)
    expected = lumo.accumulate(frame, units=names["units"], conversation=names["conversation"],
                               codes=[names["codes"], "C"])
    # The data's own name everywhere in the result.
    pd.testing.assert_frame_equal(acc.networks, expected.networks)
    pd.testing.assert_frame_equal(acc.units, expected.units)
    assert acc.params == expected.params and acc.codes == expected.codes
    notes = [str(w.message) for w in caught if w.category is lumo.warnings.ColumnNameNote]
    assert len(notes) == 1 and len(notes[0].splitlines()) == 1
    assert notes[0].startswith(f"{role}: column {given!r} is the data's column {data_name!r}")
    assert ascii(data_name) in notes[0]


# "a" with a dot below and a dot above, four ways: one NFC form, other text each.
DOTS = ["a\u0323\u0307", "a\u0307\u0323", "\u1ea1\u0307", "\u0227\u0323"]


@pytest.mark.parametrize("columns, given, expected", [
    # Both forms in the data: each name is its own column, as written, without a note.
    ([COMPOSED, DECOMPOSED], [DECOMPOSED, "C"], [DECOMPOSED, "C"]),
    ([COMPOSED, DECOMPOSED], [COMPOSED, DECOMPOSED], [COMPOSED, DECOMPOSED]),
    # The two forms of one column's name: one column, named twice.
    ([COMPOSED], [COMPOSED, DECOMPOSED], f"codes: code {COMPOSED!r} is named twice"),
    # A third spelling of two columns' one NFC form: neither is the one meant.
    (DOTS[:2], [DOTS[2], "C"], f"codes: column {DOTS[2]!r} matches several columns"),
    # Normalization is not folding: "u" is no "ü".
    ([COMPOSED], ["Ruckfrage", "C"], "codes: column 'Ruckfrage' not found"),
], ids=["both-forms-one-named", "both-forms-both-named", "one-column-named-twice",
        "a-third-spelling", "no-folding"])
def test_names_that_match_only_after_normalization_are_one_column_or_refused(columns, given,
                                                                             expected):
    frame = pd.DataFrame({"speaker": ["a", "b"], "talk": 1, "C": [1, 1],
                          **{c: [1, 0] for c in columns}})
    args = dict(units="speaker", conversation="talk", codes=given)
    if isinstance(expected, str):
        with pytest.raises(ValueError) as raised:
            lumo.accumulate(frame, **args)
        assert str(raised.value).startswith(expected) and len(str(raised.value).splitlines()) == 1
        return
    with warnings.catch_warnings():
        warnings.simplefilter("error", lumo.warnings.ColumnNameNote)
        assert lumo.accumulate(frame, **args).codes == expected


# What researchers' files come as: Excel on Windows (cp1252), Excel's "Unicode text"
# (UTF-16 with a byte-order mark), UTF-8 with a mark, UTF-32, and Latin-1 with a byte
# cp1252 leaves undefined.
@pytest.mark.parametrize("encoding, said, text, note", [
    ("cp1252", "“quoted” – 5 €", None, "read as cp1252 (it is not UTF-8)"),
    ("utf-16", "“quoted” – 5 €", None, "read as utf-16 (its byte-order mark says so)"),
    ("utf-8-sig", "“quoted” – 5 €", None, None),
    ("utf-32", "ok ü", None, "read as utf-32 (its byte-order mark says so)"),
    ("latin-1", "ü\x81", "ü\x81", "read as latin-1 (it is not UTF-8)"),
])
def test_encodings_are_found_in_the_order_files_come_in(tmp_path, encoding, said, text, note):
    path = tmp_path / "lines.csv"
    frame = pd.DataFrame({"speaker": ["a", "b"], "talk": [1, 1], "said": [said, "x"],
                          "Q": [1, 0], "C": [0, 1]})
    frame.to_csv(path, index=False, encoding=encoding)
    got, notes = read(path)
    assert list(got.columns) == list(frame.columns)            # no mark in the first name
    assert got["said"].iloc[0] == (text or said)
    assert notes == ([] if note is None else [f"{path}: {note}"])


def test_standard_input_is_read_as_a_csv_file(tmp_path):
    import subprocess
    import sys
    data = LINES.to_csv(index=False, sep=";").encode("cp1252")
    code = ("import lumo, warnings; warnings.simplefilter('ignore'); "
            "f = lumo.read_coded('-'); print(f.shape, f.attrs['lumo_read'])")
    res = subprocess.run([sys.executable, "-P", "-c", code], input=data, capture_output=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    found = "utf-8" if data.isascii() else "cp1252"
    assert res.stdout.decode().strip() == f"{LINES.shape} {{'sep': ';', 'encoding': '{found}'}}"
