"""The reproducibility record of a run: what went in, with what, and how to run it again.

The output folder's manifest gains the input files' sizes and SHA-256, the
versions of lumo and of every library that affects the numbers, the
platform, the seed actually used, the separator and encoding the CSV was
read with, and the run's parameters; ``lumo-config.json`` holds those
parameters as ``lumo analyze --config FILE`` takes them, so a rerun from it
writes the same tables byte for byte.
"""
from __future__ import annotations

import glob
import importlib
import json
import os
import platform
from typing import Optional

from .._util.params import PARAMETERS, Flag
from .._version import __version__
from ..io.folders import file_digest

__all__ = ["CONFIG", "input_record", "versions", "run_parameters", "config_argv", "record"]

#: The parameters file written beside the outputs.
CONFIG = "lumo-config.json"

# Parameters that do not change what a run writes, or name where it runs or writes:
# a rerun gives them itself.
NOT_RECORDED = ("out", "quiet", "verbose", "workers", "scheduler", "config")

# The libraries whose versions can change a number or a figure.
LIBRARIES = ("numpy", "scipy", "pandas", "statsmodels", "pyarrow", "matplotlib")


def input_record(file: str) -> list:
    """Every file the input names (a glob: each match), with its size and SHA-256."""
    paths = sorted(glob.glob(file, recursive=True)) if glob.has_magic(file) else [file]
    out = []
    for path in paths:
        if os.path.isdir(path):         # a Parquet folder: its files
            out += [entry for name in sorted(os.listdir(path))
                    for entry in input_record(os.path.join(path, name))]
            continue
        out.append({"path": path, "size": os.path.getsize(path), "sha256": file_digest(path)})
    return out


def versions() -> dict:
    """lumo's version, Python's, the libraries' and the BLAS the process runs."""
    found: dict = {"lumo": __version__, "python": platform.python_version()}
    for name in LIBRARIES:
        try:
            found[name] = importlib.import_module(name).__version__
        except ImportError:
            found[name] = None
    try:
        from threadpoolctl import threadpool_info
        found["blas"] = [f"{i.get('internal_api')} {i.get('version')}"
                         for i in threadpool_info() if i.get("user_api") == "blas"]
    except ImportError:
        found["blas"] = None
    return found


def run_parameters(args, seed: Optional[int]) -> dict:
    """The parameters of a parsed ``lumo analyze`` command line that decide its outputs,
    the seed the run used in place of a missing one."""
    out = {}
    for name, param in PARAMETERS.items():
        if name in NOT_RECORDED:
            continue
        value = seed if name == "seed" else getattr(args, name, None)
        if value is None and param.none is not None and param.default is not None:
            value = param.none              # --window all: None, not the default
        if value is None or (isinstance(param.accepts, Flag) and not value):
            continue
        out[name] = list(value) if isinstance(value, tuple) else value
    return out


def config_argv(path: str) -> list:
    """The ``lumo analyze`` arguments a ``lumo-config.json`` records, FILE first; a
    ValueError naming the file and the entry it cannot read."""
    try:
        with open(path, encoding="utf-8") as fh:
            config = json.load(fh)
    except OSError as e:
        raise ValueError(f"cannot read {path!r}: {e.strerror or e}") from None
    except json.JSONDecodeError as e:
        raise ValueError(f"{path!r} is not a lumo-config.json: {e.msg} at line {e.lineno}") \
            from None
    params = config.get("parameters") if isinstance(config, dict) else None
    if not isinstance(params, dict) or "file" not in params:
        raise ValueError(f"{path!r} is not a lumo-config.json: no parameters with a file")
    argv = [str(params["file"])]
    for name, value in params.items():
        param = PARAMETERS.get(name)
        if param is None or name in NOT_RECORDED:
            raise ValueError(f"{path!r}: unknown parameter {name!r}")
        if name == "file":
            continue
        if isinstance(param.accepts, Flag):
            argv += [param.option] if value else []
        elif isinstance(value, list):
            argv += [param.option, *map(str, value)]
        else:
            argv += [param.option, str(value)]
    return argv


def record(args, result, data, command: str) -> dict:
    """The manifest's record of a run (beside its command): input, versions, platform,
    seed, how the CSV was read, the parameters."""
    attrs = getattr(data, "attrs", {})
    read = dict(attrs.get("lumo_read") or {})
    given = attrs.get("lumo_input") or input_record(args.file)
    return {"command": command, "input": given, "versions": versions(),
            "platform": platform.platform(), "seed": result.seed,
            "seed_drawn": bool(result.seed_drawn), "read": read or None,
            "parameters": run_parameters(args, result.seed)}
