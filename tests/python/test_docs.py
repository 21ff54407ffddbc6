"""The examples in lumo's docstrings run and show what they say."""
import doctest
import importlib

import pytest


@pytest.mark.parametrize("module", ["lumo", "lumo.accumulation", "lumo.data", "lumo.model",
                                    "lumo.stats", "lumo.store", "lumo.plot"])
def test_docstring_examples(module):
    result = doctest.testmod(importlib.import_module(module),
                             optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    assert result.failed == 0
