"""Accumulation of a Dask DataFrame, partition by partition, on its scheduler.

A window never leaves its conversation, so a conversation must be handled
whole and in file order; a unit, on the other hand, may speak in many
conversations, and its network is a plain sum over its lines. The work is
therefore done in two passes over the partitions, neither of which brings the
lines to the client:

1. **Scan.** Every partition reports its number of lines, the first check its
   lines fail (in the order the in-memory checks run), and, per unit, the
   value of every column that is constant within that unit there. The client
   gets these small summaries only: it turns the lengths into offsets, raises
   the same error the in-memory path would raise for the whole table, and
   keeps the columns that are constant within every unit across partitions.
2. **Accumulate.** Each line gets its place in the table (its partition's
   number and its position there), the lines are shuffled on the
   conversation columns so that every conversation lies whole in one
   partition, each partition is sorted back into line order and accumulated
   by exactly the in-memory code path (:func:`lumo.accumulation.engine.accumulate_frame`),
   and the unit networks of the partitions are summed in a tree (a fan-in of
   :data:`FAN_IN`).

A line's place is read inside the very task that feeds it to the shuffle, so
it never depends on two graphs partitioning alike: Dask may fuse a
column-projected read of small files into fewer partitions than the full
read has, and offsets counted on the one would misplace the lines of the
other.

Only the unit, conversation and code columns travel through the shuffle. A
worker holds one partition (plus the shuffle's buffers) at a time, so its
memory is bounded by the partition size, not the data size — except that one
conversation is never split: a single huge conversation makes one large
partition.

Every line's weights are the in-memory ones to the bit (a conversation is
pooled whole, in file order), but a unit's lines are added partition by
partition, not in file order. The sums are exact when the weights are whole
numbers (below 2⁵³, in any order), as the registry entry's ``exact_sums``
says: the window and directed models always, the pooled model for 0/1 and
count codes. For real-valued codes under the pooled model, and for the EMA
(alpha < 1), the networks agree with the in-memory ones to rounding: a few
units in the last place, at most 2·n·2⁻⁵³ relative for a unit of n lines.
Making them exact would need each unit's sum in file order, that is its
per-line weights brought together across partitions.
"""
from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from ..data import read as _data
from .engine import NO_LINES, Accumulation, accumulate_frame

__all__ = ["accumulate_dask"]

# Partial results combined by one task of the tree reductions: few enough that
# a task holds little, enough that the tree stays shallow.
FAN_IN = 8


def accumulate_dask(data, layout: _data.Layout, params: dict) -> Accumulation:
    """Accumulate a Dask DataFrame of coded lines; see :func:`lumo.accumulate`.

    The lines are taken in partition order, then row order within a partition
    (the order of the files and of the lines in them). Rows named in error
    messages are numbered by that position in the whole table, from 0.

    Returns
    -------
    Accumulation
        The same networks, unit table and line counts as :func:`lumo.accumulate`
        gives for the same lines in a pandas DataFrame; ``data`` is the Dask
        frame, so that later steps (trajectories) accumulate through this path
        again.
    """
    import dask

    key_columns = _unique(layout.units + layout.conversation)
    candidates = [c for c in data.columns if c not in set(layout.units) | set(layout.codes)]

    # Pass 1: lengths, the first failing check, unit attributes.
    # One materialised graph for the scan and any re-run of a failing
    # partition, so that partition i is the same lines in both.
    partitions = data.to_delayed()
    scans = [dask.delayed(_scan)(part, layout, candidates) for part in partitions]
    (lengths, problems, attributes), = dask.compute(_tree(scans, _merge_scans))
    if sum(lengths) == 0:
        raise ValueError(NO_LINES)
    offsets = np.concatenate(([0], np.cumsum(lengths)[:-1])).astype(np.int64)
    found = [(p, i) for i, p in enumerate(problems) if p is not None]
    if found:
        _, i = min(found)
        dask.delayed(_raise_problem)(partitions[i], layout, int(offsets[i])).compute()
        raise AssertionError("a partition failed its checks in the scan but not on a re-run")

    # Pass 2: number the lines, bring each conversation into one partition,
    # accumulate every partition as an in-memory table, sum the networks.
    wanted = _unique(key_columns + layout.codes)
    place = _free_names(("__lumo_partition", "__lumo_position"), wanted)
    numbered = data[wanted].map_partitions(
        _number_lines, place,
        meta=data[wanted]._meta.assign(**{name: np.int64(0) for name in place}))
    shuffled = numbered.shuffle(on=list(layout.conversation), npartitions=data.npartitions)
    parts = [dask.delayed(_accumulate_partition)(part, layout, place, params)
             for part in shuffled.to_delayed()]
    (networks, line_counts), = dask.compute(_tree(parts, _sum_networks))

    # Units in the order of pandas' sorted groupby, as the in-memory path has them.
    keys = networks.index.to_frame(index=False)
    for col in keys.columns:
        keys[col] = pandas_text(keys[col])
    ids, index = _data.group_ids(keys, layout.units, sort=True)
    order = np.argsort(ids, kind="stable")
    table = index.to_frame(index=False)
    if attributes is not None:
        attributes = attributes.reindex(networks.index).iloc[order]
        for col in candidates:
            if col in attributes.columns:
                table[col] = pandas_text(attributes[col]).to_numpy()
    line_counts = line_counts.reindex(networks.index).iloc[order]
    networks = networks.iloc[order]
    networks.index = index
    line_counts.index = index
    return Accumulation(networks, table, list(layout.codes), dict(params),
                        line_counts.astype(np.int64).rename("lines"), data)


