"""Under make test-sanitize the suite must exercise the instrumented build."""
import os
from pathlib import Path

import pytest

import _lumo


def test_the_instrumented_extension_is_the_one_under_test():
    where = os.environ.get("LUMO_SANITIZED")
    if not where:
        pytest.skip("not a sanitizer run")
    assert Path(_lumo.__file__).resolve().parent == Path(where).resolve()
    from lumo import _native
    assert Path(_native.__file__).resolve().parent == Path(where).resolve() / "lumo"
    maps = Path("/proc/self/maps").read_text()
    assert "libasan" in maps and "libubsan" in maps
