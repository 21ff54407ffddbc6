"""The statistics of an analysis as tables for a paper: CSV, LaTeX and a page a word
processor opens.

:func:`journal_tables` turns every table an analysis computed into one tidy
DataFrame, keyed by the stem of its files: ``compare`` (two groups: of
independent units, by cluster or within pairs alike), ``omnibus``,
``pairwise``, ``regress``, ``intervals``, and ``trajectory_means``,
``trajectory_fits`` and ``trajectory_distances``. Tidy means: every named
index level is a column, first; then the result's columns in its order;
counts are integers (``int64``, or pandas' nullable ``Int64`` where the
result held them as floats because a count may be missing); flags are
booleans; empty text is missing; and a column that is missing throughout is
left out.

:func:`write_journal_tables` writes each table as ``<key>.csv`` (every
digit: the values read back as they are) and ``<key>.tex`` (a LaTeX
``table`` with a booktabs ``tabular``: ``\\toprule``, ``\\midrule``,
``\\bottomrule``; it needs ``\\usepackage{booktabs}``), then every table in
one ``tables.html`` (a plain HTML ``<table>`` each, with its caption, which
Word or LibreOffice opens and pastes as a table), and ``tables.docx`` when
python-docx is installed.

What is printed (LaTeX, HTML, Word), by :func:`print_number`:

- missing (NaN, None, ``pd.NA``): "—";
- p-values (:func:`is_p_column`: the column is ``p``, starts with ``p_`` or
  ends with ``_p``) by :func:`apa_p`, as APA style has them: three
  decimals without the leading zero (".042", ".050"); below .001 as
  "< .001"; above .999 as "> .999" (three decimals cannot tell such a p
  from 1, and "1.000" would read as certainty; a p of exactly 1 is > .999
  too);
- counts (:data:`COUNT_COLUMNS`) and other integers: whole, with a comma
  every three digits from 1,000 on ("1,999");
- degrees of freedom (:data:`DF_COLUMNS`): whole when whole ("2"), else two
  decimals ("21.48");
- values that cannot exceed 1 in size (:data:`UNIT_BOUNDED_COLUMNS`: the
  rank-biserial ``r``, ``epsilon_sq``): three decimals without the leading
  zero (".763", "-.681");
- any other number: three decimals below 10 in size ("0.135", "-5.159"), two
  from 10 ("12.64", "631.00"), whole with commas from 1,000 on ("12,346");
  a value that rounds to zero is shown unsigned ("0.000");
- booleans: "yes" / "no"; text as it is.

:func:`print_number` writes a minus as "-"; the LaTeX puts it in math mode
(``$-$``) and the page as the minus sign "−", as print has it. The CSV holds
the values themselves, not these.
"""
from __future__ import annotations

import html
import importlib
import math
import numbers
import os
from typing import Any, Optional

import numpy as np
import pandas as pd

from ..stats.results import Result, TrajectoryResult
from .markdown import is_p_column

docx: Any
try:
    # Optional: tables.docx is written only where python-docx is installed.
    docx = importlib.import_module("docx")
except ImportError:
    docx = None

__all__ = ["journal_tables", "write_journal_tables", "apa_p", "print_number", "is_p_column",
           "tidy_frame", "latex_table", "html_tables", "latex_escape",
           "COUNT_COLUMNS", "DF_COLUMNS", "UNIT_BOUNDED_COLUMNS", "TITLES"]

#: Columns of counts: whole numbers, printed whole (``best_lag`` is a whole number of
#: time steps, missing where the data determine no lag).
COUNT_COLUMNS = frozenset({"n", "n_a", "n_b", "n_pairs", "k", "clusters", "clusters_a",
                           "clusters_b", "lag_pairs", "n_left_out", "steps", "degree",
                           "best_lag"})

#: Columns of degrees of freedom: whole when the test's are (F's df1), else fractional
#: (Welch's df).
DF_COLUMNS = frozenset({"df", "df1", "df2", "lmm_df", "lmm_df2"})

#: Columns whose values cannot exceed 1 in size, printed without the leading zero.
UNIT_BOUNDED_COLUMNS = frozenset({"r", "epsilon_sq"})

#: What each table is, for its caption.
TITLES = {"compare": "Two groups compared", "omnibus": "All groups compared at once",
          "pairwise": "Every pair of groups compared", "regress": "Regression of the points",
          "intervals": "Group means and their intervals",
          "trajectory_means": "Group means per time step",
          "trajectory_fits": "Curves fitted to the trajectories",
          "trajectory_distances": "Distances and lags between trajectories"}

