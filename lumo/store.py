"""Keeping a model: a directory of Parquet tables and one JSON of parameters.

Parquet keeps every float64 bit, the dtypes and the (Multi)Index of each
table, so a loaded model equals the saved one exactly; the JSON says how the
model was made and can be read by anyone.
"""
from __future__ import annotations

import json
import os
import shutil
import tempfile

import numpy as np
import pandas as pd

from .accumulation import Accumulation
from .model import Model

FORMAT = 1
PARAMS = "params.json"
TABLES = ("networks", "units", "line_counts", "normalized", "centred", "loadings", "centre", "points",
          "variance_explained", "node_positions", "centroids", "fit")


def _plain(value):
    """JSON form of a parameter value (NumPy scalars become Python ones)."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def save(model: Model, directory) -> None:
    """Write ``model`` to ``directory`` (created if needed; its files replaced).

    The files are written to a temporary folder first and moved into place
    only when all of them are written.
    """
    directory = os.fspath(directory)
    parent = os.path.dirname(os.path.abspath(directory))
    os.makedirs(parent, exist_ok=True)
    acc = model.acc
    tables = {
        "networks": acc.networks, "units": acc.units, "line_counts": acc.line_counts.to_frame(),
        "normalized": model.networks,
        "centred": pd.DataFrame(model._centred, index=model.networks.index,
                                columns=model.networks.columns),
        "loadings": model.loadings,
        "centre": pd.DataFrame({"centre": model._centre}, index=model.loadings.index),
        "points": model.points, "variance_explained": model.variance_explained.to_frame(),
        "node_positions": model.node_positions, "centroids": model.centroids, "fit": model.fit,
    }
    params = {
        "format": FORMAT,
        "accumulation": {k: _plain(v) for k, v in acc.params.items()},
        "dims": model.dims,
        "rotation": _plain(model.rotation) if model.rotation != "svd" else "svd",
        "codes": [str(c) for c in acc.codes],
    }
    from . import __version__
    params["lumo_version"] = __version__
    tmp = tempfile.mkdtemp(prefix=".lumo-save-", dir=parent)
    try:
        for name, table in tables.items():
            table.to_parquet(os.path.join(tmp, f"{name}.parquet"))
        with open(os.path.join(tmp, PARAMS), "w", encoding="utf-8") as f:
            json.dump(params, f, indent=2, ensure_ascii=False)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(tmp):
            os.replace(os.path.join(tmp, name), os.path.join(directory, name))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def load(directory) -> Model:
    """Read a model written by :meth:`Model.save`.

    The loaded model has every table of the saved one, bit for bit, and can
    ``project``, ``compare`` and ``intervals``; ``trajectories`` needs the
    coded lines again (``data=``).

    Examples
    --------
    >>> model.save("my-model")            # doctest: +SKIP
    >>> same = lumo.load("my-model")      # doctest: +SKIP
    """
    directory = os.fspath(directory)
    path = os.path.join(directory, PARAMS)
    if not os.path.exists(path):
        raise FileNotFoundError(f"no saved model in {directory!r} ({PARAMS} is missing)")
    with open(path, encoding="utf-8") as f:
        params = json.load(f)
    if params.get("format") != FORMAT:
        raise ValueError(f"{path}: unknown model format {params.get('format')!r}")
    t = {name: pd.read_parquet(os.path.join(directory, f"{name}.parquet")) for name in TABLES}
    acc = Accumulation(t["networks"], t["units"], list(params["codes"]),
                       dict(params["accumulation"]), t["line_counts"].iloc[:, 0], data=None)
    model = Model.__new__(Model)
    model.acc = acc
    model.units = acc.units
    model.dims = int(params["dims"])
    rot = params["rotation"]
    model.rotation = "svd" if rot == "svd" else tuple(rot)
    model.networks = t["normalized"]
    model.loadings = t["loadings"]
    model._centre = t["centre"]["centre"].to_numpy()
    model._centred = t["centred"].to_numpy()
    model.points = t["points"]
    model.variance_explained = t["variance_explained"].iloc[:, 0]
    model.node_positions = t["node_positions"]
    model.centroids = t["centroids"]
    model.fit = t["fit"]
    return model
