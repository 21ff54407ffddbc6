"""The examples in lumo's docstrings run and show what they say."""
import doctest
import importlib
import pathlib

import pytest

import lumo


MODULES = sorted("lumo." + p.stem for p in pathlib.Path(lumo.__file__).parent.glob("*.py")
                 if p.stem != "__init__")


@pytest.mark.parametrize("module", ["lumo", *MODULES])
def test_docstring_examples(module):
    result = doctest.testmod(importlib.import_module(module),
                             optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    assert result.failed == 0