# Longer text than this goes in a LaTeX paragraph column, so a note does not run off
# the page.
WRAP_AT = 40
WRAP_WIDTH = "6cm"

_LATEX = {"&": r"\&", "%": r"\%", "$": r"\$", "#": r"\#", "_": r"\_", "{": r"\{",
          "}": r"\}", "~": r"\textasciitilde{}", "^": r"\textasciicircum{}",
          "\\": r"\textbackslash{}",
          # In LaTeX's default font encoding these print as other glyphs (¡, ¿, —); the
          # braces keep two in a row from reading as "$$".
          "<": r"{$<$}", ">": r"{$>$}", "|": r"\textbar{}",
          "\n": " ", "\r": " "}
_MINUS = "\u2212"
_DASH = "—"


# --- the tables --------------------------------------------------------------------------

def journal_tables(analysis) -> dict:
    """Every table ``analysis`` computed, tidy, keyed by the stem of its files.

    Parameters
    ----------
    analysis : lumo.cli.analysis.Analysis
        Its ``results`` (:mod:`lumo.stats.results`), in order.

    Returns
    -------
    dict of str to pandas.DataFrame
        In the order of the results; each frame's ``attrs["caption"]`` names it. See
        the module's notes for what tidy means here.
    """
    tables: dict = {}
    for result in analysis.results:
        for key, frame in _frames(result):
            if key in tables:
                continue        # the two-group designs exclude each other; first wins
            frame = tidy_frame(frame)
            frame.attrs["caption"] = caption(key, result)
            tables[key] = frame
    return tables


def _frames(result: Result):
    if isinstance(result, TrajectoryResult):
        traj = result.table
        yield from (("trajectory_means", traj.means), ("trajectory_fits", traj.fits),
                    ("trajectory_distances", traj.distances))
    elif isinstance(result.table, pd.DataFrame):
        yield result.table_name or result.name, result.table


def caption(key: str, result: Result) -> str:
    """A table's caption: what it is, of which groups, and what its tests take as
    independent (or, for the descriptive tables, over what the means are taken)."""
    title = TITLES.get(key, key)
    if result.name == "paired":
        title = "Two groups compared within pairs"
    elif result.name == "clustered":
        title = "Two groups compared by cluster"
    parts = [title]
    if result.by is not None and result.groups:
        parts.append(f"{result.by}: {', '.join(map(str, result.groups))}")
    if key != "intervals" and not key.startswith("trajectory"):
        parts.append(f"independent observations: {result.independent}")
    elif result.level is not None:
        parts.append(f"means over values of {result.level}")
    return "; ".join(parts)


