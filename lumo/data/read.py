"""Reading coded discourse and checking it once, at the door.

A coded-discourse table has one row per line of talk, in the order the lines
were spoken (or written), and three kinds of columns that the caller names:
the unit columns (who or what a network is built for), the conversation
columns (a window never reaches outside the current line's conversation) and
the code columns (0/1 or counts; a value > 0 means the code is present).
"""
from __future__ import annotations

import glob as _glob
import hashlib
import io
import os
import sys
import unicodedata
import warnings
from dataclasses import dataclass
from typing import Iterable, Optional, Sequence, Union

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from .. import _native
from .._util.text import listing
from ..warnings import ReadNote, ColumnNameNote

__all__ = ["read_coded", "as_columns", "is_dask", "check_layout", "check_columns_exist",
           "column_name", "code_presence", "code_matrix", "code_column", "group_ids", "Layout",
           "ReadNote", "ColumnNameNote"]

# Separators tried, in this order, when a CSV header comes out as one column.
SEPARATORS = (";", "\t", "|")
# Tried, in this order, when a CSV file has no byte-order mark and is not UTF-8: what
# Excel writes on Windows (cp1252: “ ” € – where Latin-1 has control characters), then
# Latin-1, in which every byte is a character (cp1252 leaves five undefined).
FALLBACK_ENCODINGS = ("cp1252", "latin-1")
# Byte-order marks and the encoding each announces (UTF-32's before UTF-16's, which
# they begin with).
BOMS = ((b"\xef\xbb\xbf", "utf-8-sig"), (b"\xff\xfe\x00\x00", "utf-32"),
        (b"\x00\x00\xfe\xff", "utf-32"), (b"\xff\xfe", "utf-16"), (b"\xfe\xff", "utf-16"))
# The file name standard input goes by on the command line.
STDIN = "-"


Columns = Union[str, Sequence[str]]


def is_dask(obj) -> bool:
    """True for a dask.dataframe.DataFrame, without importing Dask for pandas users."""
    mod = type(obj).__module__ or ""
    return mod.startswith("dask") and hasattr(obj, "npartitions")


def read_coded(source, **read_options):
    """Read a coded-discourse table.

    Parameters
    ----------
    source : str, os.PathLike, pandas.DataFrame or dask.dataframe.DataFrame
        A CSV file (``.csv``, ``.csv.gz``, ``.tsv``), a Parquet file or folder
        (``.parquet``, ``.pq``), or a frame, which is returned as it is. A
        path with a glob pattern (``"logs/*.parquet"``) is read lazily with
        Dask, one partition per file at least.
    **read_options
        Passed on to :func:`pandas.read_csv` / :func:`pandas.read_parquet`
        (or their Dask counterparts for a glob).

    Returns
    -------
    pandas.DataFrame or dask.dataframe.DataFrame
        The table, one row per coded line, in file order.

    Raises
    ------
    FileNotFoundError
        When the file (or, for a glob, every match) does not exist.
    ValueError
        When the file type is not one lumo reads, or when the files of a glob
        do not all have the same columns of the same types (the message
        names the file and the column).

    Examples
    --------
    >>> import lumo
    >>> data = lumo.read_coded("examples/sample_discourse.csv")   # doctest: +SKIP
    >>> data.shape                                                  # doctest: +SKIP
    (4800, 15)
    """
    if isinstance(source, pd.DataFrame) or is_dask(source):
        return source
    if not isinstance(source, (str, os.PathLike)):
        raise TypeError(
            f"read_coded: expected a file path or a DataFrame, got {type(source).__name__}")
    path = os.fspath(source)
    if path == STDIN:
        # Standard input: a CSV, read whole (its separator and encoding found as a file's);
        # what came in is noted for the run's record, as a file's digest would be.
        raw = sys.stdin.buffer.read()
        frame = read_csv_file("standard input", read_options, raw=raw)
        frame.attrs["lumo_input"] = [{"path": STDIN, "size": len(raw),
                                      "sha256": hashlib.sha256(raw).hexdigest()}]
        return frame
    kind = _file_kind(path)
    if _glob.has_magic(path):
        if not _glob.glob(path):
            raise FileNotFoundError(f"no file matches {path!r}")
        try:
            import dask.dataframe as dd
        except ImportError:
            raise ValueError(f"{path!r} is a glob, read with Dask, which is not installed: "
                             "pip install 'dask[dataframe]'") from None
        files = sorted(_glob.glob(path))
        if kind == "parquet":
            check_parquet_files(files)
            return dd.read_parquet(path, **read_options)
        options = _csv_options(path, read_options)
        table = dd.read_csv(path, **options)
        check_csv_files(files, table.dtypes, options)
        return table
    if not os.path.exists(path):
        raise FileNotFoundError(f"no such file: {path!r}")
    if kind == "parquet":
        return read_parquet_file(path, read_options)
    return read_csv_file(path, _csv_options(path, read_options))


