"""CSV files of labelled float tables, byte for byte as pandas writes them.

``DataFrame.to_csv`` turns every float of a table into a Python string of its
own, which dominates the time of writing a table of networks. ``write_csv``
writes the same bytes: pandas still writes the header and the label columns
(quoting, dates, categories and all), and the block of float64 columns at the
right of the table is formatted by the native routine
``lumo._native.csv_rows`` (the same shortest round-trip digits, laid out as
pandas lays them out). Tables of another shape go to ``to_csv`` unchanged.
"""
from __future__ import annotations

import os
from typing import Optional, Union

import numpy as np
import pandas as pd

from .. import _native

_QUOTE = ord('"')


def write_csv(frame: pd.DataFrame, path: Union[str, os.PathLike]) -> None:
    """Write ``frame`` as ``frame.to_csv(path, index=False)`` does.

    Parameters
    ----------
    frame : DataFrame
        Any table; its float64 columns at the right are formatted natively.
    path : str or path-like
        The file to write (replaced if it exists).

    Examples
    --------
    >>> import pathlib, tempfile
    >>> frame = pd.DataFrame({"unit": ["a, b", "c"], "x": [0.1, float("nan")],
    ...                       "y": [1e16, -0.0]})
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = pathlib.Path(folder, "t.csv")
    ...     write_csv(frame, path)
    ...     print(path.read_text(), end="")
    unit,x,y
    "a, b",0.1,1e+16
    c,,-0.0
    """
    first = _float_block(frame)
    target = _plain_path(path)
    if first is None or target is None:
        frame.to_csv(path, index=False)
        return
    line_end = os.linesep
    values = np.ascontiguousarray(frame.iloc[:, first:].to_numpy(dtype=np.float64))
    if first == 0:
        body = _native.csv_rows(values, line_end=line_end)
    else:
        lead, bounds = _label_rows(frame.iloc[:, :first], line_end)
        if bounds is None:
            frame.to_csv(path, index=False)
            return
        body = _native.csv_rows(values, lead, bounds, line_end)
    header = frame.iloc[:0].to_csv(index=False, lineterminator=line_end).encode("utf-8")
    with open(target, "wb") as fh:
        fh.write(header)
        fh.write(body)


def _float_block(frame: pd.DataFrame) -> Optional[int]:
    """Position of the first of the float64 columns that end ``frame``, or
    None when the table is not one this module writes: no rows, a single
    column (a lone empty field is quoted there), header rows of a column
    MultiIndex, or no float64 column at the right."""
    if frame.columns.nlevels != 1 or frame.shape[1] < 2 or len(frame) == 0:
        return None
    first = frame.shape[1]
    for dtype in reversed(list(frame.dtypes)):
        if not (isinstance(dtype, np.dtype) and dtype == np.float64):
            break
        first -= 1
    return None if first == frame.shape[1] else first


def _plain_path(path) -> Optional[str]:
    """The local file a path names, as pandas opens it, or None where pandas
    would compress it or open it through a file system library."""
    if not isinstance(path, (str, os.PathLike)):
        return None
    text = os.fspath(path)
    if not isinstance(text, str) or "://" in text or not text.lower().endswith(".csv"):
        return None
    return os.path.expanduser(text)


def _label_rows(labels: pd.DataFrame, line_end: str):
    """The label columns as pandas writes them (UTF-8), and each row's
    (start, stop) in that text; bounds None if the rows cannot be told apart.

    A column of zeros goes after the labels: pandas quotes a row of one empty
    field ("") to tell it from a blank line, where beside the float fields
    the field is written empty. Its "," and "0" are left out of the bounds.
    """
    labels = labels.copy(deep=False)
    labels.insert(labels.shape[1], "", 0, allow_duplicates=True)
    lead = labels.to_csv(index=False, header=False, lineterminator=line_end).encode("utf-8")
    text = np.frombuffer(lead, dtype=np.uint8)
    # A row ends at a line end outside quotes: a field holding a quote or a
    # line end is quoted, its own quotes doubled, so the quotes before any
    # byte outside a field are even in number.
    outside = (np.cumsum(text == _QUOTE) & 1) == 0
    ends = np.flatnonzero((text == ord(line_end[-1])) & outside) + 1
    if len(ends) != len(labels) or (len(ends) and ends[-1] != len(lead)):
        return lead, None
    starts = np.concatenate([[0], ends[:-1]])
    stops = ends - len(line_end.encode("utf-8")) - len(",0")
    return lead, np.ascontiguousarray(np.column_stack([starts, stops]), dtype=np.int64)


# A cell a spreadsheet reads as a formula when it opens the CSV (OWASP's "CSV
# injection"): text that starts with one of these. Plain numbers ("-3", "+1.5")
# are read as numbers and left alone.
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def formula_cells(frame: pd.DataFrame, shown: int = 3) -> list:
    """The first few ``(column, value)`` text cells of ``frame`` (its columns and
    index levels) that a spreadsheet would run as a formula."""
    found: list = []
    columns = [frame.index.get_level_values(i) for i in range(frame.index.nlevels)] \
        + [frame[c] for c in frame.columns if frame[c].dtype == object
           or isinstance(frame[c].dtype, pd.StringDtype)]
    for values in columns:
        name = values.name
        for value in pd.unique(np.asarray(values, dtype=object)):
            if isinstance(value, str) and value.startswith(FORMULA_STARTS) \
                    and not _plain_number(value):
                found.append((name, value))
                if len(found) >= shown:
                    return found
    return found


def _plain_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True
