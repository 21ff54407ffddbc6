"""Keeping a model: a folder of Parquet tables, its parameters and a manifest.

The fitted state (:class:`lumo.model.state.ModelState`) is written field by field:
tables and arrays as Parquet (every float64 bit, the dtypes and the
(Multi)Index kept), the rest in the manifest, which also lists each file's
size and SHA-256, the model's shape and a SHA-256 digest of its own content.
The model's description (shape, accumulation parameters, codes, rotation,
dimensions) is kept twice: readable in the manifest, and in the footer of
``networks.parquet``, which that file's checksum covers. The folder is built
beside the target and swapped in whole (:mod:`lumo.io.folders`).

Loading takes nothing on trust that it can derive. It checks the manifest's
digest, every field of it with the validators :func:`lumo.accumulate` and
:class:`lumo.Model` use, the description against the networks' footer, the
checksums, each table's row count and column types from its footer before
reading it, and then fits the model again from the stored networks, units
and parameters (by :func:`lumo.model.state.fit`, as ``Model(...)`` does) and
compares every stored table with that fit. Anything else is refused with one
``ValueError`` naming the file. It only reads Parquet and JSON, so nothing in
the folder is ever executed.
"""
from __future__ import annotations

import hashlib
import inspect
import json
import os
import typing
from typing import NamedTuple, Optional

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from .._util.arrays import python_value
from .._util.text import listing
from .._version import __version__
from ..data.read import check_keys, check_layout, group_ids
from ..accumulation.engine import MODELS, Accumulation, check_parameters, connection_labels
from ..io.folders import (FORMAT, MANIFEST, check_target, read_manifest, replace_folder,
                      verify_files)
from .rotation import Rotation, from_dict
from .state import ModelState, check_dims, fit
from .._util.validation import flag, number, whole

__all__ = ["save_state", "load_state", "KIND"]

KIND = "model"

# The tables of the accumulation a model carries (its coded lines are not kept).
ACC_TABLES = ("networks", "units", "line_counts")

# The manifest's fields that describe the model; networks.parquet's footer keeps a
# copy of them under RECORD, so that a manifest edited and hashed again still
# disagrees with the networks it describes.
DESCRIPTION = ("lumo_version", "shape", "accumulation", "codes", "state")
RECORD = b"lumo.model"
# The fields of the model's shape, each with the least it may be (a model is fitted to
# two units or more, networks of two codes or more).
SHAPE = {"units": 2, "connections": 1, "codes": 2, "dims": 1, "left_out": 0}

# A model's manifest lists a dozen files and its codes (a few kB); this bound leaves
# room for a hundred thousand long code names and keeps a huge file from being parsed.
MANIFEST_BYTES = 16 * 2 ** 20

# Stored tables must equal the model fitted again from its networks to within
# this, relative to the largest value of the table (at least 1): rounding of
# another machine's BLAS and LAPACK is about 1e-15 of it, any edit or table of
# another model far more. Points must likewise equal (normalized − centre) ·
# loadings.
CONSISTENCY = 1e-9


def _field_types() -> dict:
    return typing.get_type_hints(ModelState)


