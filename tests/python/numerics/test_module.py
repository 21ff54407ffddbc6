"""The module spine: help texts, submodules, registration, exception mapping."""
import importlib
import sys

import pytest

import _lumo

SUBMODULES = [
    ("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers"),
    ("normalization", "Row-wise L2 normalization"),
    ("modeling", "Centering, confidence intervals and two-group statistics"),
    ("door", "Door temporal pooling and EMA smoothing"),
    ("trajectory", "Parametric curve fitting, derivatives, distance, and following"),
    ("nesting", "Nested-code candidates: which codes are coded on lines that also carry another"),
]


def test_module_help_text_has_the_em_dash():
    assert _lumo.__doc__ == "lumo — Python bindings for liblumo numerics"


@pytest.mark.parametrize("name,doc", SUBMODULES)
def test_submodules_are_registered_under_their_dotted_names(name, doc):
    sub = getattr(_lumo, name)
    assert sub.__doc__ == doc
    assert sub.__name__ == f"_lumo.{name}"
    assert sys.modules[f"_lumo.{name}"] is sub
    assert importlib.import_module(f"_lumo.{name}") is sub


def test_module_has_no_other_public_attributes():
    public = {n for n in dir(_lumo) if not n.startswith("_")}
    assert public == {name for name, _ in SUBMODULES}


def test_help_shows_signature_then_help_text():
    doc = _lumo.adjacency.choose_two.__doc__
    assert doc.splitlines()[0] == "choose_two(n: int) -> int"
    assert doc.rstrip().endswith("Return n*(n-1)/2 (number of unique pairs in a set of n elements).")


def test_unknown_keyword_is_a_type_error():
    with pytest.raises(TypeError):
        _lumo.adjacency.choose_two(m=3)
    assert _lumo.adjacency.n_connections(diagonal=True, n=4) == 10