def read_parquet_file(path: str, options: dict) -> pd.DataFrame:
    """A Parquet file as pandas reads it, with less memory held.

    Each column becomes its own block as Arrow hands it over (no
    consolidated copy), Arrow frees a column once converted, and the memory
    Arrow's pool no longer uses goes back to the system, so the steps that
    follow reuse it. The frame's values and types are pandas' own.
    """
    options = dict(options)
    options.setdefault("to_pandas_kwargs", {"split_blocks": True, "self_destruct": True})
    frame = pd.read_parquet(path, **options)
    release_arrow_memory()
    return frame


def release_arrow_memory() -> None:
    """Hand the memory Arrow's pool holds but no longer uses back to the system."""
    pa.default_memory_pool().release_unused()


def _file_kind(path: str) -> str:
    low = path.lower()
    if low.endswith((".parquet", ".pq")) or (os.path.isdir(path) and not _glob.has_magic(path)):
        return "parquet"
    if low.endswith((".csv", ".csv.gz", ".csv.bz2", ".csv.zip", ".csv.xz", ".tsv", ".txt")):
        return "csv"
    raise ValueError(
        f"cannot tell the file type of {path!r}: expected .csv, .tsv or .parquet")


def check_parquet_files(files: list) -> None:
    """Every Parquet file of a glob has the same columns, of the same types.

    Dask takes the columns and types of one file for all; a file that lacks a
    column or stores it as another type fails deep inside a worker, or on a
    cluster's shuffle, without saying which file is at fault. Only the
    files' footers are read.
    """
    schemas = {f: pq.read_schema(f) for f in files}
    _check_same_columns({f: list(s.names) for f, s in schemas.items()})
    seen: dict = {}
    for f, schema in schemas.items():
        for field in schema:
            kind = _arrow_kind(field.type)
            if kind is None:
                continue                      # all values missing: fits any type
            first = seen.setdefault(field.name, (f, kind))
            if not kind.equals(first[1]):
                raise ValueError(_type_message(field.name, f, kind, first[0], first[1]))


def _arrow_kind(arrow_type):
    """The type a column reads as, up to how Arrow stores it; None for all-missing."""
    if pa.types.is_null(arrow_type):
        return None
    if pa.types.is_dictionary(arrow_type):
        arrow_type = arrow_type.value_type
    if pa.types.is_large_string(arrow_type) or pa.types.is_string_view(arrow_type):
        return pa.string()
    if pa.types.is_large_binary(arrow_type):
        return pa.binary()
    return arrow_type


# Options of dask.dataframe.read_csv that pandas.read_csv does not take.
_DASK_ONLY_CSV = ("blocksize", "sample", "sample_rows", "enforce", "assume_missing",
                  "include_path_column")


def check_csv_files(files: list, dtypes: pd.Series, options: dict, rows: int = 1000) -> None:
    """Every CSV file of a glob has the same columns, and its first ``rows``
    lines read as the types Dask took for the whole table.

    Dask infers the types from the start of the first file; a later file
    whose column reads as another type makes Dask stop without naming the
    file, or gets through to a cluster's shuffle and fails there.
    """
    pandas_options = {k: v for k, v in options.items() if k not in _DASK_ONLY_CSV}
    heads = {f: pd.read_csv(f, **{**pandas_options, "nrows": rows}) for f in files}
    _check_same_columns({f: list(head.columns) for f, head in heads.items()})
    for f, head in heads.items():
        for col in head.columns:
            found, expected = head[col].dtype, dtypes.get(col)
            if (expected is None or head[col].isna().all()
                    or _same_kind(found, expected)):
                continue
            raise ValueError(_type_message(col, f, found, files[0], expected))