# ---------------------------------------------------------------- pass 1
def _scan(part: pd.DataFrame, layout, candidates: list):
    """One partition's summary: ([lines], [first problem or None], unit attributes)."""
    problem = first_problem(part, layout)
    attributes = (unit_constants(part, layout, candidates)
                  if problem is None and len(part) else None)
    return [len(part)], [problem], attributes


def first_problem(part: pd.DataFrame, layout):
    """Where the checks of the in-memory path would first fail on these lines, or None.

    The in-memory path checks the code columns in order (for each: a text
    column, then NaN or negative values, then infinities), then the unit
    columns, then the conversation columns, and names the first offending
    row. The key returned here, followed by the partition number, orders the
    partitions' problems the same way, so the smallest is the one the whole
    table would report.
    """
    for j, col in enumerate(layout.codes):
        try:
            _data.code_values(part, col)
        except ValueError:
            series = part[col]
            if series.dtype != bool and not pd.api.types.is_numeric_dtype(series.dtype):
                # A text column: the first value that is not a number, else row 0.
                unparsed = pd.to_numeric(series, errors="coerce").isna() & series.notna()
                return (0, j, 0, 0 if unparsed.any() else 1)
            values = series.to_numpy(dtype=np.float64, na_value=np.nan)
            return (0, j, 1 if (~(values >= 0)).any() else 2, 0)
    for stage, cols in ((1, layout.units), (2, layout.conversation)):
        for j, col in enumerate(cols):
            if part[col].isna().any():
                return (stage, j, 0, 0)
    return None


def _raise_problem(part: pd.DataFrame, layout, offset: int) -> None:
    """Run the in-memory checks on one partition, rows numbered from ``offset``."""
    part = part.set_axis(pd.RangeIndex(offset, offset + len(part)), axis=0)
    for col in layout.codes:
        _data.code_values(part, col)
    _data.check_keys(part, layout.units, "units")
    _data.check_keys(part, layout.conversation, "conversation")


def unit_constants(part: pd.DataFrame, layout, candidates: list) -> pd.DataFrame:
    """Per unit (rows, indexed by the unit keys), the value of every candidate
    column that is constant within every unit of this partition (NaN counts as
    a value, as in the in-memory path)."""
    ids, index = _data.group_ids(part, layout.units, sort=True)
    by = pd.Series(ids)
    kept = {}
    for col in candidates:
        grouped = part[col].reset_index(drop=True).groupby(by, sort=True)
        if grouped.nunique(dropna=False).max() == 1:
            kept[col] = grouped.first()
    out = pd.DataFrame(kept, index=pd.RangeIndex(len(index)))
    out.index = index
    return out


