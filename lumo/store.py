"""Keeping a model: a folder of Parquet tables, its parameters and a manifest.

The fitted state (:class:`lumo.state.ModelState`) is written field by field:
tables and arrays as Parquet (every float64 bit, the dtypes and the
(Multi)Index kept), the rest in the manifest, which also lists each file's
size and SHA-256 and the model's shape. The folder is built beside the
target and swapped in whole (:mod:`lumo.outputs`). Loading verifies the
manifest, the checksums and the tables against each other, and refuses
anything else with one ``ValueError`` naming the file; it only reads Parquet
and JSON, so nothing in the folder is ever executed.
"""
from __future__ import annotations

import os
import typing

import numpy as np
import pandas as pd

from ._arrays import python_value
from ._version import __version__
from .engine import Accumulation
from .outputs import check_target, read_manifest, replace_folder, verify_files
from .rotation import Rotation, from_dict
from .state import ModelState

__all__ = ["save_state", "load_state", "KIND"]

KIND = "model"

# The tables of the accumulation a model carries (its coded lines are not kept).
ACC_TABLES = ("networks", "units", "line_counts")

# Points must equal (normalized − centre) · loadings to within this (relative to the
# largest point), whatever machine computed them.
CONSISTENCY = 1e-9


def _field_types() -> dict:
    return typing.get_type_hints(ModelState)


def save_state(state: ModelState, directory) -> None:
    """Write ``state`` to ``directory`` whole (created, or a lumo model folder replaced)."""
    target = check_target(directory, KIND, "directory")
    acc = state.acc
    scalars: dict = {}
    manifest = {
        "lumo_version": __version__,
        "shape": {"units": int(acc.networks.shape[0]), "connections": int(acc.networks.shape[1]),
                  "codes": len(acc.codes), "dims": int(state.dims)},
        "accumulation": {k: python_value(v) for k, v in acc.params.items()},
        "codes": [str(c) for c in acc.codes], "state": scalars}
    with replace_folder(target, KIND, manifest) as folder:
        def table(name, frame):
            frame.to_parquet(os.path.join(folder, f"{name}.parquet"))

        table("networks", acc.networks)
        table("units", acc.units)
        table("line_counts", acc.line_counts.to_frame())
        for name, kind in _field_types().items():
            value = getattr(state, name)
            if kind is Accumulation:
                continue
            if kind is pd.DataFrame:
                table(name, value)
            elif kind is pd.Series:
                table(name, value.to_frame())
            elif kind is np.ndarray:
                table(name, pd.DataFrame(value, columns=[str(j) for j in range(value.shape[1])]))
            elif kind is Rotation:
                scalars[name] = value.to_dict()
            elif kind in (int, float, str, bool):
                scalars[name] = python_value(value)
            else:
                raise TypeError(f"save: no way to keep the model field {name!r} ({kind})")


def load_state(directory) -> ModelState:
    """Read and verify a model folder written by :func:`save_state`."""
    folder = os.fspath(directory)
    manifest = read_manifest(folder, KIND)
    verify_files(folder, manifest)
    where = os.path.join(folder, "lumo-manifest.json")
    try:
        shape = manifest["shape"]
        scalars = manifest["state"]
        codes = [str(c) for c in manifest["codes"]]
        params = dict(manifest["accumulation"])
    except (KeyError, TypeError):
        raise ValueError(f"{where}: incomplete (shape, state, codes and accumulation "
                         "are needed)") from None

    def read(name) -> pd.DataFrame:
        path = os.path.join(folder, f"{name}.parquet")
        if f"{name}.parquet" not in manifest["files"]:
            raise ValueError(f"{path}: not listed in the manifest")
        try:
            return pd.read_parquet(path)
        except Exception as e:       # pyarrow raises several kinds for a bad file
            raise ValueError(f"{path}: not a readable table ({type(e).__name__})") from None

    networks, units, counts = (read(n) for n in ACC_TABLES)
    acc = Accumulation(networks, units, codes, params, counts.iloc[:, 0], data=None)
    values: dict = {"acc": acc}
    for name, kind in _field_types().items():
        if kind is Accumulation:
            continue
        if kind is pd.DataFrame:
            values[name] = read(name)
        elif kind is pd.Series:
            values[name] = read(name).iloc[:, 0]
        elif kind is np.ndarray:
            values[name] = np.ascontiguousarray(read(name).to_numpy(dtype=np.float64))
        elif kind is Rotation:
            try:
                values[name] = from_dict(scalars.get(name))
            except ValueError as e:
                raise ValueError(f"{where}: {e}") from None
        else:
            values[name] = scalars.get(name)
    state = ModelState(**values)
    _check_consistent(state, shape, where, folder)
    return state


def _check_consistent(state: ModelState, shape: dict, where: str, folder: str) -> None:
    """The tables agree with the manifest's shape and with each other."""
    try:
        n, c, k, dims = (int(shape[key]) for key in ("units", "connections", "codes", "dims"))
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{where}: the model's shape is incomplete") from None
    expected = {"networks": (state.acc.networks, (n, c)), "normalized": (state.normalized, (n, c)),
                "centred": (state.centred, (n, c)), "loadings": (state.loadings, (c, dims)),
                "points": (state.points, (n, dims)), "centroids": (state.centroids, (n, dims)),
                "node_positions": (state.node_positions, (k, dims)),
                "centre": (state.centre, (c,)), "variance_explained": (state.variance_explained,
                                                                       (dims,)),
                "units": (state.acc.units, (n, None)), "line_counts": (state.acc.line_counts,
                                                                       (n,))}
    for name, (value, want) in expected.items():
        got = np.shape(value)
        if len(got) != len(want) or any(w is not None and g != w for g, w in zip(got, want)):
            raise ValueError(f"{os.path.join(folder, name + '.parquet')}: shape {got} does not "
                             f"fit the model ({n} units, {c} connections, {k} codes, "
                             f"{dims} dimensions)")
    if state.dims != dims or len(state.acc.codes) != k:
        raise ValueError(f"{where}: the model's parameters do not fit its shape")
    same_index = (state.points.index.equals(state.acc.networks.index)
                  and state.normalized.index.equals(state.acc.networks.index)
                  and list(state.loadings.index) == list(state.acc.networks.columns)
                  and list(state.node_positions.index) == list(state.acc.codes))
    if not same_index:
        raise ValueError(f"{folder}: the tables name different units, connections or codes")
    centred = state.normalized.to_numpy() - state.centre.to_numpy()
    points = centred @ np.ascontiguousarray(state.loadings.to_numpy())
    scale = max(1.0, float(np.max(np.abs(points), initial=0.0)))
    if not (np.allclose(centred, state.centred, rtol=0, atol=CONSISTENCY)
            and np.allclose(points, state.points.to_numpy(), rtol=0, atol=CONSISTENCY * scale)):
        raise ValueError(f"{folder}: the points are not the centred networks times the "
                         "loadings; the tables come from different models")