def tidy_frame(frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` tidy: named index levels as columns (an unnamed index is dropped),
    counts as integers, flags as booleans, empty text as missing, and no column that is
    missing throughout."""
    if any(name is not None for name in frame.index.names):
        # A group column may share a result column's name ("n"): both stay, the level first.
        frame = frame.reset_index(allow_duplicates=True)
    else:
        frame = frame.reset_index(drop=True)
    columns = [_tidy_column(frame.iloc[:, i], name) for i, name in enumerate(frame.columns)]
    keep = [c for c in columns if c.notna().any()]
    out = pd.concat(keep, axis=1) if keep else pd.DataFrame(index=frame.index)
    out.columns = [c.name for c in keep]
    return out


def _tidy_column(col: pd.Series, name) -> pd.Series:
    if pd.api.types.is_bool_dtype(col.dtype):
        return col
    if pd.api.types.is_float_dtype(col.dtype):
        if name in COUNT_COLUMNS and _whole(col):
            return col.astype("Int64")
        return col
    if pd.api.types.is_numeric_dtype(col.dtype):
        return col
    values = col.dropna()
    if len(values) and all(isinstance(v, (bool, np.bool_)) for v in values):
        return col.astype("boolean")
    if pd.api.types.is_string_dtype(col.dtype) or all(isinstance(v, str) for v in values):
        return col.mask(col.eq("").fillna(False).astype(bool))
    return col


def _whole(col: pd.Series) -> bool:
    values = col.dropna().to_numpy(dtype=float)
    return bool(np.all(np.isfinite(values)) and np.all(values == np.round(values)))


# --- printed numbers ---------------------------------------------------------------------

def apa_p(p) -> str:
    """A p-value as APA style prints it: ".042", ".050", "< .001", "> .999"; "—" when
    missing.

    Examples
    --------
    >>> [apa_p(p) for p in (0.0004, 0.0421, 0.05, 1.0, float("nan"))]
    ['< .001', '.042', '.050', '> .999', '—']
    """
    if _missing(p):
        return _DASH
    p = float(p)
    if p < 0.001:
        return "< .001"
    if p > 0.999:
        return "> .999"
    text = f"{p:.3f}"
    return text[1:] if text.startswith("0") else text


def print_number(x, column) -> str:
    """``x``, a value of ``column``, as a printed table shows it (the rules are the
    module's notes).

    Examples
    --------
    >>> [print_number(v, c) for v, c in ((0.0421, "p_t"), (12.0, "n_a"), (-0.68056, "r"),
    ...                                  (21.4764, "df"), (2.0, "df1"), (-0.13476, "mean_a"),
    ...                                  (137.1836, "lmm_chi2"), (float("nan"), "t"))]
    ['.042', '12', '-.681', '21.48', '2', '-0.135', '137.18', '—']
    """
    if _missing(x):
        return _DASH
    if isinstance(x, (bool, np.bool_)):
        return "yes" if x else "no"
    if isinstance(x, str) or not isinstance(x, numbers.Real):
        return str(x)
    if is_p_column(column):
        return apa_p(x)
    if isinstance(x, numbers.Integral):
        return f"{int(x):,}"
    x = float(x)
    if math.isinf(x):
        return "∞" if x > 0 else "-∞"
    whole = x == round(x)
    if column in COUNT_COLUMNS and whole or column in DF_COLUMNS and whole:
        return f"{int(x):,}"
    if column in DF_COLUMNS:
        return _unsigned_zero(f"{x:.2f}")
    if column in UNIT_BOUNDED_COLUMNS and abs(x) <= 1:
        return _unsigned_zero(f"{x:.3f}").replace("0.", ".", 1)
    size = abs(x)
    if size < 9.9995:
        return _unsigned_zero(f"{x:.3f}")
    if size < 999.995:
        return f"{x:.2f}"
    return f"{x:,.0f}"


def _unsigned_zero(text: str) -> str:
    # -0.0004 at three decimals is "-0.000": a sign on nothing.
    return text[1:] if text.startswith("-") and not text.strip("-0.") else text


def _missing(x) -> bool:
    if x is None or x is pd.NA or x is pd.NaT:
        return True
    return isinstance(x, (float, np.floating)) and math.isnan(x)


def printed(frame: pd.DataFrame) -> list:
    """The cells of ``frame`` as printed, row by row (:func:`print_number`)."""
    names = list(frame.columns)
    return [[print_number(v, names[j]) for j, v in enumerate(row)]
            for row in frame.itertuples(index=False, name=None)]


def _numeric(col: pd.Series) -> bool:
    return pd.api.types.is_numeric_dtype(col.dtype) and not pd.api.types.is_bool_dtype(col.dtype)


# --- the files ---------------------------------------------------------------------------

def write_journal_tables(tables: dict, folder) -> list:
    """Write ``tables`` (:func:`journal_tables`) into ``folder`` (made if need be):
    ``<key>.csv`` and ``<key>.tex`` per table, then ``tables.html`` with all of them,
    and ``tables.docx`` when python-docx is installed.

    Returns
    -------
    list of str
        The names of the files written, relative to ``folder``, in the order written;
        empty, and nothing written, when there is no table.
    """
    if not tables:
        return []
    os.makedirs(folder, exist_ok=True)
    names = []
    for key, frame in tables.items():
        names.append(f"{key}.csv")
        # to_csv writes each float's shortest round-trip digits and Int64 as integers.
        frame.to_csv(os.path.join(folder, names[-1]), index=False)
        names.append(f"{key}.tex")
        with open(os.path.join(folder, names[-1]), "w", encoding="utf-8") as fh:
            fh.write(latex_table(frame, key, _caption_of(frame, key)))
    names.append("tables.html")
    with open(os.path.join(folder, names[-1]), "w", encoding="utf-8") as fh:
        fh.write(html_tables(tables))
    if _write_docx(tables, os.path.join(folder, "tables.docx")):
        names.append("tables.docx")
    return names


def _caption_of(frame: pd.DataFrame, key: str) -> str:
    return frame.attrs.get("caption") or TITLES.get(key, key)


def latex_escape(text) -> str:
    """Text as LaTeX prints it: its reserved characters escaped, line breaks as spaces."""
    text = "".join(_LATEX.get(ch, ch) for ch in str(text))
    # After a row's "\\" a cell opening with "[" would be read as the row's spacing.
    return "{}" + text if text.startswith("[") else text


def _latex_cell(text: str, numeric: bool) -> str:
    if text == _DASH:
        return "---"
    if numeric:
        # Only digits, commas, points, "-", "<", ">" and "∞" reach here.
        return text.replace("-", "$-$").replace("< ", "$<$ ").replace("> ", "$>$ ") \
            .replace("∞", r"$\infty$")
    return latex_escape(text)


def latex_table(frame: pd.DataFrame, key: str, caption_text: Optional[str] = None) -> str:
    """``frame`` as a LaTeX ``table`` float with a booktabs ``tabular``, labelled
    ``tab:<key>``; numbers right-aligned, long text in paragraph columns."""
    cells = printed(frame)
    numeric = [_numeric(frame.iloc[:, j]) for j in range(frame.shape[1])]
    align = []
    for j, is_number in enumerate(numeric):
        longest = max([len(row[j]) for row in cells] + [0])
        align.append("r" if is_number else f"p{{{WRAP_WIDTH}}}" if longest > WRAP_AT else "l")
    head = " & ".join(latex_escape(c) for c in frame.columns)
    body = [" & ".join(_latex_cell(c, n) for c, n in zip(row, numeric)) + r" \\"
            for row in cells]
    return "\n".join([
        r"\begin{table}[htbp]", r"\centering",
        rf"\caption{{{latex_escape(caption_text or TITLES.get(key, key))}}}",
        rf"\label{{tab:{key}}}",
        rf"\begin{{tabular}}{{{''.join(align)}}}", r"\toprule", head + r" \\", r"\midrule",
        *body, r"\bottomrule", r"\end{tabular}", r"\end{table}", ""])


_STYLE = """body { font-family: "Times New Roman", serif; }
table { border-collapse: collapse; margin: 1em 0 2em; border-top: 1.5pt solid black;
        border-bottom: 1.5pt solid black; }
caption { text-align: left; font-style: italic; padding-bottom: 0.5em; }
th { border-bottom: 0.75pt solid black; font-weight: normal; }
th, td { padding: 2pt 6pt; vertical-align: top; }
.num { text-align: right; }
.text { text-align: left; }"""


def html_tables(tables: dict) -> str:
    """Every table as a plain HTML ``<table>`` with its caption, in one page: rules above,
    under the header and below, as a printed table has them."""
    parts = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             "<title>Tables</title>", f"<style>\n{_STYLE}\n</style>", "</head>", "<body>"]
    for key, frame in tables.items():
        numeric = [_numeric(frame.iloc[:, j]) for j in range(frame.shape[1])]
        kind = ["num" if n else "text" for n in numeric]
        parts.append(f'<table id="{html.escape(key)}">')
        parts.append(f"<caption>{html.escape(_caption_of(frame, key))}</caption>")
        parts.append("<thead><tr>" + "".join(
            f'<th class="{k}">{html.escape(str(c))}</th>' for c, k in zip(frame.columns, kind))
            + "</tr></thead>")
        parts.append("<tbody>")
        for row in printed(frame):
            parts.append("<tr>" + "".join(
                f'<td class="{k}">{html.escape(c.replace("-", _MINUS) if n else c)}</td>'
                for c, k, n in zip(row, kind, numeric)) + "</tr>")
        parts.append("</tbody>")
        parts.append("</table>")
    parts += ["</body>", "</html>", ""]
    return "\n".join(parts)


def _write_docx(tables: dict, path: str) -> bool:
    """Every table into a Word document at ``path``, when python-docx is installed;
    whether it was written."""
    if docx is None:
        return False
    document = docx.Document()
    for key, frame in tables.items():
        document.add_paragraph(_caption_of(frame, key), style="Caption")
        numeric = [_numeric(frame.iloc[:, j]) for j in range(frame.shape[1])]
        grid = document.add_table(rows=1, cols=frame.shape[1])
        for cell, name in zip(grid.rows[0].cells, frame.columns):
            cell.text = str(name)
        for row in printed(frame):
            for cell, text, is_number in zip(grid.add_row().cells, row, numeric):
                cell.text = text.replace("-", _MINUS) if is_number else text
    document.save(path)
    return True