def _merge_scans(*scans):
    lengths = [n for s in scans for n in s[0]]
    problems = [p for s in scans for p in s[1]]
    return lengths, problems, merge_constants([s[2] for s in scans])


def merge_constants(tables: list) -> Optional[pd.DataFrame]:
    """Unit constants of several partitions: a column stays when every unit
    seen in more than one partition has the same value in each of them."""
    tables = [t for t in tables if t is not None]
    if not tables:
        return None
    merged = tables[0]
    for other in tables[1:]:
        keep = [c for c in merged.columns if c in other.columns]
        shared = merged.index.intersection(other.index)
        if len(shared):
            a, b = merged.loc[shared], other.loc[shared]
            keep = [c for c in keep if _same_values(a[c], b[c])]
        fresh = other.loc[~other.index.isin(merged.index), keep]
        merged = pd.concat([merged[keep], fresh]) if len(fresh) else merged[keep]
    return merged


def _same_values(a: pd.Series, b: pd.Series) -> bool:
    """Elementwise equality, missing values equal to each other."""
    x = a.to_numpy(dtype=object, na_value=None)
    y = b.to_numpy(dtype=object, na_value=None)
    return bool(np.all(np.asarray(x == y, dtype=bool)))


# ---------------------------------------------------------------- pass 2
def _number_lines(part: pd.DataFrame, place: tuple, partition_info=None) -> pd.DataFrame:
    """Add each line's place: the number of its partition and its position there.

    The partition number is the one of the graph this task runs in, whatever
    fusing or splitting Dask did to reach it, so the places of all lines
    follow the table's order.
    """
    partition, position = place
    return part.assign(**{partition: np.int64(partition_info["number"]),
                          position: np.arange(len(part), dtype=np.int64)})


def _accumulate_partition(part: pd.DataFrame, layout, place: tuple, params: dict):
    """Unit networks and line counts of one partition of whole conversations."""
    if len(part) == 0:
        return None
    # The shuffle mixed the lines; their places give back the file order.
    part = part.sort_values(list(place), kind="stable").drop(columns=list(place))
    part = part.reset_index(drop=True)
    acc = accumulate_frame(part, layout, params, progress_bar=False, sort_units=True)
    return acc.networks, acc.line_counts


def _sum_networks(*results):
    """Sum unit networks (and line counts) over partitions, unit by unit."""
    results = [r for r in results if r is not None]
    if len(results) <= 1:
        return results[0] if results else None
    networks = pd.concat([r[0] for r in results])
    counts = pd.concat([r[1] for r in results])
    levels = 0 if networks.index.nlevels == 1 else list(range(networks.index.nlevels))
    return (networks.groupby(level=levels, sort=False, observed=True).sum(),
            counts.groupby(level=levels, sort=False, observed=True).sum())


# ---------------------------------------------------------------- helpers
def _tree(items: list, combine):
    """Combine delayed results in a tree, FAN_IN at a time, keeping their order."""
    import dask
    task = dask.delayed(combine, pure=True)
    if len(items) == 1:
        return task(items[0])
    while len(items) > 1:
        items = [task(*items[i:i + FAN_IN]) for i in range(0, len(items), FAN_IN)]
    return items[0]


def pandas_text(values: pd.Series) -> pd.Series:
    """Text in pandas' own default text dtype.

    Dask stores text as ``string[pyarrow]`` (missing: ``pd.NA``) where pandas,
    reading the same file, uses its default (``str`` from pandas 3 on,
    ``object`` before; missing: NaN); results come back the way pandas has them.
    """
    text = pd.Series(["text"]).dtype
    if isinstance(values.dtype, pd.StringDtype) and values.dtype != text:
        out = values.astype(text)
        return out.where(values.notna(), np.nan) if text == object else out
    return values


def _unique(columns: list) -> list:
    return list(dict.fromkeys(columns))


def _free_names(stems: tuple, taken) -> tuple:
    """Column names, one per stem, that are not among ``taken``."""
    taken = set(taken)
    names = []
    for stem in stems:
        name = stem
        while name in taken:
            name += "_"
        taken.add(name)
        names.append(name)
    return tuple(names)