def _same_kind(found, expected) -> bool:
    """Whether Dask reads values of dtype ``found`` into a column of ``expected`` as they are."""
    if found == expected:
        return True
    text = pd.api.types.is_string_dtype
    if text(found) and text(expected):
        return True
    # Dask widens whole numbers into a float column; the reverse is an error.
    return (pd.api.types.is_float_dtype(expected) and pd.api.types.is_integer_dtype(found))


def _check_same_columns(columns: dict) -> None:
    """The files (path → column names) all have the same columns."""
    holder: dict = {}
    for f, names in columns.items():
        for name in names:
            holder.setdefault(name, f)
    for f, names in columns.items():
        for name in holder.keys() - set(names):
            raise ValueError(
                f"source: file {f!r} has no column {name!r}, which {holder[name]!r} has; "
                "every file of a glob needs the same columns")


def _type_message(col, path, found, first, expected) -> str:
    return (f"source: column {col!r} is {found} in file {path!r} but {expected} in "
            f"{first!r}; every file of a glob needs the same column types")


def _csv_options(path: str, options: dict) -> dict:
    if path.lower().endswith(".tsv") and "sep" not in options:
        return {**options, "sep": "\t"}
    return options


def read_csv_file(path: str, options: dict, raw: Optional[bytes] = None) -> pd.DataFrame:
    """One CSV file (or, ``raw``, the bytes of standard input), its separator and encoding
    found when not given.

    A header that comes out as one column holding ``;``, a tab or ``|`` is
    read again with that separator. The encoding is the one a byte-order mark
    announces (UTF-8, UTF-16, UTF-32), else UTF-8, else cp1252, else Latin-1
    (:data:`FALLBACK_ENCODINGS`). Anything but UTF-8 is announced by a
    :class:`ReadNote` warning, as is a separator found. A header that names a
    column twice is refused (pandas would rename the second).
    """
    source = (lambda: io.BytesIO(raw)) if raw is not None else (lambda: path)
    if "encoding" not in options:
        head = raw[:4] if raw is not None else _first_bytes(path)
        bom = next((name for mark, name in BOMS if head.startswith(mark)), None)
        if bom is not None:
            frame = _read_csv_as(path, {**options, "encoding": bom}, source)
            if bom != "utf-8-sig":
                warnings.warn(f"{path}: read as {bom} (its byte-order mark says so)", ReadNote,
                              stacklevel=3)
            return frame
    try:
        return _read_csv_as(path, options, source)
    except UnicodeDecodeError as e:
        if "encoding" in options:
            raise ValueError(f"{path}: not readable as {options['encoding']}: {e.reason} "
                             f"at byte {e.start}") from None
    for encoding in FALLBACK_ENCODINGS:
        try:
            frame = _read_csv_as(path, {**options, "encoding": encoding}, source)
        except UnicodeDecodeError:
            continue                    # cp1252 leaves five bytes undefined
        warnings.warn(f"{path}: read as {encoding} (it is not UTF-8)", ReadNote, stacklevel=3)
        return frame
    raise AssertionError("Latin-1 decodes every byte")


def _first_bytes(path: str) -> bytes:
    """The first bytes of an uncompressed file (b"" for a compressed one: pandas opens it)."""
    if not path.lower().endswith((".csv", ".tsv", ".txt")):
        return b""
    with open(path, "rb") as fh:
        return fh.read(4)


def _read_csv_as(path: str, options: dict, source=None) -> pd.DataFrame:
    source = source or (lambda: path)
    try:
        if "sep" not in options and "delimiter" not in options:
            header = pd.read_csv(source(), nrows=0, **options).columns
            found = [c for c in SEPARATORS if len(header) == 1 and c in str(header[0])]
            if found:
                options = {**options, "sep": found[0]}
                shown = {"\t": "tab"}.get(found[0], repr(found[0]))
                warnings.warn(f"{path}: columns separated by {shown}", ReadNote, stacklevel=4)
        if not {"header", "names", "usecols"} & set(options):
            first = pd.read_csv(source(), nrows=1, header=None, dtype=str, **options).iloc[0]
            names = [str(v) for v in first]
            twice = [n for i, n in enumerate(names) if n in names[:i]]
            if twice:
                raise ValueError(f"{path}: the header names column {twice[0]!r} twice")
        frame = pd.read_csv(source(), **options)
        # How it was read, for the run's record.
        frame.attrs["lumo_read"] = {"sep": options.get("sep", options.get("delimiter", ",")),
                                    "encoding": options.get("encoding", "utf-8")}
        return frame
    except (pd.errors.ParserError, pd.errors.EmptyDataError) as e:
        text = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ValueError(f"{path}: cannot be read as CSV: {text}") from None


