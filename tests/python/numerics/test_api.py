"""The API as a whole, from one reference and one table.

The stubs that nanobind generates from the module under test must equal the
committed reference (tests/python/numerics/reference/*.pyi.ref): a changed signature,
default, help text or order shows as a diff. After a deliberate change,
regenerate the reference with
    python -m nanobind.stubgen -m _lumo -r -O /tmp/stubs
and copy /tmp/stubs/_lumo/*.pyi to tests/python/numerics/reference/*.pyi.ref.

The checks that every function owes (its place in the table, its help text,
the layouts it accepts, fresh results) run over the function table of
lumo_api; the family test files keep what is particular to their family.
"""
import ast
import difflib
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _lumo
from lumo_api import FUNCS

REFERENCE = Path(__file__).parent / "reference"
SUBMODULES = ["adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-m", "_lumo", "-r", "-q",
                    "-O", str(out)], check=True)
    return out / "_lumo"


def test_stubs_match_the_reference(stubs):
    built = sorted(p.name for p in stubs.glob("*.pyi"))
    assert built == sorted(p.name[:-len(".ref")] for p in REFERENCE.glob("*.pyi.ref"))
    for name in built:
        want = (REFERENCE / f"{name}.ref").read_text().splitlines(keepends=True)
        have = (stubs / name).read_text().splitlines(keepends=True)
        assert have == want, "".join(difflib.unified_diff(want, have, f"reference/{name}.ref", name))


def reference_functions(module):
    """name → (parameter names, docstring or None), from the reference stub."""
    tree = ast.parse((REFERENCE / f"{module}.pyi.ref").read_text())
    return {node.name: ([a.arg for a in node.args.args], ast.get_docstring(node))
            for node in tree.body if isinstance(node, ast.FunctionDef)}


@pytest.mark.parametrize("module", SUBMODULES)
def test_the_table_lists_every_function_in_registration_order(module):
    sub = getattr(_lumo, module)
    registered = [n for n, v in vars(sub).items() if not n.startswith("_") and not isinstance(v, type)]
    assert registered == [f.name for f in FUNCS if f.module == module]
    assert list(reference_functions(module)) == registered


@pytest.mark.parametrize("func", FUNCS, ids=lambda f: f.qualname)
def test_help_is_the_signature_then_the_reference_help_text(func):
    names, doc = reference_functions(func.module)[func.name]
    assert names == [a.name for a in func.args]
    signature, _, text = func.function.__doc__.partition("\n\n")
    assert signature.startswith(f"{func.name}(") and "\n" not in signature
    assert text == (doc or "")


# ---------------------------------------------------------------- layouts and fresh results

def fortran_or_strided(a):
    if a.ndim == 2:
        return np.asfortranarray(a)
    return np.repeat(a, 2)[::2]


def array_args(kwargs):
    return [name for name, v in kwargs.items() if isinstance(v, np.ndarray)]


def result_arrays(r):
    if isinstance(r, np.ndarray):
        return [r]
    if isinstance(r, dict):
        return [v for v in r.values() if isinstance(v, np.ndarray)]
    if type(r).__module__.startswith("_lumo"):
        props = [n for n, v in vars(type(r)).items() if isinstance(v, property)]
        return [getattr(r, n) for n in props if isinstance(getattr(r, n), np.ndarray)]
    return []


def assert_same(a, b):
    assert type(a) is type(b)
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    elif type(a).__module__.startswith("_lumo"):
        assert repr(a) == repr(b)
        for x, y in zip(result_arrays(a), result_arrays(b)):
            assert_same(x, y)
    else:
        np.testing.assert_array_equal(a, b)


WITH_ARRAYS = [f for f in FUNCS if array_args(f.sample())]


@pytest.mark.parametrize("func", WITH_ARRAYS, ids=lambda f: f.qualname)
def test_other_layouts_and_integer_arrays_give_the_same_result(func):
    kwargs = func.sample()
    expected = func.function(**kwargs)
    for name in array_args(kwargs):
        other = dict(kwargs, **{name: fortran_or_strided(kwargs[name])})
        assert_same(func.function(**other), expected)
        integers = np.round(kwargs[name] * 4).astype(np.int64)
        assert_same(func.function(**dict(kwargs, **{name: integers})),
                    func.function(**dict(kwargs, **{name: integers.astype(np.float64)})))


@pytest.mark.parametrize("func", WITH_ARRAYS, ids=lambda f: f.qualname)
def test_read_only_arrays_lists_and_other_dimensions_are_refused(func):
    kwargs = func.sample()
    for name in array_args(kwargs):
        frozen = kwargs[name].copy()
        frozen.flags.writeable = False
        other_ndim = kwargs[name].reshape(-1) if kwargs[name].ndim == 2 else kwargs[name][:, None]
        for bad in (frozen, kwargs[name].tolist(), other_ndim):
            with pytest.raises(TypeError):
                func.function(**dict(kwargs, **{name: bad}))


@pytest.mark.parametrize("func", [f for f in FUNCS if result_arrays(f.function(**f.sample()))],
                         ids=lambda f: f.qualname)
def test_results_are_fresh_writable_c_ordered_arrays(func):
    kwargs = func.sample()
    before = {name: kwargs[name].copy() for name in array_args(kwargs)}
    first, second = func.function(**kwargs), func.function(**kwargs)
    again = result_arrays(second)
    for i, a in enumerate(result_arrays(first)):
        assert a.flags.c_contiguous and a.flags.writeable
        assert not any(np.shares_memory(a, kwargs[n]) for n in before)
        assert not any(np.shares_memory(a, b) for b in again)
        snapshot = again[i].copy()
        a[...] = 7
        np.testing.assert_array_equal(again[i], snapshot)
    for name, value in before.items():
        np.testing.assert_array_equal(kwargs[name], value)