def canonical(content) -> bytes:
    """The one JSON text of ``content`` that its digest and the networks' record are
    taken of: sorted keys, no spaces, UTF-8; ValueError for NaN or infinities."""
    return json.dumps(content, sort_keys=True, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8")


def content_digest(manifest: dict) -> str:
    """SHA-256 of the canonical JSON of everything in ``manifest`` but its digest."""
    return hashlib.sha256(canonical({k: v for k, v in manifest.items()
                                     if k != "digest"})).hexdigest()


# ---------------------------------------------------------------- saving
def save_state(state: ModelState, directory) -> None:
    """Write ``state`` to ``directory`` whole (created, or a lumo model folder replaced)."""
    target = check_target(directory, KIND, "directory")
    description = _describe(state)
    record = {RECORD: canonical(description)}
    manifest = dict(description)
    with replace_folder(target, KIND, manifest) as folder:
        for name, frame in _tables(state):
            _write(os.path.join(folder, f"{name}.parquet"), frame,
                   record if name == "networks" else None)
        # The digest covers the manifest replace_folder writes: its header, these
        # fields and the file list, with the sizes and SHA-256 settle notes for it.
        settled = folder.settle(os.path.join(folder, name)
                               for name in sorted(os.listdir(folder)))
        files = {os.path.basename(path): {"size": size, "sha256": sha}
                 for path, (size, _, sha) in sorted(settled.items())}
        manifest["digest"] = content_digest({"written_by": "lumo", "format": FORMAT,
                                             "kind": KIND, **description, "files": files})


def _describe(state: ModelState) -> dict:
    acc = state.acc
    scalars: dict = {}
    for name, kind in _field_types().items():
        value = getattr(state, name)
        if kind is Rotation:
            scalars[name] = value.to_dict()
        elif kind in (int, float, str, bool):
            scalars[name] = python_value(value)
        elif kind not in (Accumulation, pd.DataFrame, pd.Series, np.ndarray):
            raise TypeError(f"save: no way to keep the model field {name!r} ({kind})")
    return {"lumo_version": __version__,
            "shape": {"units": int(acc.networks.shape[0]),
                      "connections": int(acc.networks.shape[1]), "codes": len(acc.codes),
                      "dims": int(state.dims), "left_out": len(state.left_out)},
            "accumulation": {k: python_value(v) for k, v in acc.params.items()},
            "codes": [str(c) for c in acc.codes], "state": scalars}


def _tables(state: ModelState):
    """(name, frame) of every table a saved model holds, the accumulation's first."""
    acc = state.acc
    yield "networks", acc.networks
    yield "units", acc.units
    yield "line_counts", acc.line_counts.to_frame()
    for name, kind in _field_types().items():
        if kind in (pd.DataFrame, pd.Series, np.ndarray):
            yield name, _as_table(kind, getattr(state, name))


def _as_table(kind, value) -> pd.DataFrame:
    if kind is pd.Series:
        return value.to_frame()
    if kind is np.ndarray:
        return pd.DataFrame(value, columns=[str(j) for j in range(value.shape[1])])
    return value


def _from_table(kind, table: pd.DataFrame):
    if kind is pd.Series:
        return table.iloc[:, 0]
    if kind is np.ndarray:
        return np.ascontiguousarray(table.to_numpy(dtype=np.float64))
    return table


def _write(path: str, frame: pd.DataFrame, metadata: Optional[dict]) -> None:
    # What DataFrame.to_parquet does, with room for the networks' record in the footer.
    table = pa.Table.from_pandas(frame)
    if metadata:
        table = table.replace_schema_metadata({**(table.schema.metadata or {}), **metadata})
    pq.write_table(table, path, compression="snappy")


# ---------------------------------------------------------------- loading
class _Described(NamedTuple):
    """The manifest's description of a model, checked."""
    shape: dict
    params: dict
    connections: list
    scalars: dict


def load_state(directory) -> ModelState:
    """Read and verify a model folder written by :func:`save_state`."""
    folder = os.fspath(directory)
    try:
        return _load(folder)
    except (TypeError, KeyError, IndexError, AttributeError, ArithmeticError,
            RecursionError) as e:
        # Every check below names what it refuses; this keeps anything a check
        # missed from escaping as another kind of error.
        raise ValueError(f"{folder}: not a model this lumo can load "
                         f"({type(e).__name__}: {e})") from e


def _load(folder: str) -> ModelState:
    where = os.path.join(folder, MANIFEST)
    manifest = _read_manifest(folder, where)
    _check_digest(manifest, where)
    described = _check_description(manifest, where)
    _check_listing(folder, manifest, where)
    verify_files(folder, manifest)
    _check_record(folder, manifest, where)

    shape = described.shape
    acc, left_out = _read_accumulation(folder, described)
    state_fields = _field_types()
    rotation = described.scalars["rotation"]
    try:
        refit = fit(acc, shape["dims"], rotation, keep_empty=True)
    except (ValueError, TypeError) as e:
        raise ValueError(f"{where}: the model cannot be fitted again from its networks, "
                         f"units and parameters ({e})") from None

    values: dict = {"acc": acc}
    stored_tables: dict = {}
    for name, kind in state_fields.items():
        if kind in (pd.DataFrame, pd.Series, np.ndarray):
            expected = _as_table(kind, getattr(refit, name))
            table = left_out if name == "left_out" else _read(
                _path(folder, name), len(expected), _fields_of(expected))
            stored_tables[name] = (table, expected)
            values[name] = _from_table(kind, table)
        elif kind is not Accumulation:
            values[name] = described.scalars[name]
            if values[name] != getattr(refit, name):
                raise ValueError(f"{where}: state.{name} is {values[name]!r}, but the model "
                                 f"fitted again from its tables has {getattr(refit, name)!r}")
    state = ModelState(**values)
    _check_points(state, folder)
    for name, (table, expected) in stored_tables.items():
        difference = _difference(table, expected)
        if difference:
            raise ValueError(f"{_path(folder, name)}: differs from the model fitted again "
                             f"from networks.parquet, units.parquet and the manifest's "
                             f"parameters ({difference}); the tables come from different "
                             "models, or were edited")
    return state


def _path(folder: str, name: str) -> str:
    return os.path.join(folder, f"{name}.parquet")


def _read_manifest(folder: str, where: str) -> dict:
    if os.path.isfile(where) and os.path.getsize(where) > MANIFEST_BYTES:
        raise ValueError(f"{where}: {os.path.getsize(where):,} bytes, more than a model's "
                         f"manifest ever holds ({MANIFEST_BYTES:,})")
    try:
        return read_manifest(folder, KIND)
    except RecursionError:
        raise ValueError(f"{where}: not a readable manifest (nested too deeply)") from None


def _check_digest(manifest: dict, where: str) -> None:
    if "digest" not in manifest:
        raise ValueError(f"{where}: has no digest of its content, so an edit cannot be told "
                         "from what lumo wrote (a model saved by an earlier lumo, or an edited "
                         f"manifest); fit the model again and save it with lumo {__version__}")
    try:
        digest = content_digest(manifest)
    except ValueError:
        raise ValueError(f"{where}: holds a number JSON does not allow (NaN or an "
                         "infinity); lumo never writes one") from None
    if manifest["digest"] != digest:
        raise ValueError(f"{where}: its content does not match its digest (changed or "
                         "damaged)")


def _check_description(manifest: dict, where: str) -> _Described:
    """Every field of the manifest, checked as the functions that made it check them."""
    fields = {"written_by", "format", "kind", *DESCRIPTION, "digest", "files"}
    missing, extra = sorted(fields - set(manifest)), sorted(set(manifest) - fields)
    if missing:
        raise ValueError(f"{where}: incomplete (no {', '.join(missing)})")
    if extra:
        raise ValueError(f"{where}: holds fields a model's manifest does not "
                         f"({', '.join(map(repr, extra))})")
    if not isinstance(manifest["lumo_version"], str):
        raise ValueError(f"{where}: lumo_version is not text")
    params = _check_params(manifest["accumulation"], where)
    codes = [str(c) for c in params["codes"]]
    if manifest["codes"] != codes:
        raise ValueError(f"{where}: the codes are not those of the accumulation parameters")
    connections = connection_labels(codes, params["directed"])[0]
    shape = _check_shape(manifest["shape"], where, len(codes), len(connections))
    scalars = _check_scalars(manifest["state"], where)
    if scalars.get("dims") != shape["dims"]:
        raise ValueError(f"{where}: state.dims is not the model's shape's dims")
    return _Described(shape, params, connections, scalars)


def _check_params(stored, where: str) -> dict:
    """The accumulation parameters, as :func:`lumo.accumulate` checks and records them."""
    if not isinstance(stored, dict):
        raise ValueError(f"{where}: accumulation is not a table of parameters")

    # The column roles, then every argument check_parameters takes after the layout; one
    # left out is passed as None, which each check refuses where lumo.accumulate does.
    roles = ("units", "conversation", "codes")
    options = list(inspect.signature(check_parameters).parameters)[1:]
    given: typing.Dict[str, typing.Any] = {key: stored.get(key) for key in (*roles, *options)}
    named = [c for key in roles for c in (given[key] if isinstance(given[key], list)
                                          else [given[key]])]
    try:
        layout = check_layout(named, *(given[key] for key in roles))
        params = check_parameters(layout, **{key: given[key] for key in options})
    except (ValueError, TypeError) as e:
        raise ValueError(f"{where}: the accumulation parameters are not ones "
                         f"lumo.accumulate takes ({e})") from None
    if canonical(params) != canonical(stored):
        field, here, there = _first_difference(stored, params, "accumulation.")
        raise ValueError(f"{where}: {field} is {here}, but lumo.accumulate records {there} "
                         "with these parameters")
    return params


def _check_shape(stored, where: str, n_codes: int, n_connections: int) -> dict:
    if not isinstance(stored, dict) or set(stored) != set(SHAPE):
        raise ValueError(f"{where}: the model's shape must give {', '.join(SHAPE)}")
    try:
        shape = {key: whole(stored[key], f"shape.{key}", least=least)
                 for key, least in SHAPE.items()}
        check_dims(shape["dims"], shape["units"], shape["connections"])
    except (ValueError, TypeError) as e:
        raise ValueError(f"{where}: {e}") from None
    if (shape["codes"], shape["connections"]) != (n_codes, n_connections):
        raise ValueError(f"{where}: the model's shape ({shape['codes']} codes, "
                         f"{shape['connections']} connections) does not fit its "
                         f"{n_codes} codes ({n_connections} connections)")
    return shape


def _check_scalars(stored, where: str) -> dict:
    """The state's fields kept in the manifest (its rotation, its dimensions …)."""
    kinds = {name: kind for name, kind in _field_types().items()
             if kind is Rotation or kind in (int, float, str, bool)}
    if not isinstance(stored, dict) or set(stored) != set(kinds):
        raise ValueError(f"{where}: state must give {', '.join(kinds)}")
    checks = {int: lambda v, name: whole(v, name, least=1), float: number, bool: flag}
    out: dict = {}
    for name, kind in kinds.items():
        value = stored[name]
        try:
            if kind is Rotation:
                out[name] = from_dict(value)
            elif kind is str:
                if not isinstance(value, str):
                    raise ValueError(f"{name}: expected text, got {value!r}")
                out[name] = value
            else:
                out[name] = checks[kind](value, f"state.{name}")
        except (ValueError, TypeError) as e:
            raise ValueError(f"{where}: {e}") from None
    return out


def _check_listing(folder: str, manifest: dict, where: str) -> None:
    """The manifest lists exactly the tables a model has (files beside them that it does
    not list are somebody else's, and are left alone)."""
    wanted = {f"{name}.parquet" for name in ACC_TABLES} | {
        f"{name}.parquet" for name, kind in _field_types().items()
        if kind in (pd.DataFrame, pd.Series, np.ndarray)}
    listed = set(manifest["files"])
    if listed != wanted:
        missing, extra = sorted(wanted - listed), sorted(map(str, listed - wanted))
        raise ValueError(f"{where}: " + (f"does not list {', '.join(missing)}" if missing else
                                         f"lists files a model does not have "
                                         f"({', '.join(extra)})"))


def _check_record(folder: str, manifest: dict, where: str) -> None:
    """The manifest's description is the one networks.parquet was written with."""
    path = _path(folder, "networks")
    record = (_footer(path)[1].metadata or {}).get(RECORD)
    if record is None:
        raise ValueError(f"{path}: holds no record of the model it belongs to")
    described = {key: manifest[key] for key in DESCRIPTION}
    if record == canonical(described):
        return
    try:
        written = json.loads(record)
    except (ValueError, RecursionError):
        raise ValueError(f"{path}: its record of the model is not readable") from None
    found = _first_difference(described, written)
    if found:
        field, here, there = found
        raise ValueError(f"{where}: {field} is {here} here but {there} in networks.parquet's "
                         "record of its model: the manifest was edited, or the networks are "
                         "another model's")


def _first_difference(here, there, prefix: str = ""):
    """(field, value here, value there) of the first field where two descriptions differ,
    the values as JSON; None where they do not."""
    if isinstance(here, dict) and isinstance(there, dict):
        for key in sorted(set(here) | set(there), key=str):
            found = _first_difference(here.get(key, _ABSENT), there.get(key, _ABSENT),
                                      f"{prefix}{key}.")
            if found:
                return found
        return None
    if _shown(here, None) != _shown(there, None):
        return prefix.rstrip(".") or "the description", _shown(here), _shown(there)
    return None


_ABSENT = object()


def _shown(value, width: Optional[int] = 60) -> str:
    """``value`` as JSON (NaN and infinities as JSON's extension writes them), cut to
    ``width`` characters."""
    if value is _ABSENT:
        return "absent"
    text = json.dumps(value, ensure_ascii=False, sort_keys=True)
    return text if width is None or len(text) <= width else text[:width] + "…"


def _footer(path: str):
    """The Parquet footer of ``path``: its metadata and Arrow schema (nothing else read)."""
    try:
        with pq.ParquetFile(path) as table:
            return table.metadata, table.schema_arrow
    except Exception as e:       # pyarrow raises several kinds for a bad file
        raise ValueError(f"{path}: not a readable table ({type(e).__name__})") from None


def _fields_of(frame: pd.DataFrame) -> list:
    """(name, Arrow type) of the columns ``frame`` is stored as, its index's included."""
    return [(f.name, f.type) for f in pa.Schema.from_pandas(frame)]


def _read(path: str, rows: int, fields: list) -> pd.DataFrame:
    """The table at ``path``, after its footer showed ``rows`` rows and ``fields``
    ((name, Arrow type or None for any flat type)): a small file that would expand to
    more is refused before it is read."""
    meta, schema = _footer(path)
    counted = sum(meta.row_group(i).num_rows for i in range(meta.num_row_groups))
    if meta.num_rows != rows or counted != rows:
        raise ValueError(f"{path}: shape: {max(meta.num_rows, counted):,} rows, but the "
                         f"model's table has {rows:,}; not read")
    names = [name for name, _ in fields]
    if schema.names != names:
        raise ValueError(f"{path}: shape: columns {listing(schema.names, 4, repr)}, but the "
                         f"model's table has {listing(names, 4, repr)}; not read")
    for f, (_, kind) in zip(schema, fields):
        if (f.type != kind) if kind is not None else pa.types.is_nested(f.type):
            raise ValueError(f"{path}: column {f.name!r} holds {f.type}, not "
                             f"{kind or 'single values'}; not read")
    try:
        return pd.read_parquet(path)
    except Exception as e:       # pyarrow raises several kinds for a bad file
        raise ValueError(f"{path}: not a readable table ({type(e).__name__})") from None


def _read_accumulation(folder: str, described: _Described):
    """The stored accumulation and the rows of the units the model left out, checked
    as :func:`lumo.accumulate` makes them: units sorted and named alike in every
    table, finite weights ≥ 0, whole numbers of at most the unit's lines for a model
    that counts lines."""
    shape, params = described.shape, described.params
    n = shape["units"]
    keys = list(params["units"])
    path = _path(folder, "units")
    unit_fields = _footer_fields(path)
    types = dict(unit_fields)
    if not set(keys) <= set(types) or len(types) != len(unit_fields):
        raise ValueError(f"{path}: does not hold the unit columns {keys} once each")
    units = _read(path, n, [(name, None) for name, _ in unit_fields])
    key_fields = [(k, types[k]) for k in keys]
    networks = _read(_path(folder, "networks"), n,
                     [(c, pa.float64()) for c in described.connections] + key_fields)
    counts = _read(_path(folder, "line_counts"), n, [("lines", pa.int64())] + key_fields)
    left_path = _path(folder, "left_out")
    left_fields = list(unit_fields)
    if ("__index_level_0__", pa.int64()) in _footer_fields(left_path):
        left_fields.append(("__index_level_0__", pa.int64()))
    left_out = _read(left_path, shape["left_out"], left_fields)

    try:
        check_keys(units, keys, "units")
        ids, index = group_ids(units, keys, sort=True)
    except (ValueError, TypeError) as e:
        raise ValueError(f"{path}: {e}") from None
    if not (units.index.equals(pd.RangeIndex(n)) and np.array_equal(ids, np.arange(n))):
        raise ValueError(f"{path}: the units are not in the order lumo.accumulate gives them "
                         "(sorted, each once)")
    for name, table in (("networks", networks), ("line_counts", counts)):
        if not (table.index.equals(index) and list(table.index.names) == keys):
            raise ValueError(f"{_path(folder, name)}: its rows are not the units of "
                             "units.parquet, in order")
    if networks.columns.name != "connection" or counts.columns.name is not None:
        raise ValueError(f"{path}: its column labels are not those lumo writes")
    lines = counts["lines"]
    weights = networks.to_numpy()
    path = _path(folder, "networks")
    if not (lines.to_numpy() >= 1).all():
        raise ValueError(f"{_path(folder, 'line_counts')}: a unit has no lines")
    if not (np.isfinite(weights).all() and (weights >= 0).all()):
        raise ValueError(f"{path}: holds weights that are negative, infinite or not numbers")
    if MODELS[params["model"]].whole_counts and not (
            (weights == np.floor(weights)).all() and (weights <= lines.to_numpy()[:, None]).all()):
        raise ValueError(f"{path}: a {params['model']} network counts lines, each connection "
                         "at most once a line; these weights are not such counts")
    if len(left_out):
        try:
            check_keys(left_out, keys, "units")
            left_ids, left_index = group_ids(left_out, keys, sort=True)
        except (ValueError, TypeError) as e:
            raise ValueError(f"{left_path}: {e}") from None
        if not np.array_equal(left_ids, np.arange(len(left_out))) \
                or len(left_index.intersection(index)):
            raise ValueError(f"{left_path}: its units are not distinct units outside the "
                             "model")
    acc = Accumulation(networks, units, list(params["codes"]), params, lines, data=None,
                       empty_units=left_out if len(left_out) else None)
    return acc, left_out


def _footer_fields(path: str) -> list:
    return [(f.name, f.type) for f in _footer(path)[1]]


def _check_points(state: ModelState, folder: str) -> None:
    """Points equal (normalized − centre) · loadings: each stored table agrees with the
    others before any is compared with the model fitted again."""
    centred = state.normalized.to_numpy() - state.centre.to_numpy()
    points = centred @ np.ascontiguousarray(state.loadings.to_numpy())
    scale = max(1.0, float(np.max(np.abs(points), initial=0.0)))
    if not (np.allclose(centred, state.centred, rtol=0, atol=CONSISTENCY)
            and np.allclose(points, state.points.to_numpy(), rtol=0, atol=CONSISTENCY * scale)):
        raise ValueError(f"{folder}: the points are not the centred networks times the "
                         "loadings; the tables come from different models")


def _difference(stored: pd.DataFrame, expected: pd.DataFrame) -> Optional[str]:
    """Where ``stored`` differs from ``expected`` (None: nowhere): labels and dtypes
    exactly, numbers to :data:`CONSISTENCY` of the table's largest value."""
    for what, a, b in (("columns", stored.columns, expected.columns),
                       ("rows", stored.index, expected.index)):
        if not (a.equals(b) and list(a.names) == list(b.names)):
            return f"other {what}"
    if list(stored.dtypes) != list(expected.dtypes):
        return "other column types"
    numeric = np.array([pd.api.types.is_float_dtype(t) for t in expected.dtypes], dtype=bool)
    for j in np.flatnonzero(~numeric):
        if not stored.iloc[:, j].equals(expected.iloc[:, j]):
            return f"column {stored.columns[j]!r}"
    a = stored.iloc[:, numeric].to_numpy(dtype=np.float64)
    b = expected.iloc[:, numeric].to_numpy(dtype=np.float64)
    if not a.size:
        return None
    missing = np.isnan(b)
    if not np.array_equal(np.isnan(a), missing):
        return "missing values elsewhere"
    with np.errstate(invalid="ignore"):
        gap = np.where(missing, 0.0, np.abs(a - b))
    scale = max(1.0, float(np.max(np.abs(np.where(missing, 0.0, b)))))
    worst = np.unravel_index(int(np.argmax(gap)), gap.shape)
    if not gap[worst] <= CONSISTENCY * scale:
        row = stored.index[worst[0]]
        column = stored.columns[np.flatnonzero(numeric)[worst[1]]]
        return f"by {gap[worst]:.3g} at row {row!r}, column {column!r}"
    return None