def as_columns(value: Columns | None, argument: str) -> list[str]:
    """One column name or a list of them, as a list; a clear error otherwise."""
    if value is None:
        raise ValueError(f"{argument}= is required: name one or more columns")
    if isinstance(value, str):
        return [value]
    if isinstance(value, (set, frozenset)):
        raise TypeError(f"{argument}: give the columns as a list, not a set (the order of a "
                        "set changes from run to run, and the order of the codes is the order "
                        "of the connections)")
    try:
        cols = list(value)
    except TypeError:
        raise TypeError(f"{argument}= must be a column name or a list of column names, "
                        f"not {type(value).__name__}") from None
    if not cols:
        raise ValueError(f"{argument}= names no column")
    return cols


def check_columns_exist(columns_available: Iterable, wanted: list, argument: str) -> list:
    """The data's own names of the columns in ``wanted``, in order (see :func:`column_name`)."""
    available = list(columns_available)
    found = []
    for col in wanted:           # a loop, not a comprehension: the note's stack level holds
        found.append(column_name(available, col, argument))
    return found


def column_name(columns_available: Iterable, name, argument: str, note: bool = True):
    """The data's own name of the column ``name`` names.

    A name the data have is itself. Otherwise text is compared after Unicode
    normalization (NFC): an "ü" typed as "u" and a combining diaeresis looks
    the same as the data's one character but is other text, as it often is
    when names come from another system's file or command line. A single
    column that matches so is used under the data's name, with a
    :class:`ColumnNameNote` that names it (``note=False``: without, for a
    caller that leaves the note to the step that checks the argument).

    Raises
    ------
    ValueError
        No column has the name, or several have it after normalization.
    """
    available = list(columns_available)
    if name in set(available):
        return name
    matches = []
    if isinstance(name, str):
        wanted = unicodedata.normalize("NFC", name)
        matches = [c for c in available
                   if isinstance(c, str) and unicodedata.normalize("NFC", c) == wanted]
    if len(matches) == 1:
        found = matches[0]
        if not note:
            return found
        warnings.warn(f"{argument}: column {name!r} is the data's column {found!r} in another "
                      f"Unicode form ({ascii(name)} given, {ascii(found)} in the data); the "
                      "data's column is used", ColumnNameNote, stacklevel=5)
        return found
    if matches:
        shown = ", ".join(ascii(c) for c in matches)
        raise ValueError(f"{argument}: column {name!r} matches several columns of the data "
                         f"after Unicode normalization ({shown}); name one as the data write it")
    raise ValueError(f"{argument}: column {name!r} not found; the data have columns "
                     f"{listing(available, 20, repr)}")


@dataclass(frozen=True)
class Layout:
    """The caller's column roles, checked against one table."""
    units: list
    conversation: list
    codes: list


def check_layout(columns, units: Columns, conversation: Columns, codes: Columns) -> Layout:
    """Check the named columns against a table's columns (names only, no values)."""
    units_ = as_columns(units, "units")
    conv_ = as_columns(conversation, "conversation")
    codes_ = as_columns(codes, "codes")
    roles = {"units": units_, "conversation": conv_, "codes": codes_}
    for name, cols in roles.items():
        _named_once(cols, name)
    if len(codes_) < 2:
        raise ValueError(f"codes: at least 2 code columns are needed, got {len(codes_)}")
    columns = list(columns)
    for name, cols in roles.items():
        roles[name] = check_columns_exist(columns, cols, name)
        # Two forms of one name (composed and decomposed) are one column.
        _named_once(roles[name], name)
    units_, conv_, codes_ = roles.values()
    overlap = set(codes_) & (set(units_) | set(conv_))
    if overlap:
        raise ValueError(f"codes: column {sorted(overlap, key=str)[0]!r} is also a unit or "
                         "conversation column")
    return Layout(units_, conv_, codes_)


def _named_once(cols: list, argument: str) -> None:
    seen = set()
    for c in cols:
        if c in seen:
            what = "code" if argument == "codes" else "column"
            raise ValueError(f"{argument}: {what} {c!r} is named twice")
        seen.add(c)


def code_presence(frame: pd.DataFrame, codes: list) -> np.ndarray:
    """Lines × codes matrix of presence (uint8, C order), after checking every value.

    A code value must be a number ≥ 0 (booleans count as 0/1); NaN, negative
    values and text are refused with the column and the first offending row.
    The frame is only read.
    """
    # Every column checked first (as a rule the table's own memory, not a copy),
    # then the matrix formed natively a block of lines at a time: a column at a
    # time, each column's pass would sweep the whole matrix.
    columns = [_checked_column(frame, col) for col in codes]
    return _native.presence_matrix(columns, len(frame))


def code_values(frame: pd.DataFrame, col) -> np.ndarray:
    """One code column as float64 (possibly read-only; never written), checked."""
    return np.asarray(_checked_column(frame, col), dtype=np.float64)


def code_column(frame: pd.DataFrame, col) -> np.ndarray:
    """One code column, checked, as a NumPy array of its own numeric type (bool,
    integer or float64; possibly the frame's own memory: never written)."""
    return _checked_column(frame, col)


def code_matrix(frame: pd.DataFrame, codes: list) -> np.ndarray:
    """Lines × codes float64 code values (C order), checked."""
    out = np.empty((len(frame), len(codes)))
    for j, col in enumerate(codes):
        out[:, j] = code_values(frame, col)
    return out


def _checked_column(frame: pd.DataFrame, col) -> np.ndarray:
    """One code column as a NumPy array of its own numeric type, every value checked."""
    series = frame[col]
    if isinstance(series, pd.DataFrame):
        raise ValueError(f"codes: column name {col!r} occurs more than once in the data")
    if series.dtype == bool:
        return series.to_numpy()
    kind = ("complex numbers" if pd.api.types.is_complex_dtype(series.dtype) else
            "dates or times" if (pd.api.types.is_datetime64_any_dtype(series.dtype)
                                 or pd.api.types.is_timedelta64_dtype(series.dtype)
                                 or isinstance(series.dtype, pd.PeriodDtype)) else None)
    if kind:
        raise ValueError(f"codes: column {col!r} holds {kind} ({series.dtype}); code values "
                         "must be 0/1 or counts")
    if not pd.api.types.is_numeric_dtype(series.dtype):
        numbers = pd.to_numeric(series, errors="coerce")
        bad = (numbers.isna() & series.notna()).to_numpy()
        if bad.any():
            pos = int(np.flatnonzero(bad)[0])
            raise ValueError(
                f"codes: column {col!r} is not numeric: row {frame.index[pos]!r} holds "
                f"{series.iloc[pos]!r}; code values must be 0/1 or counts")
        series = numbers
    if pd.api.types.is_integer_dtype(series.dtype) and not series.hasnans:
        values = series.to_numpy()
        if values.size and values.min() < 0:
            pos = int(np.argmax(values < 0))
            raise ValueError(
                f"codes: column {col!r} at row {frame.index[pos]!r} is negative "
                f"({values[pos]}); code values must be 0/1 or counts ≥ 0")
        return values
    values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    bad = ~(values >= 0)            # NaN and negatives alike
    if bad.any():
        pos = int(np.flatnonzero(bad)[0])
        what = "is missing (NaN)" if np.isnan(values[pos]) else f"is negative ({values[pos]:g})"
        raise ValueError(
            f"codes: column {col!r} at row {frame.index[pos]!r} {what}; "
            "code values must be 0/1 or counts ≥ 0")
    if np.isinf(values).any():
        pos = int(np.flatnonzero(np.isinf(values))[0])
        raise ValueError(f"codes: column {col!r} at row {frame.index[pos]!r} is infinite")
    return values


def check_keys(frame: pd.DataFrame, columns: list, argument: str) -> None:
    """Unit and conversation columns may not be empty on any line."""
    for col in columns:
        missing = frame[col].isna().to_numpy()
        if missing.any():
            pos = int(np.flatnonzero(missing)[0])
            raise ValueError(
                f"{argument}: column {col!r} is empty (NaN) at row {frame.index[pos]!r}; "
                f"every line needs a {'unit' if argument == 'units' else 'conversation'}")


def group_ids(frame: pd.DataFrame, columns: list, sort: bool):
    """Dense int64 ids of the key columns and the keys themselves (an Index).

    With ``sort`` the ids follow the sorted keys (as pandas' groupby does);
    otherwise the order of first appearance.
    """
    if len(columns) == 1:
        codes, uniques = factorize(frame[columns[0]], sort=sort)
        index = pd.Index(uniques, name=columns[0])
        return codes.astype(np.int64, copy=False), index
    if all(_plain_key(frame[c]) for c in columns):
        return _combined_ids(frame, columns, sort)
    grouped = frame.groupby(columns, sort=sort, dropna=False, observed=True)
    ids = grouped.ngroup().to_numpy(dtype=np.int64)
    index = pd.MultiIndex.from_frame(grouped.size().index.to_frame(index=False))
    return ids, index


def _plain_key(column) -> bool:
    """A key column whose factorized order is groupby's: numbers, booleans or text, no NaN."""
    if isinstance(column, pd.DataFrame) or isinstance(column.dtype, pd.CategoricalDtype):
        return False
    kind = column.dtype
    if not (pd.api.types.is_numeric_dtype(kind) or pd.api.types.is_bool_dtype(kind)
            or pd.api.types.is_string_dtype(kind) and kind != object):
        return False
    return not column.hasnans


def _combined_ids(frame: pd.DataFrame, columns: list, sort: bool):
    """:func:`group_ids` of several columns from each column's factorized codes.

    Each further column is factorized alone, and the running pair (ids so
    far, this column's codes) is factorized again as one int64, so the ids
    stay dense (below the number of lines) whatever the number of columns.
    Sorted per-column codes give lexicographically sorted keys; unsorted ones
    the order of first appearance, as groupby gives them.
    """
    # The first column's codes are dense ids already, in the order wanted.
    per_column = [factorize(frame[columns[0]], sort=sort)]
    ids = per_column[0][0].astype(np.int64, copy=False)
    for col in columns[1:]:
        codes, uniques = factorize(frame[col], sort=sort)
        per_column.append((codes, uniques))
        ids = dense_ids(ids * len(uniques) + codes, (int(ids.max()) + 1) * len(uniques), sort)
    # Each id's keys are those of its first line.
    first_line = np.empty(int(ids.max()) + 1, dtype=np.int64)
    first_line[ids[::-1]] = np.arange(len(ids) - 1, -1, -1)
    index = pd.MultiIndex.from_arrays(
        [pd.Index(uniques).take(codes[first_line]) for codes, uniques in per_column],
        names=columns)
    return ids, index


def dense_ids(keys: np.ndarray, bound: int, sort: bool) -> np.ndarray:
    """The codes of ``pandas.factorize(keys, sort=sort)`` for int64 keys in [0, bound).

    Sorted, with no more possible keys than keys: a key's id is the number of
    smaller keys present, counted over a table of the possible keys, without
    the hash table (and its sort) that factorize builds.
    """
    if not sort or bound > len(keys):
        return pd.factorize(keys, sort=sort)[0].astype(np.int64, copy=False)
    present = np.zeros(bound, dtype=bool)
    present[keys] = True
    rank = np.cumsum(present, dtype=np.int64)
    rank -= 1
    return rank[keys]


def factorize(column: pd.Series, sort: bool):
    """``pandas.factorize(column, sort=sort)``: the int64 codes and the unique values.

    A column of whole numbers (a NumPy integer type) whose values span no
    more numbers than it has lines (speaker, session or conversation
    numbers) is factorized through a table over that span instead of a hash
    table: the same codes and uniques, several times faster.
    """
    values = column.to_numpy() if isinstance(column.dtype, np.dtype) else None
    if values is None or values.dtype.kind not in "iu" or not len(values):
        return pd.factorize(column, sort=sort)
    low, high = int(values.min()), int(values.max())
    if high - low >= len(values) or high >= 2 ** 63:
        return pd.factorize(column, sort=sort)
    codes, places = _native.dense_codes(values, low, high - low + 1, sort)
    return codes, pd.Index((places + low).astype(values.dtype))
